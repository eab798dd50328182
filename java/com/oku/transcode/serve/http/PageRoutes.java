package com.oku.transcode.serve.http;

import com.oku.transcode.MediaInfo;
import com.oku.transcode.Transcoder;
import com.oku.transcode.serve.Probes;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.StreamRequest;
import com.oku.transcode.serve.Tracks;
import com.oku.transcode.serve.streams.Viewer;
import com.oku.transcode.serve.streams.Viewers;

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
 * The pages people use: {@code GET /} (and {@code /?dir=SUB}), the media
 * files of the served folder with their durations and sizes, each with the
 * library's frame sizes and a choice of bitrates; {@code GET /watch?src=...},
 * a new viewer of one of them and the page that plays it (HLS, through
 * hls.js where the browser has Media Source Extensions); {@code /assets/...},
 * the pages' own files.
 *
 * <p>The listing is confined as sources are: a folder or file whose real path
 * lies outside the root, or in the folder the streams grow in, is not
 * listed, and a {@code dir} that leads there is refused.
 */
public final class PageRoutes implements Routes {
    /** The bitrates offered, bit/s; those outside the library's range are left out. */
    static final int[] BITRATES = {500_000, 1_000_000, 2_000_000, 4_000_000, 8_000_000};
    /** What the listing takes for media, by extension; what the engine cannot open it refuses at the watch. */
    static final Set<String> MEDIA = Set.of("mp4", "m4v", "mov", "3gp", "3g2", "mkv", "webm", "ts", "m2ts", "mts",
            "avi", "mpg", "mpeg", "flv", "wmv", "ogv", "mp3", "m4a", "aac", "flac", "ogg", "oga", "opus", "wav",
            "wma");
    /** The most entries one listing shows, so that a huge folder costs a bounded page. */
    static final int MAX_ENTRIES = 2000;

    // Scripts and styles come from /assets only; hls.js runs its worker from a blob and feeds the video one.
    private static final String POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; "
            + "media-src 'self' blob:; worker-src 'self' blob:; connect-src 'self'; img-src 'self' data:; "
            + "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

    private final Path root;
    private final Path work;
    private final Viewers viewers;
    private final WebAssets assets = new WebAssets();

    /**
     * @param root    the served folder, a real path
     * @param work    the folder the streams grow in, a real path (never listed), or null
     * @param viewers where {@code /watch} makes its viewers
     */
    public PageRoutes(Path root, Path work, Viewers viewers) {
        this.root = root;
        this.work = work;
        this.viewers = viewers;
    }

