package com.oku.transcode;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;

/**
 * The marker fill that ends a transcoded file: {@link Transcoder#MARKER_FILL_PACKETS}
 * identical null packets whose bytes 0..7 are 47 1F FF 10 54 43 01 00,
 * bytes 8..11 the status (a little-endian int, one of the
 * <code>MARKER_STATUS_*</code> values) and the rest 0xFF. A file that ended
 * with an error may end with several fills, one more per output buffer that
 * came after the error.
 */
public final class MarkerFill {
    private static final int PACKET = Transcoder.TS_PACKET_BYTES;
    private static final byte[] HEADER = {0x47, 0x1F, (byte) 0xFF, 0x10, 0x54, 0x43, 0x01, 0x00};
    private static final int STATUS_OFFSET = 8;

    private MarkerFill() {}

    /** What the end of a file says. */
    public static final class End {
        private final int status;
        private final long dataBytes;
        private final long length;

        End(int status, long dataBytes, long length) {
            this.status = status;
            this.dataBytes = dataBytes;
            this.length = length;
        }

        /**
         * The status the fill carries.
         *
         * @return the value, e.g. {@link Transcoder#MARKER_STATUS_OK}
         */
        public int status() {
            return status;
        }

        /**
         * The status by name.
         *
         * @return the status, or null for a value the library does not write
         */
        public MarkerStatus markerStatus() {
            return MarkerStatus.of(status);
        }

        /**
         * The status's name.
         *
         * @return "MARKER_STATUS_OK" and so on, or "unknown status N"
         */
        public String statusName() {
            return MarkerStatus.nameOf(status);
        }

        /**
         * Whether the stream ended with success.
         *
         * @return true for {@link Transcoder#MARKER_STATUS_OK}
         */
        public boolean isSuccess() {
            return status == Transcoder.MARKER_STATUS_OK;
        }

        /**
         * The stream data before the fill.
         *
         * @return bytes before the first marker packet
         */
        public long dataBytes() {
            return dataBytes;
        }

        /**
         * The marker packets at the end.
         *
         * @return their bytes: a multiple of {@link Transcoder#MARKER_FILL_BYTES} as the library writes them
         */
        public long fillBytes() {
            return length - dataBytes;
        }

        /**
         * Whole marker fills at the end; more than one after an error.
         *
         * @return their number
         */
        public int fills() {
            return (int) (fillBytes() / Transcoder.MARKER_FILL_BYTES);
        }

        /**
         * The length of what was read.
         *
         * @return bytes
         */
        public long length() {
            return length;
        }

        @Override
        public String toString() {
            return statusName() + " (" + status + ") after " + dataBytes + " bytes of stream data";
        }
    }

    /**
     * Whether a packet is a marker packet.
     *
     * @param data   bytes holding the packet
     * @param offset where it begins
     * @return true when its first 8 bytes are those of a marker packet
     */
    public static boolean isMarker(byte[] data, int offset) {
        if (offset < 0 || data.length - offset < PACKET) return false;
        for (int i = 0; i < HEADER.length; i++) {
            if (data[offset + i] != HEADER[i]) return false;
        }
        return true;
    }

    /**
     * The status a marker packet carries.
     *
     * @param data   bytes holding the packet
     * @param offset where it begins
     * @return the little-endian int at bytes 8..11
     */
    public static int status(byte[] data, int offset) {
        int at = offset + STATUS_OFFSET;
        return (data[at] & 0xFF) | (data[at + 1] & 0xFF) << 8 | (data[at + 2] & 0xFF) << 16 | (data[at + 3] & 0xFF) << 24;
    }

    /**
     * One marker packet, as the library writes it.
     *
     * @param status the status it carries
     * @return {@link Transcoder#TS_PACKET_BYTES} bytes
     */
    public static byte[] packet(int status) {
        byte[] p = new byte[PACKET];
        for (int i = 0; i < PACKET; i++) p[i] = (byte) 0xFF;
        System.arraycopy(HEADER, 0, p, 0, HEADER.length);
        for (int i = 0; i < 4; i++) p[STATUS_OFFSET + i] = (byte) (status >>> (8 * i));
        return p;
    }

    /**
     * How a file ended.
     *
     * @param file a transcoded file
     * @return its end, or null when it does not end with a marker packet
     * @throws IOException when it cannot be read
     */
    public static End read(File file) throws IOException {
        RandomAccessFile in = new RandomAccessFile(file, "r");
        try {
            return read(in, in.length());
        } finally {
            in.close();
        }
    }

    /**
     * The end of the first {@code length} bytes of the file, or null when they
     * do not end with a marker packet (or are not whole packets).
     *
     * @param file   a transcoded file
     * @param length how much of it to look at
     * @return the end, or null
     * @throws IOException when it cannot be read
     */
    public static End read(RandomAccessFile file, long length) throws IOException {
        if (length < PACKET || length % PACKET != 0) return null;
        byte[] chunk = new byte[Transcoder.MARKER_FILL_BYTES];
        byte[] last = new byte[PACKET];
        file.seek(length - PACKET);
        file.readFully(last);
        if (!isMarker(last, 0)) return null;
        int status = status(last, 0);
        // Backwards, a fill's worth at a time, to the first packet that is not
        // a marker of this status.
        long begin = length - PACKET;
        while (begin > 0) {
            int bytes = (int) Math.min(chunk.length, begin);
            file.seek(begin - bytes);
            file.readFully(chunk, 0, bytes);
            int at = bytes - PACKET;
            while (at >= 0 && isMarker(chunk, at) && status(chunk, at) == status) at -= PACKET;
            begin -= bytes - PACKET - at;
            if (at >= 0) break;
        }
        return new End(status, begin, length);
    }
}
