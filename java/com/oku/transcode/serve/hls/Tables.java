package com.oku.transcode.serve.hls;

/**
 * A generation's PAT and PMT, as its first packets of each were, to put in
 * front of a segment whose key frame has none right before it (the
 * tables-first rule: every segment begins with them, so that a player can
 * start at any one).
 *
 * @param pat    the first PAT packet, null before one came
 * @param pmt    the first PMT packet, null before one came
 * @param pmtPid the PMT's PID, -1 before the PAT named it
 */
record Tables(byte[] pat, byte[] pmt, int pmtPid) {
    static Tables of(TsIndex index) {
        return new Tables(index.pat(), index.pmt(), index.pmtPid());
    }

    /**
     * A segment's own bytes after the PAT and PMT (when there are both), their
     * continuity counters going on into the segment's own.
     */
    byte[] before(byte[] own) {
        if (pat == null || pmt == null) return own;
        int head = 2 * TsIndex.PACKET;
        byte[] b = new byte[head + own.length];
        System.arraycopy(pat, 0, b, 0, TsIndex.PACKET);
        System.arraycopy(pmt, 0, b, TsIndex.PACKET, TsIndex.PACKET);
        System.arraycopy(own, 0, b, head, own.length);
        continueCounter(b, 0, head, TsIndex.PAT_PID);
        continueCounter(b, TsIndex.PACKET, head, pmtPid);
        return b;
    }

    /** Whether a segment's bytes so far hold a packet of the PAT and one of the PMT, to count on from. */
    boolean shownIn(byte[] b, int length) {
        boolean sawPat = false;
        boolean sawPmt = false;
        for (int p = 0; p + TsIndex.PACKET <= length && !(sawPat && sawPmt); p += TsIndex.PACKET) {
            int pid = pid(b, p);
            sawPat |= pid == TsIndex.PAT_PID;
            sawPmt |= pid == pmtPid;
        }
        return sawPat && sawPmt;
    }

    private static int pid(byte[] b, int at) {
        return ((b[at + 1] & 0x1F) << 8) | (b[at + 2] & 0xFF);
    }

    /**
     * Gives the table packet put in front at {@code at} the continuity
     * counter just before that of the segment's own first packet of the same
     * PID, so that a demuxer reading on sees no packet lost.
     */
    private static void continueCounter(byte[] b, int at, int from, int pid) {
        for (int p = from; p + TsIndex.PACKET <= b.length; p += TsIndex.PACKET) {
            if (pid(b, p) != pid) continue;
            int cc = (b[p + 3] - 1) & 0x0F;
            b[at + 3] = (byte) ((b[at + 3] & 0xF0) | cc);
            return;
        }
    }
}
