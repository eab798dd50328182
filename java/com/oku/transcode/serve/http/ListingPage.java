package com.oku.transcode.serve.http;

import com.oku.transcode.MediaInfo;
import com.oku.transcode.Transcoder;
import com.oku.transcode.serve.Probes;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.StreamRequest;

import java.io.IOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * The listing, {@code GET /} (and {@code /?dir=SUB}): the media files of the
 * served folder with their durations and sizes, each with the library's
 * frame sizes and a choice of bitrates.
 *
 * <p>It is confined as sources are: a folder or file whose real path lies
 * outside the root, or in the folder the streams grow in, is not listed, and
 * a {@code dir} that leads there is refused.
 */
final class ListingPage {
    /** The bitrates offered, bit/s; those outside the library's range are left out. */
    static final int[] BITRATES = {500_000, 1_000_000, 2_000_000, 4_000_000, 8_000_000};
    /** What the listing takes for media, by extension; what the engine cannot open it refuses at the watch. */
    static final Set<String> MEDIA = Set.of("mp4", "m4v", "mov", "3gp", "3g2", "mkv", "webm", "ts", "m2ts", "mts",
            "avi", "mpg", "mpeg", "flv", "wmv", "ogv", "mp3", "m4a", "aac", "flac", "ogg", "oga", "opus", "wav",
            "wma");
    /** The most entries one listing shows, so that a huge folder costs a bounded page. */
    static final int MAX_ENTRIES = 2000;

    private final Path root;
    private final Path work;

    /**
     * @param root the served folder, a real path
     * @param work the folder the streams grow in, a real path (never listed), or null
     */
    ListingPage(Path root, Path work) {
        this.root = root;
        this.work = work;
    }

    /**
     * One line of the listing: a folder, or a media file with what its probe
     * said (its duration, NaN when not known, and the shape it is shown in).
     */
    record Entry(String name, String rel, boolean folder, long bytes, double seconds, double aspect, Source source) {
        Entry probed(MediaInfo info) {
            return new Entry(name, rel, folder, bytes, Probes.seconds(info), StreamRequest.shownAspect(info), source);
        }
    }

    /** Answers {@code GET /} (and {@code /?dir=SUB}). */
    void send(Exchange x, Outcome o) throws Refusal, IOException {
        Map<String, String> q = StreamRequest.query(x.rawQuery());
        for (String name : q.keySet()) {
            if (!name.equals("dir")) throw new Refusal(400, "unknown parameter " + Source.quote(name) + "; / takes dir");
        }
        String dir = q.getOrDefault("dir", "");
        Path folder = folder(root, work, dir);
        List<Entry> entries = new ArrayList<>();
        boolean cut = false;
        int unnamed = 0;
        try (DirectoryStream<Path> children = Files.newDirectoryStream(folder)) {
            for (Path child : children) {
                Entry e;
                try {
                    e = entry(child);
                } catch (InvalidPathException bad) {
                    // A name the JVM's locale cannot spell (a C locale and a non-ASCII name): no link could reach it.
                    unnamed++;
                    continue;
                }
                if (e == null) continue;
                if (entries.size() == MAX_ENTRIES) {
                    cut = true;
                    break;
                }
                entries.add(e);
            }
        } catch (IOException e) {
            throw new Refusal(403, "dir " + Source.quote(dir) + " cannot be listed");
        }
        entries = probed(entries);
        entries.sort(Comparator.comparing(Entry::folder).reversed().thenComparing(Entry::name, String.CASE_INSENSITIVE_ORDER));
        o.note = entries.size() + (entries.size() == 1 ? " entry" : " entries") + (unnamed > 0 ? ", " + unnamed + (unnamed == 1 ? " name" : " names") + " not representable" : "");
        PageRoutes.sendPage(x, listingPage(root.relativize(folder).toString(), entries, cut, unnamed), o);
    }

    /** The entries with their files' probes, those not remembered probed side by side. */
    private static List<Entry> probed(List<Entry> entries) throws Refusal {
        List<Source> files = new ArrayList<>();
        for (Entry e : entries) {
            if (!e.folder()) files.add(e.source());
        }
        List<MediaInfo> infos;
        try {
            infos = Probes.FILES.all(files);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new Refusal(503, "interrupted while the files were probed");
        }
        List<Entry> out = new ArrayList<>(entries.size());
        int next = 0;
        for (Entry e : entries) out.add(e.folder() ? e : e.probed(infos.get(next++)));
        return out;
    }

