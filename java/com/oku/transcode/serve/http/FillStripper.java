package com.oku.transcode.serve.http;

import com.oku.transcode.MarkerFill;
import com.oku.transcode.Transcoder;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;

/**
 * Hands on the stream data and holds back marker packets until it is
 * clear whether they are the fill at the end (then they are dropped) or
 * not (then they go on).
 */
final class FillStripper {
    private static final int PACKET = Transcoder.TS_PACKET_BYTES;

    private final ByteArrayOutputStream held = new ByteArrayOutputStream();
    private long sent;

    long write(OutputStream out, byte[] b, int n) throws IOException {
        long before = sent;
        int from = 0;   // the first byte neither sent nor held
        for (int at = 0; at + PACKET <= n; at += PACKET) {
            if (MarkerFill.isMarker(b, at)) {
                send(out, b, from, at - from);
                held.write(b, at, PACKET);
                from = at + PACKET;
            } else if (held.size() > 0) {
                // Data after markers: they were not the end, and go first.
                sendHeld(out);
            }
        }
        if (from < n) {
            sendHeld(out);
            send(out, b, from, n - from);
        }
        return sent - before;
    }

    private void sendHeld(OutputStream out) throws IOException {
        byte[] h = held.toByteArray();
        held.reset();
        send(out, h, 0, h.length);
    }

    /** At the end: the run of markers held is the fill, but for what the file says is stream data. */
    long finish(OutputStream out, MarkerFill.End end) throws IOException {
        long before = sent;
        byte[] h = held.toByteArray();
        held.reset();
        long owed = end == null ? h.length : Math.max(0, Math.min(h.length, end.dataBytes() - sent));
        send(out, h, 0, (int) owed);
        return sent - before;
    }

    private void send(OutputStream out, byte[] b, int off, int len) throws IOException {
        if (len <= 0) return;
        out.write(b, off, len);
        sent += len;
    }
}
