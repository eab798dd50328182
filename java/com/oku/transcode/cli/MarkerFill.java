package com.oku.transcode.cli;

import java.io.IOException;
import java.io.RandomAccessFile;

/** The run of marker packets that ends the file and tells how the stream ended. */
final class MarkerFill {
    static final int STATUS_OK = -6010;
    private static final int PACKET = TranscodeCli.TS_PACKET_BYTES;
    private static final int NULL_PID = 0x1FFF;
    private static final byte[] SIGNATURE = {0x54, 0x43, 0x01, 0x00};

    static final class Result {
        final int status;
        final long dataBytes;   // the stream before the fill
        Result(int status, long dataBytes) {
            this.status = status;
            this.dataBytes = dataBytes;
        }
    }

    private MarkerFill() {}

    static String statusName(int status) {
        switch (status) {
            case -6010: return "MARKER_STATUS_OK";
            case -6011: return "MARKER_STATUS_CODEC_ALLOC";
            case -6012: return "MARKER_STATUS_DRM_PLAYING";
            case -6013: return "MARKER_STATUS_RESOURCE_DEPLETED";
            case -6100: return "MARKER_STATUS_UNKNOWN_ERROR";
            default: return "unknown status";
        }
    }

    static boolean isMarker(byte[] p) {
        int pid = ((p[1] & 0x1F) << 8) | (p[2] & 0xFF);
        if ((p[0] & 0xFF) != 0x47 || pid != NULL_PID) return false;
        for (int i = 0; i < SIGNATURE.length; i++) {
            if (p[4 + i] != SIGNATURE[i]) return false;
        }
        return true;
    }

    static int status(byte[] p) {
        return (p[8] & 0xFF) | (p[9] & 0xFF) << 8 | (p[10] & 0xFF) << 16 | (p[11] & 0xFF) << 24;
    }

    /** The last fill of the file, or null when the file does not end with one. */
    static Result read(String path) throws IOException {
        try (RandomAccessFile file = new RandomAccessFile(path, "r")) {
            long length = file.length();
            if (length < TranscodeCli.MARKER_FILL_BYTES || length % PACKET != 0) return null;
            byte[] packet = new byte[PACKET];
            long at = length - PACKET;
            file.seek(at);
            file.readFully(packet);
            if (!isMarker(packet)) return null;
            int status = status(packet);
            // The fills at the end may be several (one per buffer after an
            // error); the stream data ends where the first of them begins.
            long begin = at;
            while (begin - PACKET >= 0) {
                file.seek(begin - PACKET);
                file.readFully(packet);
                if (!isMarker(packet) || status(packet) != status) break;
                begin -= PACKET;
            }
            return new Result(status, begin);
        }
    }
}
