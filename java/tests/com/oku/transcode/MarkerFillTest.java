package com.oku.transcode;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.util.Random;

/** The marker-fill reader against files made as the library makes them, and some that are not. */
public final class MarkerFillTest {
    static final int PACKET = Transcoder.TS_PACKET_BYTES;

    /** Stream packets: sync byte, a video PID, random payload. */
    static byte[] stream(int packets, long seed) {
        Random r = new Random(seed);
        byte[] data = new byte[packets * PACKET];
        r.nextBytes(data);
        for (int i = 0; i < packets; i++) {
            data[i * PACKET] = 0x47;
            data[i * PACKET + 1] = 0x01;
            data[i * PACKET + 2] = 0x00;
        }
        return data;
    }

    static byte[] fill(int status) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] p = MarkerFill.packet(status);
        for (int i = 0; i < Transcoder.MARKER_FILL_PACKETS; i++) out.write(p, 0, p.length);
        return out.toByteArray();
    }

    static File write(File dir, String name, byte[]... parts) throws IOException {
        File f = new File(dir, name);
        try (FileOutputStream out = new FileOutputStream(f)) {
            for (byte[] p : parts) out.write(p);
        }
        return f;
    }

    public static void main(String[] args) throws IOException {
        Check c = new Check("MarkerFillTest", 60);
        File dir = new File(args[0]);
        dir.mkdirs();

        byte[] p = MarkerFill.packet(Transcoder.MARKER_STATUS_OK);
        byte[] head = {0x47, 0x1F, (byte) 0xFF, 0x10, 0x54, 0x43, 0x01, 0x00, (byte) 0x86, (byte) 0xE8, (byte) 0xFF, (byte) 0xFF};
        boolean same = p.length == PACKET;
        for (int i = 0; i < head.length && same; i++) same = p[i] == head[i];
        for (int i = head.length; i < PACKET && same; i++) same = p[i] == (byte) 0xFF;
        c.that(same, "a marker packet: 47 1F FF 10 54 43 01 00, -6010 little-endian, then 0xFF");
        c.equal(Transcoder.MARKER_STATUS_OK, MarkerFill.status(p, 0), "its status");
        c.equal(102084, Transcoder.MARKER_FILL_BYTES, "a marker fill is 543 packets of 188 bytes");
        c.equal(26320, Transcoder.BLOCK_BYTES, "a block is 140 packets");

        byte[] nul = MarkerFill.packet(Transcoder.MARKER_STATUS_OK);
        nul[4] = 0x00;
        c.that(!MarkerFill.isMarker(nul, 0), "a null packet without the signature is no marker");
        c.that(!MarkerFill.isMarker(stream(1, 1), 0), "a stream packet is no marker");
        c.that(!MarkerFill.isMarker(new byte[PACKET + 10], 20), "a packet that does not fit is no marker");

        byte[] data = stream(1000, 2);
        MarkerFill.End ok = MarkerFill.read(write(dir, "ok.ts", data, fill(Transcoder.MARKER_STATUS_OK)));
        if (c.that(ok != null, "a file ending with the success fill has an end")) {
            c.equal(Transcoder.MARKER_STATUS_OK, ok.status(), "status");
            c.equal(MarkerStatus.OK, ok.markerStatus(), "status by name");
            c.equal("MARKER_STATUS_OK", ok.statusName(), "status name");
            c.that(ok.isSuccess(), "success");
            c.equal((long) data.length, ok.dataBytes(), "stream data before the fill");
            c.equal(1, ok.fills(), "one fill");
            c.equal((long) Transcoder.MARKER_FILL_BYTES, ok.fillBytes(), "fill bytes");
        }

        // After an error: one fill more per buffer that came after it; more than one chunk to read back.
        byte[] big = stream(3000, 3);
        MarkerFill.End failed = MarkerFill.read(write(dir, "failed.ts", big, fill(-6100), fill(-6100), fill(-6100)));
        if (c.that(failed != null, "a file ending with three error fills has an end")) {
            c.equal(-6100, failed.status(), "status");
            c.equal("MARKER_STATUS_UNKNOWN_ERROR", failed.statusName(), "status name");
            c.that(!failed.isSuccess(), "no success");
            c.equal(3, failed.fills(), "three fills");
            c.equal((long) big.length, failed.dataBytes(), "stream data before the first of them");
        }

        int[] codes = {-6010, -6011, -6012, -6013, -6100};
        String[] names = {"MARKER_STATUS_OK", "MARKER_STATUS_CODEC_ALLOC", "MARKER_STATUS_DRM_PLAYING",
            "MARKER_STATUS_RESOURCE_DEPLETED", "MARKER_STATUS_UNKNOWN_ERROR"};
        for (int i = 0; i < codes.length; i++) {
            MarkerFill.End e = MarkerFill.read(write(dir, "s" + i + ".ts", fill(codes[i])));
            c.that(e != null && e.status() == codes[i] && e.statusName().equals(names[i]) && e.dataBytes() == 0,
                    "a file that is only a fill of " + codes[i] + ": " + e);
        }
        c.equal("unknown status 7", MarkerStatus.nameOf(7), "a value the library does not write");
        c.equal(null, MarkerStatus.of(7), "has no status");

        MarkerFill.End two = MarkerFill.read(write(dir, "two.ts", data, fill(-6011), fill(-6100)));
        c.that(two != null && two.status() == -6100 && two.dataBytes() == data.length + Transcoder.MARKER_FILL_BYTES,
                "the last fill's status counts; a fill of another status before it is not part of it");

        c.equal(null, MarkerFill.read(write(dir, "none.ts", data)), "a file without a fill (a stop): no end");
        c.equal(null, MarkerFill.read(write(dir, "empty.ts")), "an empty file: no end");
        c.equal(null, MarkerFill.read(write(dir, "cut.ts", data, fill(-6010), new byte[100])), "not whole packets: no end");

        // A prefix of a file: what a reader had when the stream ended.
        File grown = write(dir, "grown.ts", data, fill(-6013), stream(10, 4));
        try (RandomAccessFile in = new RandomAccessFile(grown, "r")) {
            MarkerFill.End prefix = MarkerFill.read(in, data.length + Transcoder.MARKER_FILL_BYTES);
            c.that(prefix != null && prefix.status() == -6013 && prefix.dataBytes() == data.length,
                    "the first bytes of a file that grew on: " + prefix);
            c.equal(null, MarkerFill.read(in, in.length()), "the whole of it ends with stream data: no end");
        }

        c.equal(Result.MEDIA, Result.of(4), "result 4 by name");
        c.equal("TC_ERROR_NOT_STARTED", Result.of(8).constantName(), "result 8's constant");
        c.equal(Result.NO_SESSION, Result.of(-1), "result -1 by name");
        c.equal(Result.UNKNOWN, Result.of(5), "result 5 is not one the library answers");
        TranscodeException e = new TranscodeException("start", 6);
        c.that(e.result() == Result.FILE && e.call().equals("start") && e.getMessage().equals("start answered 6 TC_ERROR_FILE"),
                "an exception carries the call and the code: " + e.getMessage());
        c.finish();
    }
}