    @Override
    public boolean handle(Exchange x, String path, Outcome o) throws Refusal, IOException {
        if (path.equals("/")) {
            listing(x, o);
        } else if (path.equals("/watch")) {
            watch(x, o);
        } else if (path.startsWith(WebAssets.PREFIX)) {
            assets.send(x, path, o);
        } else {
            return false;
        }
        return true;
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

    private void listing(Exchange x, Outcome o) throws Refusal, IOException {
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
        sendPage(x, listingPage(root.relativize(folder).toString(), entries, cut, unnamed), o);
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
        StringBuilder b = head("Files in " + where);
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

    private void watch(Exchange x, Outcome o) throws Refusal, IOException {
        String raw = x.rawQuery();
        Map<String, String> q = StreamRequest.query(raw);
        for (String name : q.keySet()) {
            if (!name.equals("src") && !name.equals("size") && !name.equals("bitrate") && !name.equals("audio") && !name.equals("burn")) {
                throw new Refusal(400, "unknown parameter " + Source.quote(name) + "; /watch takes src, size, bitrate, audio and burn");
            }
        }
        // The same checks as a stream's request: the library's sizes, its bitrate range.
        StreamRequest r = StreamRequest.parse(raw);
        if (r.src() == null) throw new Refusal(400, "src is missing: /watch?src=PATH (PATH relative to the served folder)");
        Source source = Source.resolve(root, work, r.src());
        MediaInfo info = Probes.FILES.of(source);
        source = Tracks.chosen(source, r, info);
        // Without a size, the one that fits the source's shape.
        int[] size = r.hasSize() ? new int[] {r.width(), r.height()} : StreamRequest.defaultSize(StreamRequest.shownAspect(info));
        Viewer v = viewers.create(source, size[0], size[1], r.bitrateOr());
        o.note = "viewer " + v.id() + " of " + source.name();
        sendPage(x, watchPage(v, Probes.seconds(info), TrackPage.html(v, info, root, work)), o);
    }

    static String watchPage(Viewer v, double seconds) {
        return watchPage(v, seconds, "");
    }

    /** @param tracks the block of the page's track choices ({@link TrackPage}), or empty */
    static String watchPage(Viewer v, double seconds, String tracks) {
        String id = Html.query(v.id());
        String name = v.source().name();
        int slash = name.lastIndexOf('/');
        String back = slash < 0 ? "/" : "/?dir=" + Html.query(name.substring(0, slash));
        String duration = seconds > 0 ? String.format(Locale.ROOT, "%.3f", seconds) : "";
        StringBuilder b = head(name);
        // The playlist is cut from the duration: without one there is none, and nothing for the browser to play.
        boolean playable = !duration.isEmpty();
        b.append("<main id=\"watch\" data-viewer=\"").append(Html.escape(v.id()))
                .append("\" data-playlist=\"").append(playable ? Html.escape("/hls/" + id + "/index.m3u8") : "")
                .append("\" data-status=\"").append(Html.escape("/status?viewer=" + id))
                .append("\" data-duration=\"").append(duration).append("\">\n");
        b.append("<header><h1>").append(Html.escape(name)).append("</h1>\n<p class=\"meta\">")
                .append(v.width()).append("x").append(v.height()).append(", ").append(Html.bitrate(v.bitrate()))
                .append(" &middot; <a href=\"").append(Html.escape(back)).append("\">Back to the files</a></p></header>\n");
        b.append("<video id=\"video\" controls autoplay playsinline preload=\"auto\"></video>\n");
        b.append("<div class=\"bar\"><label for=\"seek\">Position</label>")
                .append("<input type=\"range\" id=\"seek\" min=\"0\" max=\"").append(duration.isEmpty() ? "0" : duration)
                .append("\" step=\"1\" value=\"0\"").append(duration.isEmpty() ? " disabled" : "").append(">")
                .append("<output id=\"clock\" for=\"seek\">0:00").append(seconds > 0 ? " / " + Html.clock(seconds) : "")
                .append("</output></div>\n");
        b.append("<div class=\"bar\"><label for=\"done\">Transcoded</label>")
                .append("<progress id=\"done\" max=\"100\"></progress><span id=\"percent\"></span></div>\n");
        b.append("<p>Transcoding: <span id=\"state\" role=\"status\" aria-live=\"polite\">starting</span></p>\n");
        b.append("<p id=\"playback\" role=\"alert\">");
        if (!playable) {
            String stream = "/stream.ts?src=" + Html.query(name) + "&size=" + v.width() + "x" + v.height() + "&bitrate="
                    + v.bitrate();
            b.append("The duration of this file cannot be read, so the browser cannot play it here: its playlist ")
                    .append("and seek bar are made from the whole length. A player (ffplay, VLC, a TV) can play it ")
                    .append("from the start as one stream, without seeking: <a href=\"").append(Html.escape(stream))
                    .append("\">").append(Html.escape(stream)).append("</a>");
        }
        b.append("</p>\n");
        b.append(tracks);
        b.append("</main>\n<script src=\"/assets/hls.min.js\"></script>\n<script src=\"/assets/watch.js\"></script>\n")
                .append(tracks.isEmpty() ? "" : "<script src=\"/assets/tracks.js\"></script>\n")
                .append("</body>\n</html>\n");
        return b.toString();
    }

    private static StringBuilder head(String title) {
        return new StringBuilder("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n")
                .append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>")
                .append(Html.escape(title)).append("</title>\n<link rel=\"stylesheet\" href=\"/assets/watch.css\">\n")
                .append("</head>\n<body>\n");
    }

    private static void sendPage(Exchange x, String html, Outcome o) throws IOException {
        x.setHeader("Cache-Control", "no-store");
        x.setHeader("Content-Security-Policy", POLICY);
        x.setHeader("X-Content-Type-Options", "nosniff");
        x.setHeader("Referrer-Policy", "same-origin");
        Server.send(x, 200, "text/html; charset=utf-8", html, o);
    }
}