    /**
     * The real path of the folder {@code dir} names (the root when empty), confined as a
     * source is.
     *
     * @throws Refusal as {@link Source#confined} does, and 400 for what is not a folder
     */
    static Path folder(Path root, Path work, String dir) throws Refusal {
        if (dir.isEmpty()) return root;
        Path folder = Source.confined(root, work, "dir", dir);
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
            throw new Refusal(400, "dir " + Source.quote(dir) + " is not a folder");
        }
        return folder;
    }

    /** The entry for {@code child} when it is listed: a folder or a media file whose real path stays inside. */
    private Entry entry(Path child) {
        String name = child.getFileName().toString();
        if (name.startsWith(".")) return null;
        Path real;
        try {
            real = child.toRealPath();
        } catch (IOException | SecurityException e) {
            return null;
        }
        if (!real.startsWith(root) || (work != null && real.startsWith(work))) return null;
        String rel = root.relativize(child.getParent().toAbsolutePath()).resolve(name).toString();
        if (Files.isDirectory(real)) return new Entry(name, rel, true, 0, Double.NaN, Double.NaN, null);
        int dot = name.lastIndexOf('.');
        String ext = dot < 0 ? "" : name.substring(dot + 1).toLowerCase(Locale.ROOT);
        if (!MEDIA.contains(ext) || !Files.isRegularFile(real) || !Files.isReadable(real)) return null;
        BasicFileAttributes file;
        try {
            file = Files.readAttributes(real, BasicFileAttributes.class);
        } catch (IOException e) {
            return null;
        }
        // Its identity as a source has, so that the probe is remembered for the same file only.
        Object key = file.fileKey() != null ? file.fileKey() : real;
        Source source = new Source(real, rel, key, file.size(), file.lastModifiedTime().toMillis());
        return new Entry(name, rel, false, file.size(), Double.NaN, Double.NaN, source);
    }

    private static String listingPage(String rel, List<Entry> entries, boolean cut, int unnamed) {
        String where = rel.isEmpty() ? "/" : "/" + rel;
        StringBuilder b = Html.head("Files in " + where);
        b.append("<header><h1>Files in ").append(breadcrumbs(rel)).append("</h1></header>\n<main>\n");
        if (entries.isEmpty()) {
            b.append("<p id=\"empty\">No media files or folders here.</p>\n");
        } else {
            b.append("<table id=\"files\">\n<thead><tr><th scope=\"col\">Name</th><th scope=\"col\">Duration</th>")
                    .append("<th scope=\"col\">Size</th><th scope=\"col\">Watch at</th></tr></thead>\n<tbody>\n");
            for (Entry e : entries) row(b, e);
            b.append("</tbody>\n</table>\n");
        }
        if (cut) b.append("<p id=\"cut\">Only the first ").append(MAX_ENTRIES).append(" entries are shown.</p>\n");
        if (unnamed > 0) {
            b.append("<p id=\"unnamed\">").append(unnamed).append(unnamed == 1 ? " name is" : " names are")
                    .append(" left out: the server's locale (").append(Html.escape(System.getProperty("sun.jnu.encoding", "?")))
                    .append(") cannot spell them. Start it with a UTF-8 locale (for instance LANG=C.UTF-8).</p>\n");
        }
        b.append("</main>\n<footer><p>Players can also read the transport stream itself: <code>/stream.ts?src=PATH")
                .append("&amp;size=WxH&amp;bitrate=N</code> (a seek: <code>/stream.ts?t=SECONDS</code>), ")
                .append("and where it stands at <code>/status</code>; <a href=\"/help\">/help</a> lists the routes.</p></footer>\n</body>\n</html>\n");
        return b.toString();
    }

    /** The folder's path, each step a link to its listing. */
    private static String breadcrumbs(String rel) {
        StringBuilder b = new StringBuilder("<a href=\"/\">/</a>");
        if (rel.isEmpty()) return b.toString();
        StringBuilder sofar = new StringBuilder();
        String[] parts = rel.split("/");
        for (int i = 0; i < parts.length; i++) {
            if (i > 0) {
                sofar.append('/');
                b.append("/");
            }
            sofar.append(parts[i]);
            if (i == parts.length - 1) {
                b.append(Html.escape(parts[i]));
            } else {
                b.append("<a href=\"/?dir=").append(Html.escape(Html.query(sofar.toString()))).append("\">")
                        .append(Html.escape(parts[i])).append("</a>");
            }
        }
        return b.toString();
    }

    private static void row(StringBuilder b, Entry e) {
        String name = Html.escape(e.name());
        if (e.folder()) {
            b.append("<tr class=\"folder\"><td><a href=\"/?dir=").append(Html.escape(Html.query(e.rel()))).append("\">")
                    .append(name).append("/</a></td><td></td><td></td><td></td></tr>\n");
            return;
        }
        int[] size = StreamRequest.defaultSize(e.aspect());
        String chosen = size[0] + "x" + size[1];
        String href = "/watch?src=" + Html.query(e.rel()) + "&size=" + chosen + "&bitrate=" + StreamRequest.DEFAULT_BITRATE;
        b.append("<tr class=\"file\"><td><a href=\"").append(Html.escape(href)).append("\">").append(name)
                .append("</a></td><td class=\"duration\">").append(e.seconds() > 0 ? Html.clock(e.seconds()) : "unknown")
                .append("</td><td class=\"size\">").append(Html.bytes(e.bytes())).append("</td><td>");
        b.append("<form action=\"/watch\" method=\"get\"><input type=\"hidden\" name=\"src\" value=\"")
                .append(Html.escape(e.rel())).append("\">");
        b.append("<select name=\"size\" aria-label=\"Frame size for ").append(name).append("\">");
        for (String s : StreamRequest.SIZES) {
            b.append("<option").append(s.equals(chosen) ? " selected" : "").append(">").append(s).append("</option>");
        }
        b.append("</select> <select name=\"bitrate\" aria-label=\"Bitrate for ").append(name).append("\">");
        for (int r : bitrates()) {
            b.append("<option value=\"").append(r).append("\"").append(r == StreamRequest.DEFAULT_BITRATE ? " selected" : "")
                    .append(">").append(Html.bitrate(r)).append("</option>");
        }
        b.append("</select> <button type=\"submit\" aria-label=\"Watch ").append(name).append("\">Watch</button></form>");
        // Its watch page says why, and gives the stream a player can read instead.
        if (!(e.seconds() > 0)) {
            b.append("<p class=\"note\">Its duration cannot be read: the browser cannot play it; ")
                    .append("Watch gives its stream for a player.</p>");
        }
        b.append("</td></tr>\n");
    }

    static List<Integer> bitrates() {
        List<Integer> out = new ArrayList<>();
        for (int r : BITRATES) {
            if (r >= Transcoder.MIN_BITRATE && r <= Transcoder.MAX_BITRATE) out.add(r);
        }
        return out;
    }
}
