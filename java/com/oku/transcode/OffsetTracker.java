package com.oku.transcode;

/**
 * Gives back the true 64-bit position from successive polls of
 * {@link Transcoder#getTranscodingCurOffset()}, which carries only the low 32
 * bits, sign-extended. Between polls the offset only grows, so a smaller low
 * part means that it went past a multiple of 2^32; only a seek starts it
 * again from 0, which the caller announces with {@link #restart()}. Polls must
 * come often enough that the file grows by less than 4 GiB between two.
 *
 * <p>Not thread-safe: one poller feeds it.
 */
public final class OffsetTracker {
    private static final long LOW = 0xFFFFFFFFL;
    private static final long WRAP = 1L << 32;

    private long high;        // multiples of 2^32 passed
    private long lastLow;     // low 32 bits of the last poll
    private long position;
    private boolean restartPending;
    private int restarts;

    /**
     * The true position as of the last poll.
     *
     * @return bytes in the file
     */
    public long position() {
        return position;
    }

    /**
     * How many times the file has started again.
     *
     * @return the restarts announced with {@link #restart()} and those seen in the polls
     */
    public int restarts() {
        return restarts;
    }

    /** The file starts again at byte 0 (a seek): the next poll counts from there. */
    public void restart() {
        restartPending = true;
        restarts++;
        high = 0;
        lastLow = 0;
        position = 0;
    }

    /**
     * Whether a poll would be taken for a pass of 2^32 (or a restart) rather than growth.
     *
     * @param polled what getTranscodingCurOffset answered
     * @return true when its low 32 bits are below those of the last poll
     */
    public boolean isDecrease(long polled) {
        return !restartPending && polled != Transcoder.TC_ERROR_NOT_CREATED && (polled & LOW) < lastLow;
    }

    /**
     * Takes one poll and answers the true position.
     *
     * @param polled what getTranscodingCurOffset answered; -1 (no session) is passed through
     * @return the true position in bytes, or -1
     */
    public long update(long polled) {
        return update(polled, -1);
    }

    /**
     * Takes one poll, with the file's length at hand to tell a pass of 2^32
     * from a restart that was not announced (the length of a restarted file
     * is far below the position it would have reached).
     *
     * @param polled     what getTranscodingCurOffset answered; -1 (no session) is passed through
     * @param fileLength the destination's length now, or -1 when not known
     * @return the true position in bytes, or -1
     */
    public long update(long polled, long fileLength) {
        if (polled == Transcoder.TC_ERROR_NOT_CREATED) return -1;
        long low = polled & LOW;
        if (restartPending) {
            restartPending = false;
        } else if (low < lastLow) {
            long wrapped = high + WRAP + low;
            if (fileLength >= 0 && fileLength < wrapped) {
                // Emptied again without a seek of ours (say, the rewind of
                // one seek among several): a restart, not a pass of 2^32.
                high = 0;
                restarts++;
            } else {
                high += WRAP;
            }
        }
        lastLow = low;
        position = high + low;
        return position;
    }
}
