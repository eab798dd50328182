package com.oku.transcode.serve.http;

import com.oku.transcode.Check;
import com.oku.transcode.MediaInfo;
import com.oku.transcode.serve.Probes;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.hls.HlsRoutes;
import com.oku.transcode.serve.streams.Streams;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.net.HttpURLConnection;
import java.net.InetSocketAddress;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The serve mode's durations and default sizes from the library's probe:
 * the listing, the watch page and the playlist of Matroska, WebM and AVI
 * sources (durations judged against ffprobe's), the size that fits each
 * source's shape, and probes remembered by file.
 */
public final class ProbeServeTest {
    record Clip(String name, String size, String aspect, String expectedSize, String[] codec) {}

    static boolean make(File dir, Clip clip) throws IOException, InterruptedException {
        List<String> c = new ArrayList<>(List.of("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                "testsrc=size=" + clip.size() + ":rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "3"));
        if (clip.aspect() != null) c.addAll(List.of("-aspect", clip.aspect()));
        c.addAll(List.of(clip.codec()));
        c.add(new File(dir, clip.name()).getPath());
        Process p = new ProcessBuilder(c).redirectOutput(ProcessBuilder.Redirect.DISCARD)
                .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        return p.waitFor() == 0;
    }

    static double ffprobeSeconds(File f) throws IOException, InterruptedException {
        Process p = new ProcessBuilder("ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                "default=nw=1:nk=1", f.getPath()).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        p.waitFor();
        return Double.parseDouble(out);
    }

    static String get(InetSocketAddress at, String path, int[] status) throws IOException {
        HttpURLConnection h = (HttpURLConnection) URI.create("http://127.0.0.1:" + at.getPort() + path).toURL().openConnection();
        h.setConnectTimeout(10_000);
        h.setReadTimeout(60_000);
        status[0] = h.getResponseCode();
        InputStream in = status[0] < 400 ? h.getInputStream() : h.getErrorStream();
        return in == null ? "" : new String(in.readAllBytes(), StandardCharsets.UTF_8);
    }

    /** The listing's row of one file: from its name to the end of its row. */
    static String row(String page, String name) {
        int at = page.indexOf(">" + name + "</a>");
        if (at < 0) return "";
        int begin = page.lastIndexOf("<tr", at);
        int end = page.indexOf("</tr>", at);
        return page.substring(begin, end);
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("ProbeServeTest", 240);
        Path scratch = Files.createDirectories(Path.of(args[0]));
        Path root = Files.createDirectories(scratch.resolve("root")).toRealPath();
        Path work = Files.createDirectories(scratch.resolve("work")).toRealPath();
        Clip[] clips = {
            new Clip("wide.mkv", "640x480", "16:9", "854x480", new String[] {"-c:v", "libx264", "-c:a", "aac"}),
            new Clip("five.webm", "400x240", null, "800x480",
                    new String[] {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"}),
            new Clip("four.avi", "320x240", null, "640x480", new String[] {"-c:v", "mpeg4", "-c:a", "libmp3lame"}),
        };
        for (Clip clip : clips) c.that(make(root.toFile(), clip), "ffmpeg made " + clip.name());

        PrintStream quiet = new PrintStream(PrintStream.nullOutputStream());
        Probes.FILES.forget();
        try (Streams streams = new Streams(work.toFile(), 20, 0, 4, 16, 2000, line -> System.out.println("serve: " + line))) {
            Server server = new Server(new InetSocketAddress("127.0.0.1", 0), List.of(new PageRoutes(root, work, streams),
                    new HlsRoutes(streams, 2000), new StreamRoutes(root, work, streams)), quiet);
            server.start();
            try {
                int[] status = new int[1];
                String listing = get(server.address(), "/", status);
                c.equal(200, status[0], "the listing answers");
                for (Clip clip : clips) {
                    double seconds = ffprobeSeconds(root.resolve(clip.name()).toFile());
                    String r = row(listing, clip.name());
                    c.that(r.contains("<td class=\"duration\">" + Html.clock(seconds) + "</td>"),
                            clip.name() + ": listed with its duration " + Html.clock(seconds) + " (" + r + ")");
                    c.that(!r.contains("cannot be read"), clip.name() + ": no note of an unknown duration");
                    c.that(r.contains("size=" + clip.expectedSize()) && r.contains("<option selected>" + clip.expectedSize()),
                            clip.name() + ": the default size fits its shape, " + clip.expectedSize());
                }
                c.equal(clips.length, Probes.FILES.size(), "each file probed is remembered");

                // The same files: nothing probed anew.
                Source wide = Source.resolve(root, work, "wide.mkv");
                MediaInfo before = Probes.FILES.of(wide);
                get(server.address(), "/", status);
                c.that(Probes.FILES.of(wide) == before, "listed again, the probe is the one remembered");
                // The file written since: another source, probed again.
                Path widePath = root.resolve("wide.mkv");
                Files.setLastModifiedTime(widePath, FileTime.fromMillis(Files.getLastModifiedTime(widePath).toMillis() - 60_000));
                c.that(Probes.FILES.of(Source.resolve(root, work, "wide.mkv")) != before, "a file changed since is probed anew");

                // The watch page without a size: the size that fits, and the duration the playlist is cut from.
                String page = get(server.address(), "/watch?src=wide.mkv", status);
                c.equal(200, status[0], "the watch page answers");
                double seconds = ffprobeSeconds(widePath.toFile());
                c.that(page.contains("data-duration=\"" + String.format(Locale.ROOT, "%.3f", seconds) + "\""),
                        "the watch page has the MKV's duration " + seconds);
                c.that(page.contains("854x480, "), "and its frame size fits 16:9: 854x480");
                Matcher viewer = Pattern.compile("data-viewer=\"([^\"]+)\"").matcher(page);
                if (c.that(viewer.find(), "the page names its viewer")) {
                    String playlist = get(server.address(), "/hls/" + viewer.group(1) + "/index.m3u8", status);
                    c.equal(200, status[0], "the MKV has a playlist");
                    double total = 0;
                    Matcher m = Pattern.compile("#EXTINF:([0-9.]+),").matcher(playlist);
                    while (m.find()) total += Double.parseDouble(m.group(1));
                    c.that(Math.abs(total - seconds) < 0.01 && playlist.contains("#EXT-X-ENDLIST"),
                            "its segments add up to the duration: " + total + " of " + seconds);
                }
            } finally {
                server.stop();
            }
        }
        c.finish();
    }
}
