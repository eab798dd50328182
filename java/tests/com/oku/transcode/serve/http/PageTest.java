package com.oku.transcode.serve.http;

import com.oku.transcode.Check;
import com.oku.transcode.Transcoder;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.StreamRequest;
import com.oku.transcode.serve.streams.StreamFeed;
import com.oku.transcode.serve.streams.Viewer;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * The pages' parts without a server: what HTML text becomes, the figures in
 * words, the bitrates offered, the watch page of a hostile name, a listed
 * folder's confinement, and the assets the jar must carry.
 */
public final class PageTest {
    /** A viewer as the watch page reads one; it never streams. */
    record Named(String id, Source source, int width, int height, int bitrate) implements Viewer {
        @Override
        public double durationSeconds() {
            return Double.NaN;
        }

        @Override
        public StreamFeed feed() throws Refusal {
            throw new Refusal(500, "the page does not read the stream");
        }

        @Override
        public StreamFeed seek(int msec) throws Refusal {
            throw new Refusal(500, "the page does not seek");
        }
    }

    static int confined(Path root, Path work, String dir) {
        try {
            ListingPage.folder(root, work, dir);
            return 200;
        } catch (Refusal r) {
            return r.status;
        }
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("PageTest", 60);
        Path dir = Paths.get(args[0]);
        Files.createDirectories(dir);

        String[][] escapes = {
            {"plain.mp4", "plain.mp4"},
            {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
            {"a \"b\" & 'c'", "a &quot;b&quot; &amp; &#39;c&#39;"},
            {"&amp;", "&amp;amp;"},
            {"été 😀.mp4", "été 😀.mp4"},
        };
        for (String[] e : escapes) c.equal(e[1], Html.escape(e[0]), "escape " + e[0]);
        c.equal("a+b%2Fc%26d%3D%3F%23.mp4", Html.query("a b/c&d=?#.mp4"), "a query value");

        Object[][] sizes = {{0L, "0 bytes"}, {1L, "1 byte"}, {999L, "999 bytes"}, {1000L, "1.0 kB"},
            {19_084L, "19 kB"}, {1_430_000L, "1.4 MB"}, {47_300_612L, "47 MB"}, {5_000_000_000L, "5.0 GB"}};
        for (Object[] s : sizes) c.equal(s[1], Html.bytes((Long) s[0]), "bytes " + s[0]);
        Object[][] clocks = {{90.0, "1:30"}, {3.4, "0:03"}, {3599.6, "1:00:00"}, {5025.0, "1:23:45"},
            {Double.NaN, ""}, {0.0, ""}, {-1.0, ""}, {Double.POSITIVE_INFINITY, ""}};
        for (Object[] t : clocks) c.equal(t[1], Html.clock((Double) t[0]), "clock " + t[0]);
        Object[][] rates = {{2_000_000, "2 Mbit/s"}, {500_000, "500 kbit/s"}, {1_500_000, "1.5 Mbit/s"}};
        for (Object[] r : rates) c.equal(r[1], Html.bitrate((Integer) r[0]), "bitrate " + r[0]);

        c.that(ListingPage.bitrates().contains(StreamRequest.DEFAULT_BITRATE), "the default bitrate is offered");
        c.that(ListingPage.bitrates().size() >= 3 && ListingPage.bitrates().stream()
                .allMatch(r -> r >= Transcoder.MIN_BITRATE && r <= Transcoder.MAX_BITRATE),
                "the bitrates offered lie in the library's range: " + ListingPage.bitrates());

        // The watch page of a hostile name: text, never markup; the viewer's name %-encoded in its URLs.
        String hostile = "sub/<img src=x onerror=alert(1)>\"&'.mp4";
        String page = WatchPage.watchPage(new Named("v/1&2", new Source(dir.resolve("x.mp4"), hostile), 1280, 720,
                4_000_000), 90.0);
        c.that(!page.contains("<img"), "no element from the name");
        c.that(page.contains("<h1>sub/&lt;img src=x onerror=alert(1)&gt;&quot;&amp;&#39;.mp4</h1>"), "the name as text");
        c.that(page.contains("data-viewer=\"v/1&amp;2\"") && page.contains("data-playlist=\"/hls/v%2F1%262/index.m3u8\"")
                && page.contains("data-status=\"/status?viewer=v%2F1%262\""), "the viewer's URLs, encoded and escaped");
        c.that(page.contains("href=\"/?dir=sub\""), "back to the source's folder");
        c.that(page.contains("max=\"90.000\"") && page.contains("0:00 / 1:30"), "the seek bar spans the source");
        c.that(page.contains("1280x720, 4 Mbit/s"), "the size and bitrate shown");
        String unknown = WatchPage.watchPage(new Named("v", new Source(dir.resolve("x.mp4"), "x.mp4"), 640, 480,
                2_000_000), Double.NaN);
        c.that(unknown.contains("max=\"0\"") && unknown.contains(" disabled>") && unknown.contains("href=\"/\""),
                "an unknown duration: the bar disabled");
        c.that(unknown.contains("data-playlist=\"\"") && unknown.contains("cannot be read")
                && unknown.contains("href=\"/stream.ts?src=x.mp4&amp;size=640x480&amp;bitrate=2000000\""),
                "and no playlist (there is none), but why, and the stream a player can read");

        // A listed folder is confined as a source is.
        Path base = Files.createTempDirectory(dir, "folders");
        Path root = Files.createDirectory(base.resolve("root")).toRealPath();
        Path work = Files.createDirectory(root.resolve("streams")).toRealPath();
        Files.createDirectories(root.resolve("shows/deeper"));
        Files.write(root.resolve("movie.mp4"), new byte[10]);
        Path outside = Files.createDirectory(base.resolve("outside"));
        Files.createSymbolicLink(root.resolve("out"), outside);
        Files.createSymbolicLink(root.resolve("again"), root.resolve("shows"));
        Object[][] dirs = {{"shows", 200}, {"shows/deeper", 200}, {"again", 200}, {"shows/..", 200},
            {"..", 403}, {"shows/../..", 403}, {"out", 403}, {base.toString(), 403}, {"streams", 403},
            {"missing", 404}, {"movie.mp4", 400}, {"a\u0000b", 400}, {"x".repeat(Source.MAX_NAME + 1), 414}};
        for (Object[] d : dirs) c.equal(d[1], confined(root, work, (String) d[0]), "dir " + Source.quote((String) d[0]));
        c.equal(root, ListingPage.folder(root, work, ""), "no dir: the root");

        // Every asset is in the jar, whole.
        WebAssets assets = new WebAssets();
        c.equal(624_760, assets.get("hls.min.js").bytes().length, "hls.min.js, hls.js 1.7.5's full build (it has subtitles)");
        c.that(new String(assets.get("LICENSE.hls.js").bytes(), StandardCharsets.UTF_8).contains("Apache License, Version 2.0"),
                "its licence beside it");
        c.that(assets.get("watch.js").bytes().length > 0 && assets.get("watch.css").bytes().length > 0, "the page's script and style");
        c.that(assets.get("tracks.js").bytes().length > 0, "the script of its tracks");
        Object[][] tags = {{null, false}, {"*", true}, {"\"x\"", false}, {"\"x\", TAG", true}, {"W/TAG", true}};
        String tag = assets.get("watch.js").etag();
        for (Object[] t : tags) {
            String header = t[0] == null ? null : ((String) t[0]).replace("TAG", tag);
            c.equal(t[1], WebAssets.matches(header, tag), "If-None-Match " + header);
        }
        c.finish();
    }
}
