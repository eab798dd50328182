package com.oku.transcode;

/** One poll of a session, as values. Immutable. */
public final class Progress {
    private final TranscodeSession.State state;
    private final int percent;
    private final long bytes;
    private final long expectedBytes;
    private final long reportedOffset;
    private final long reportedTotal;
    private final int restarts;
    private final long elapsedMillis;

    Progress(TranscodeSession.State state, int percent, long bytes, long expectedBytes, long reportedOffset,
             long reportedTotal, int restarts, long elapsedMillis) {
        this.state = state;
        this.percent = percent;
        this.bytes = bytes;
        this.expectedBytes = expectedBytes;
        this.reportedOffset = reportedOffset;
        this.reportedTotal = reportedTotal;
        this.restarts = restarts;
        this.elapsedMillis = elapsedMillis;
    }

    /**
     * The expected size from the total the library reports: (total - one marker
     * fill) / 1.5; -1 when the total is clamped (an estimate past about
     * 1.4 GB) or not known; 0 before the estimate is known.
     *
     * @param total what getTranscodingTotalSize answered
     * @return the estimate in bytes, 0, or -1
     */
    public static long expectedFromTotal(long total) {
        if (total < Transcoder.MARKER_FILL_BYTES || total >= Integer.MAX_VALUE) return -1;
        return Math.round((total - Transcoder.MARKER_FILL_BYTES) / 1.5);
    }

    /**
     * The session's state at this poll.
     *
     * @return the state
     */
    public TranscodeSession.State state() {
        return state;
    }

    /**
     * What getTranscodingPercent answered.
     *
     * @return 0..100, {@link Transcoder#PERCENT_COMPLETE} (complete, or stopped) or {@link Transcoder#PERCENT_FAILED}
     */
    public int percent() {
        return percent;
    }

    /**
     * Bytes in the file so far, marker fills included.
     *
     * @return the true 64-bit position
     */
    public long bytes() {
        return bytes;
    }

    /**
     * The size the library expects the stream to reach, in bytes: its estimate
     * while the transcoding runs (see {@link #expectedFromTotal}; past the
     * clamp of the total, bytes &times; 100 / percent), the actual size once it
     * has completed; -1 when not known.
     *
     * @return bytes
     */
    public long expectedBytes() {
        return expectedBytes;
    }

    /**
     * What getTranscodingCurOffset answered.
     *
     * @return 32 bits, sign-extended
     */
    public long reportedOffset() {
        return reportedOffset;
    }

    /**
     * What getTranscodingTotalSize answered: 1.5 times the estimate plus one marker fill.
     *
     * @return 32 bits, clamped
     */
    public long reportedTotal() {
        return reportedTotal;
    }

    /**
     * How many times the file has started again from byte 0 (seeks) since the start.
     *
     * @return the number
     */
    public int restarts() {
        return restarts;
    }

    /**
     * Time since the start.
     *
     * @return milliseconds
     */
    public long elapsedMillis() {
        return elapsedMillis;
    }

    /**
     * Whether the stream has ended, with success or an error (not a stop).
     *
     * @return true when completed or failed
     */
    public boolean isEnded() {
        return state == TranscodeSession.State.COMPLETED || state == TranscodeSession.State.FAILED;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof Progress)) return false;
        Progress p = (Progress) o;
        return state == p.state && percent == p.percent && bytes == p.bytes && expectedBytes == p.expectedBytes
                && reportedOffset == p.reportedOffset && reportedTotal == p.reportedTotal && restarts == p.restarts
                && elapsedMillis == p.elapsedMillis;
    }

    @Override
    public int hashCode() {
        long h = state.hashCode();
        h = h * 31 + percent;
        h = h * 31 + bytes;
        h = h * 31 + expectedBytes;
        h = h * 31 + restarts;
        h = h * 31 + elapsedMillis;
        return (int) (h ^ (h >>> 32));
    }

    @Override
    public String toString() {
        return "Progress[" + state + ", " + percent + "%, " + bytes + " of " + expectedBytes + " bytes, restarts "
                + restarts + ", " + elapsedMillis + " ms]";
    }
}
