package com.oku.transcode.serve.http;

import com.oku.transcode.Check;
import com.oku.transcode.MarkerFill;
import com.oku.transcode.Transcoder;
import com.oku.transcode.serve.Refusal;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.util.Arrays;

/**
 * The HTTP side's parts without a session: the marker fill held back from
 * the client, byte ranges and time seeks as players ask them, the DLNA
 * profile, and header values.
 */
public final class HttpTest {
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
        FillStripper strip = new FillStripper();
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

    /** The range a header asks of a stream of {@code length} bytes, "first-last", "whole", or the refusal's status. */
    static String range(String header, long length) {
        try {
            long[] r = PlayerHttp.range(header, length);
            return r == null ? "whole" : r[0] + "-" + r[1];
        } catch (Refusal e) {
            return e.status + " " + e.headers().get("Content-Range");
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
        Check c = new Check("HttpTest", 60);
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

        c.equal("caf%C3%A9 100%25.mp4", Server.headerSafe("café 100%.mp4"), "header values stay ASCII");
        c.finish();
    }
}
