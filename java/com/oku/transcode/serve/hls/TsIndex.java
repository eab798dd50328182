package com.oku.transcode.serve.hls;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.List;

/**
 * The places where a growing transport stream can be cut: fed the file's
 * bytes in order as they land, it finds the video stream (through the PAT
 * and the PMT) and each video PES that starts a key frame (its packet
 * flagged random access, and its first picture an IDR with an SPS and a PPS
 * before it), with its PTS and the byte offset of the packet it starts in.
 * A stream of sound alone is cut on its sound instead, at any PES (each AAC
 * frame decodes on its own); what is said of "video" below is then that
 * sound. Not thread safe; one index per generation of a stream.
 */
final class TsIndex {
    static final int PACKET = 188;
    static final int PAT_PID = 0;
    static final int SDT_PID = 0x11;
    static final int STREAM_TYPE_H264 = 0x1B;
    static final int STREAM_TYPE_AAC = 0x0F;
    static final int NAL_IDR = 5;
    static final int NAL_SPS = 7;
    static final int NAL_PPS = 8;
    /** PTS wrap: 33 bits of 90 kHz. */
    static final long PTS_MODULO = 1L << 33;
    /** A key frame's picture must show itself within this many payload bytes (x264's first SEI is ~1 KB). */
    static final int SCAN_LIMIT = 64 * 1024;

    /**
     * A key frame: where a segment that begins with it starts.
     *
     * @param packet the byte offset of the packet its PES starts in
     * @param cut    where a cut before it goes: the first of the table packets (PAT, PMT, SDT) right before it,
     *               else the packet itself; 0 for the first picture of the file
     * @param tables whether the bytes from the cut on carry a PAT and a PMT before the picture
     * @param pts    its presentation time, 90 kHz, as the stream says it
     */
    record KeyFrame(long packet, long cut, boolean tables, long pts) {}

    private final byte[] partial = new byte[PACKET];
    private int partialBytes;
    /** Bytes fed so far; the offset of the next packet once partial is empty. */
    private long fed;

    private int pmtPid = -1;
    private int videoPid = -1;
    /** No picture in the stream: cut on the sound. */
    private boolean soundAlone;
    private byte[] pat;
    private byte[] pmt;
    private boolean patSeen;
    private boolean pmtSeen;

    // The run of table packets that came last, if the last packet was one.
    private long runStart = -1;
    private boolean runPat;
    private boolean runPmt;

    private boolean videoSeen;
    private long firstPts = -1;
    private long lastPts = -1;
    private long videoEnd;
    private final List<KeyFrame> keys = new ArrayList<>();

    // The video PES being checked for a key frame, from its first packet on.
    private long candPacket = -1;
    private long candCut;
    private boolean candTables;
    private final ByteArrayOutputStream candBytes = new ByteArrayOutputStream();

    /** Takes the next {@code len} bytes of the file. */
    void feed(byte[] b, int off, int len) {
        int at = off;
        int end = off + len;
        if (partialBytes > 0) {
            int n = Math.min(PACKET - partialBytes, end - at);
            System.arraycopy(b, at, partial, partialBytes, n);
            partialBytes += n;
            at += n;
            if (partialBytes < PACKET) return;
            packet(partial, 0, fed);
            fed += PACKET;
            partialBytes = 0;
        }
        for (; at + PACKET <= end; at += PACKET) {
            packet(b, at, fed);
            fed += PACKET;
        }
        partialBytes = end - at;
        System.arraycopy(b, at, partial, 0, partialBytes);
    }

    /** The bytes fed so far. */
    long fed() {
        return fed + partialBytes;
    }

    /** The key frames found so far, in the file's order. */
    List<KeyFrame> keys() {
        return keys;
    }

    /** The first PTS of the video, -1 before any. */
    long firstPts() {
        return firstPts;
    }

    /**
     * How far the video has come: the PTS of the latest video PES less the
     * first one, in milliseconds (wrap taken care of); -1 before any.
     */
    long videoMillis() {
        return lastPts < 0 ? -1 : ptsMillisSinceFirst(lastPts);
    }

