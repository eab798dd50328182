package com.oku.transcode.serve;

import com.oku.transcode.Check;
import com.oku.transcode.MarkerFill;
import com.oku.transcode.Transcoder;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * The serve mode's own parts without a session: the marker fill held back
 * from the client, the request's parameters, the source's path against the
 * served folder, and the JSON of /status.
 */
public final class ServeTest {
    static final int PACKET = Transcoder.TS_PACKET_BYTES;
    static final int BLOCK = Transcoder.BLOCK_BYTES;

    static byte[] data(int packets, int seed) {
        byte[] b = new byte[packets * PACKET];
        for (int i = 0; i < b.length; i++) b[i] = (byte) (i * 7 + seed);
        for (int i = 0; i < b.length; i += PACKET) {
            b[i] = 0x47;
            b[i + 1] = 0x01;  // PID 0x100: never the null PID of a marker
        }
        return b;
    }

    static byte[] markers(int packets, int status) {
        byte[] one = MarkerFill.packet(status);
        byte[] b = new byte[packets * PACKET];
        for (int i = 0; i < packets; i++) System.arraycopy(one, 0, b, i * PACKET, PACKET);
        return b;
    }

    static byte[] join(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte[] p : parts) out.write(p, 0, p.length);
        return out.toByteArray();
    }

    /** The file's bytes through the stripper in blocks, as a response hands them on. */
    static byte[] served(File dir, String name, byte[] file) throws IOException {
        File f = new File(dir, name);
        Files.write(f.toPath(), file);
        MarkerFill.End end = MarkerFill.read(f);
        StreamServer.FillStripper strip = new StreamServer.FillStripper();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        long counted = 0;
        for (int at = 0; at < file.length; at += BLOCK) {
            int n = Math.min(BLOCK, file.length - at);
            counted += strip.write(out, Arrays.copyOfRange(file, at, at + n), n);
        }
        counted += strip.finish(out, end);
        if (counted != out.size()) throw new AssertionError("counted " + counted + " of " + out.size());
        return out.toByteArray();
    }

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

    /** The range a header asks of a stream of {@code length} bytes, "first-last", "whole", or the refusal's status. */
    static String range(String header, long length) {
        try {
            long[] r = PlayerHttp.range(header, length);
            return r == null ? "whole" : r[0] + "-" + r[1];
        } catch (Refusal e) {
            return e.status + " " + e.headers.get("Content-Range");
        }
    }

    static int npt(String header) {
        try {
            return PlayerHttp.nptStart(header);
        } catch (Refusal e) {
            return -e.status;
        }
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("ServeTest", 60);
        File dir = new File(args[0]);
        dir.mkdirs();

        // The fill is held back; the last block of data may be short.
        byte[] stream = data(3 * 140 + 17, 1);
        byte[] fill = markers(Transcoder.MARKER_FILL_PACKETS, Transcoder.MARKER_STATUS_OK);
        c.that(Arrays.equals(stream, served(dir, "ok.ts", join(stream, fill))), "the stream data goes on, the fill does not");
        byte[] twoFills = join(stream, fill, fill);
        c.that(Arrays.equals(stream, served(dir, "two.ts", twoFills)), "several fills after an error: none goes on");
        // Packets that look like markers inside the stream are data.
        byte[] inside = join(data(100, 2), markers(60, Transcoder.MARKER_STATUS_OK), data(200, 3));
        c.that(Arrays.equals(inside, served(dir, "inside.ts", join(inside, fill))),
                "marker-like packets between data packets go on, in their place");
        byte[] acrossBlocks = join(data(139, 4), markers(3, Transcoder.MARKER_STATUS_OK), data(5, 5));
        c.that(Arrays.equals(acrossBlocks, served(dir, "across.ts", join(acrossBlocks, fill))),
                "marker-like packets across a block boundary go on, in their place");
        // Marker-like packets of another status right before the fill are stream data, as MarkerFill says.
        byte[] before = join(data(50, 6), markers(4, Transcoder.MARKER_STATUS_DRM_PLAYING));
        c.that(Arrays.equals(before, served(dir, "before.ts", join(before, markers(Transcoder.MARKER_FILL_PACKETS,
                Transcoder.MARKER_STATUS_UNKNOWN_ERROR)))), "markers of another status before the fill go on");
        c.that(served(dir, "empty.ts", fill).length == 0, "a stream of nothing but the fill sends nothing");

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

        // Byte ranges of a finished stream of 1000 bytes.
        String[][] ranges = {
            {null, "whole"}, {"bytes=0-99", "0-99"}, {"bytes=0-0", "0-0"}, {"bytes=500-", "500-999"},
            {"bytes=-100", "900-999"}, {"bytes=-5000", "0-999"}, {"bytes=990-5000", "990-999"}, {"BYTES=1-2", "1-2"},
            {"bytes=1000-", "416 bytes */1000"}, {"bytes=1000-1010", "416 bytes */1000"}, {"bytes=-0", "416 bytes */1000"},
            {"bytes=0-1,5-9", "whole"}, {"bytes=9-5", "whole"}, {"bytes=x-5", "whole"}, {"items=0-5", "whole"},
            {"bytes=-", "whole"}, {"bytes=5", "whole"}, {"bytes=99999999999999999999-", "whole"},
        };
        for (String[] r : ranges) c.equal(r[1], range(r[0], 1000), "Range " + r[0]);
        c.equal("416 bytes */0", range("bytes=0-", 0), "any range of an empty stream");
        // Time seeks: milliseconds, or minus the refusal's status.
        Object[][] npts = {
            {"npt=0-", 0}, {"npt=12-", 12000}, {"npt=12.5-", 12500}, {"npt=0:01:05.250-", 65250}, {"npt=1:00:00-", 3600000},
            {"npt=10-20", 10000}, {"npt=10-20.5", 10000}, {" npt=3- ", 3000}, {"npt=2147483.647-", 2147483647},
            {"npt=10", -400}, {"npt=-5", -400}, {"npt=abc-", -400}, {"npt=1:75:00-", -400}, {"npt=20-10", -400},
            {"bytes=0-", -400}, {"npt=now-", -400}, {"npt=1.2345-", -400}, {"npt=2147484-", -400}, {"", -400},
        };
        for (Object[] t : npts) c.equal(t[1], npt((String) t[0]), "TimeSeekRange " + t[0]);
        c.equal("npt=12.500-20.000/20.000", PlayerHttp.nptAnswer(12500, 20.0), "the answer with the duration");
        c.equal("npt=3.000-*/*", PlayerHttp.nptAnswer(3000, Double.NaN), "and without");
        c.equal("AVC_TS_MP_SD_AAC_MULT5_ISO", PlayerHttp.profile(720, 480), "720x480 is SD");
        c.equal("AVC_TS_MP_HD_AAC_MULT5_ISO", PlayerHttp.profile(854, 480), "854x480 is wider than SD");

        // JSON and log lines.
        c.equal("{\"a\": \"q\\\"\\\\\\n\\u0001\", \"b\": 5, \"c\": null}",
                new Json().put("a", "q\"\\\n\u0001").put("b", 5).put("c", null).toString(), "JSON escapes");
        c.equal("{\"d\": null, \"e\": null, \"f\": 2.5}", new Json().put("d", Double.NaN)
                .put("e", Double.POSITIVE_INFINITY).put("f", 2.5).toString(), "a figure not known is null, not NaN");
        c.equal("GET /x?\\x0d\\x0a\\x22", StreamServer.shown("GET /x?\r\n\""), "a log line cannot be split");
        c.that(StreamServer.shown("a".repeat(5000)).endsWith("...(5000 characters)"), "nor grow long");
        c.equal("caf%C3%A9 100%25.mp4", StreamServer.headerSafe("café 100%.mp4"), "header values stay ASCII");
        // A worker's key=value line, and how its end is told.
        java.util.Map<String, String> kv = Worker.parse("elapsed_ms=12 percent=40 bytes=26320 state=running restarts=1 "
                + "seek_ms=9000 status=MARKER_STATUS_OK");
        c.that("26320".equals(kv.get("bytes")) && "1".equals(kv.get("restarts")) && "9000".equals(kv.get("seek_ms"))
                && "MARKER_STATUS_OK".equals(kv.get("status")) && kv.size() == 7, "a worker's line, key by key: " + kv);
        c.equal("ended: signal 9", Worker.exitWords(137), "a worker killed by SIGKILL");
        c.equal("ended: exit status 3", Worker.exitWords(3), "a worker's exit status");
        c.finish();
    }
}
