package com.oku.transcode.cli;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;

/**
 * The duration of an MP4 / MOV / 3GP source, from its movie header (mvhd),
 * for the speed as a multiple of real time. Other containers: unknown.
 */
public final class MediaDuration {
    private static final int MAX_BOXES = 10_000;

    private MediaDuration() {}

    /**
     * Seconds, or NaN when the file is not one whose header this reads.
     *
     * @param path the media file
     * @return its duration in seconds, or NaN
     */
    public static double seconds(String path) {
        try (RandomAccessFile f = new RandomAccessFile(path, "r")) {
            long[] moov = find(f, 0, f.length(), "moov");
            if (moov == null) return Double.NaN;
            long[] mvhd = find(f, moov[0], moov[1], "mvhd");
            if (mvhd == null || mvhd[1] - mvhd[0] < 20) return Double.NaN;
            f.seek(mvhd[0]);
            int version = f.readUnsignedByte();
            f.skipBytes(3);
            long timescale;
            long duration;
            if (version == 1) {
                f.skipBytes(16);
                timescale = f.readInt() & 0xFFFFFFFFL;
                duration = f.readLong();
            } else {
                f.skipBytes(8);
                timescale = f.readInt() & 0xFFFFFFFFL;
                duration = f.readInt() & 0xFFFFFFFFL;
            }
            if (timescale == 0 || duration <= 0 || duration == 0xFFFFFFFFL) return Double.NaN;
            return (double) duration / timescale;
        } catch (IOException | RuntimeException e) {
            return Double.NaN;
        }
    }

    /** The payload [begin, end) of the first box of that type in [from, to), or null. */
    private static long[] find(RandomAccessFile f, long from, long to, String type) throws IOException {
        long at = from;
        for (int i = 0; i < MAX_BOXES && at + 8 <= to; i++) {
            f.seek(at);
            long size = f.readInt() & 0xFFFFFFFFL;
            byte[] name = new byte[4];
            f.readFully(name);
            long header = 8;
            if (size == 1) {
                size = f.readLong();
                header = 16;
            } else if (size == 0) {
                size = to - at;
            }
            if (size < header || at + size > to) return null;
            if (new String(name, StandardCharsets.ISO_8859_1).equals(type)) {
                return new long[] {at + header, at + size};
            }
            at += size;
        }
        return null;
    }
}