    /** The byte after the last video packet so far (0 before any): what follows it at the end is sound only. */
    long videoEnd() {
        return videoEnd;
    }

    /** A PTS of this stream as milliseconds after its first video PTS (negative before it). */
    long ptsMillisSinceFirst(long pts) {
        long d = Math.floorMod(pts - firstPts, PTS_MODULO);
        if (d >= PTS_MODULO / 2) d -= PTS_MODULO;
        return Math.floorDiv(d, 90);
    }

    /**
     * The bytes known to lie before the cut of any key frame still to be
     * found: all that is fed, but for a run of table packets at its end and
     * a video PES still being checked (with the tables before it), since
     * either may turn out to start the next key frame's cut.
     */
    long settled() {
        if (candPacket >= 0) return candCut;
        if (runStart >= 0) return runStart;
        return fed;
    }

    /** The first PAT packet, or null before one came. */
    byte[] pat() {
        return pat;
    }

    /** The first PMT packet, or null before one came. */
    byte[] pmt() {
        return pmt;
    }

    int pmtPid() {
        return pmtPid;
    }

    int videoPid() {
        return videoPid;
    }

    private void packet(byte[] b, int at, long offset) {
        if (b[at] != 0x47) {
            endRun();
            return;
        }
        int pid = ((b[at + 1] & 0x1F) << 8) | (b[at + 2] & 0xFF);
        boolean start = (b[at + 1] & 0x40) != 0;
        int afc = (b[at + 3] >> 4) & 3;
        int payload = at + 4;
        boolean randomAccess = false;
        if ((afc & 2) != 0) {
            int afLength = b[at + 4] & 0xFF;
            if (afLength > 0 && afLength <= PACKET - 5) randomAccess = (b[at + 5] & 0x40) != 0;
            payload = at + 5 + afLength;
        }
        int payloadEnd = at + PACKET;
        if ((afc & 1) == 0 || payload > payloadEnd) payload = payloadEnd;

        if (pid == PAT_PID || pid == SDT_PID || (pmtPid >= 0 && pid == pmtPid)) {
            if (runStart < 0) {
                runStart = offset;
                runPat = false;
                runPmt = false;
            }
            if (pid == PAT_PID && start && parsePat(b, payload, payloadEnd)) {
                runPat = true;
                patSeen = true;
                if (pat == null) pat = java.util.Arrays.copyOfRange(b, at, at + PACKET);
            } else if (pid == pmtPid && start && parsePmt(b, payload, payloadEnd)) {
                runPmt = true;
                pmtSeen = true;
                if (pmt == null) pmt = java.util.Arrays.copyOfRange(b, at, at + PACKET);
            }
            return;
        }
        if (pid == videoPid && videoPid >= 0) {
            video(b, start, randomAccess, payload, payloadEnd, offset);
            videoEnd = offset + PACKET;
        }
        endRun();
    }

    private void endRun() {
        runStart = -1;
    }

    private void video(byte[] b, boolean start, boolean randomAccess, int payload, int payloadEnd, long offset) {
        if (start) {
            // A new PES settles the one before: a picture not shown by now is no key frame.
            candPacket = -1;
            if (!videoSeen) {
                candCut = 0;
                candTables = patSeen && pmtSeen;
            } else {
                candCut = runStart >= 0 ? runStart : offset;
                candTables = runStart >= 0 && runPat && runPmt;
            }
            videoSeen = true;
            long pts = pts(b, payload, payloadEnd);
            if (pts >= 0) {
                if (firstPts < 0) firstPts = pts;
                if (lastPts < 0 || ptsMillisSinceFirst(pts) > ptsMillisSinceFirst(lastPts)) lastPts = pts;
            }
            if (soundAlone) {
                if (pts >= 0) keys.add(new KeyFrame(offset, candCut, candTables, pts));
                return;
            }
            if (!randomAccess) return;
            candPacket = offset;
            candBytes.reset();
        }
        if (candPacket < 0) return;
        candBytes.write(b, payload, payloadEnd - payload);
        check();
    }

