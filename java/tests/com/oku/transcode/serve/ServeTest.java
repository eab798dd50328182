package com.oku.transcode.serve;

import com.oku.transcode.Check;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The serve mode's shared parts without a session: the request's
 * parameters, the source's path against the served folder, the JSON of
 * /status and the log lines.
 */
public final class ServeTest {
    static int status(String query) {
        try {
            StreamRequest.parse(query);
            return 200;
        } catch (Refusal r) {
            return r.status;
        }
    }

    static int resolved(Path root, Path work, String src) {
        try {
            Source.resolve(root, work, src);
            return 200;
        } catch (Refusal r) {
            return r.status;
        }
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("ServeTest", 60);
        File dir = new File(args[0]);
        dir.mkdirs();

        // Parameters.
        c.equal(200, status("src=a.mp4&size=1280x720&bitrate=4000000&t=12.5"), "a full query");
        c.equal(12500, StreamRequest.parse("t=12.5").seekMillis(), "t=12.5 is 12500 ms");
        c.equal(7, StreamRequest.parse("t=0.007").seekMillis(), "t=0.007 is 7 ms");
        c.equal(90000, StreamRequest.parse("t=90").seekMillis(), "t=90 is 90000 ms");
        c.equal("a b/c.mp4", StreamRequest.parse("src=a%20b%2Fc.mp4").src(), "src is %-decoded");
        for (String bad : new String[] {"size=641x480", "size=640X480", "size=", "bitrate=262143", "bitrate=10485761",
            "bitrate=1e6", "bitrate=+5", "t=-1", "t=1.2345", "t=1e3", "t=2147484", "t=.5", "src=a&src=b", "x=1",
            "src=%zz", "t=nan"}) {
            c.equal(400, status(bad), bad);
        }
        c.equal(200, status("t=2147483.647"), "t at the longest seek");

        // Paths against the served folder.
        Path base = Files.createTempDirectory(dir.toPath(), "paths");
        Path root = Files.createDirectory(base.resolve("root")).toRealPath();
        Path work = Files.createDirectory(root.resolve("streams")).toRealPath();
        Files.write(root.resolve("in.mp4"), new byte[10]);
        Files.write(work.resolve("stream-1.ts"), new byte[10]);
        Files.write(base.resolve("out.mp4"), new byte[10]);
        Files.createDirectory(root.resolve("sub"));
        Files.createSymbolicLink(root.resolve("link-in.mp4"), root.resolve("in.mp4"));
        Files.createSymbolicLink(root.resolve("link-out.mp4"), base.resolve("out.mp4"));
        Files.createSymbolicLink(root.resolve("sub/up"), base);
        c.equal(200, resolved(root, work, "in.mp4"), "a file of the root");
        c.equal(200, resolved(root, work, "sub/../in.mp4"), "through a folder and back");
        c.equal(200, resolved(root, work, "link-in.mp4"), "a link that stays inside");
        c.equal(200, resolved(root, work, root.resolve("in.mp4").toString()), "an absolute path inside");
        c.equal(root.resolve("in.mp4"), Source.resolve(root, work, "link-in.mp4").path(), "the session gets the real path");
        c.equal("in.mp4", Source.resolve(root, work, "./in.mp4").name(), "and the name relative to the root");
        c.equal(403, resolved(root, work, "../out.mp4"), "../ out of the root");
        c.equal(403, resolved(root, work, "link-out.mp4"), "a link that leads out");
        c.equal(403, resolved(root, work, "sub/up/out.mp4"), "a folder link that leads out");
        c.equal(403, resolved(root, work, base.resolve("out.mp4").toString()), "an absolute path outside");
        c.equal(403, resolved(root, work, "../nonexistent.mp4"), "outside and missing: outside, nothing probed");
        c.equal(403, resolved(root, work, "streams/stream-1.ts"), "the server's own streams");
        c.equal(404, resolved(root, work, "missing.mp4"), "missing");
        c.equal(415, resolved(root, work, "sub"), "a folder");
        c.equal(400, resolved(root, work, "in.mp4\u0000.txt"), "a NUL");
        c.equal(400, resolved(root, work, "a\nb"), "a line break");
        c.equal(400, resolved(root, work, ""), "empty");
        c.equal(414, resolved(root, work, "a".repeat(Source.MAX_NAME + 1)), "overlong");

        // JSON and log lines.
        c.equal("{\"a\": \"q\\\"\\\\\\n\\u0001\", \"b\": 5, \"c\": null}",
                new Json().put("a", "q\"\\\n\u0001").put("b", 5).put("c", null).toString(), "JSON escapes");
        c.equal("{\"d\": null, \"e\": null, \"f\": 2.5}", new Json().put("d", Double.NaN)
                .put("e", Double.POSITIVE_INFINITY).put("f", 2.5).toString(), "a figure not known is null, not NaN");
        c.equal("GET /x?\\x0d\\x0a\\x22", Source.shown("GET /x?\r\n\""), "a log line cannot be split");
        c.that(Source.shown("a".repeat(5000)).endsWith("...(5000 characters)"), "nor grow long");
        c.finish();
    }
}