    /** Looks at the candidate's payload so far; settles it once its first picture shows. */
    private void check() {
        byte[] p = candBytes.toByteArray();
        if (p.length < 9) return;
        if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
            candPacket = -1;
            return;
        }
        int es = 9 + (p[8] & 0xFF);
        if (p.length <= es) return;
        long pts = pts(p, 0, p.length);
        if (pts < 0) {
            candPacket = -1;
            return;
        }
        boolean sps = false;
        boolean pps = false;
        for (int i = es; i + 3 < p.length; i++) {
            if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
            int type = p[i + 3] & 0x1F;
            if (type == NAL_SPS) sps = true;
            else if (type == NAL_PPS) pps = true;
            else if (type >= 1 && type <= NAL_IDR) {
                if (type == NAL_IDR && sps && pps) keys.add(new KeyFrame(candPacket, candCut, candTables, pts));
                candPacket = -1;
                return;
            }
        }
        if (p.length > SCAN_LIMIT) candPacket = -1;
    }

    /** The PTS of a PES header at {@code at}, or -1 (none, or not all of it there). */
    static long pts(byte[] b, int at, int end) {
        if (end - at < 14 || b[at] != 0 || b[at + 1] != 0 || b[at + 2] != 1) return -1;
        if ((b[at + 7] & 0x80) == 0) return -1;
        int p = at + 9;
        return ((long) (b[p] & 0x0E) << 29) | ((b[p + 1] & 0xFF) << 22) | ((b[p + 2] & 0xFE) << 14)
                | ((b[p + 3] & 0xFF) << 7) | ((b[p + 4] & 0xFF) >> 1);
    }

    /** A PAT section in one packet: the first program's PMT PID. */
    private boolean parsePat(byte[] b, int at, int end) {
        int s = section(b, at, end, 0x00);
        if (s < 0) return false;
        int length = ((b[s + 1] & 0x0F) << 8) | (b[s + 2] & 0xFF);
        int last = s + 3 + length - 4;   // before the CRC
        for (int e = s + 8; e + 4 <= last; e += 4) {
            int program = ((b[e] & 0xFF) << 8) | (b[e + 1] & 0xFF);
            if (program != 0) {
                pmtPid = ((b[e + 2] & 0x1F) << 8) | (b[e + 3] & 0xFF);
                return true;
            }
        }
        return false;
    }

    /** A PMT section in one packet: the PID of its H.264 stream, or of its sound when it has no picture. */
    private boolean parsePmt(byte[] b, int at, int end) {
        int s = section(b, at, end, 0x02);
        if (s < 0) return false;
        int length = ((b[s + 1] & 0x0F) << 8) | (b[s + 2] & 0xFF);
        int last = s + 3 + length - 4;
        int infoLength = ((b[s + 10] & 0x0F) << 8) | (b[s + 11] & 0xFF);
        int soundPid = -1;
        for (int e = s + 12 + infoLength; e + 5 <= last; ) {
            int type = b[e] & 0xFF;
            int pid = ((b[e + 1] & 0x1F) << 8) | (b[e + 2] & 0xFF);
            int esInfo = ((b[e + 3] & 0x0F) << 8) | (b[e + 4] & 0xFF);
            if (type == STREAM_TYPE_H264) {
                videoPid = pid;
                soundAlone = false;
                return true;
            }
            if (type == STREAM_TYPE_AAC && soundPid < 0) soundPid = pid;
            e += 5 + esInfo;
        }
        if (soundPid < 0) return false;
        videoPid = soundPid;
        soundAlone = true;
        return true;
    }

    /** Where a whole section of {@code tableId} begins in the payload, or -1. */
    private static int section(byte[] b, int at, int end, int tableId) {
        if (at >= end) return -1;
        int s = at + 1 + (b[at] & 0xFF);
        if (s + 12 > end || (b[s] & 0xFF) != tableId) return -1;
        int length = ((b[s + 1] & 0x0F) << 8) | (b[s + 2] & 0xFF);
        return s + 3 + length <= end && length >= 9 ? s : -1;
    }
}
