package com.oku.transcode;

/**
 * The true position from the 32-bit offset polls: a fake poll sequence that
 * goes past 2^31, 2^32 and 2^33, with restarts announced (seeks) and not.
 */
public final class OffsetTrackerTest {
    /** What getTranscodingCurOffset answers for a file of that many bytes. */
    static long polled(long trueOffset) {
        return (long) (int) trueOffset;
    }

    public static void main(String[] args) {
        Check c = new Check("OffsetTrackerTest", 30);

        c.equal(-2094967296L, polled(2_200_000_000L), "the fake answers as the library: 2.2 GB polls negative");

        OffsetTracker t = new OffsetTracker();
        long[] growth = {0, 26_320, 700_000_000L, 1_400_000_000L, 2_147_483_648L - 188, 2_147_483_648L + 26_132,
            2_900_000_000L, 3_600_000_000L, 4_294_967_296L - 188, 4_294_967_296L, 4_294_967_296L + 188,
            5_000_000_000L, 7_700_000_000L, 8_589_934_592L + 26_320, 11_000_000_000L};
        boolean all = true;
        for (long offset : growth) {
            long got = t.update(polled(offset));
            if (got != offset) {
                all = false;
                c.that(false, "poll " + polled(offset) + " of a file of " + offset + " bytes gave " + got);
            }
        }
        c.that(all, "every poll of a growing file up to 11 GB gives the true position");
        c.equal(11_000_000_000L, t.position(), "position after the growth");
        c.equal(0, t.restarts(), "no restart while it grows");

        c.equal(11_000_000_000L, t.update(polled(11_000_000_000L)), "the same poll again keeps the position");
        c.equal(-1L, t.update(Transcoder.TC_ERROR_NOT_CREATED), "-1 (no session) is passed through");
        c.equal(11_000_000_000L, t.position(), "and leaves the position as it was");

        // A seek: the file starts again at 0, and may again go past 2^32.
        t.restart();
        c.equal(0L, t.position(), "position 0 right after a restart");
        c.equal(1, t.restarts(), "the restart is counted");
        c.equal(26_320L, t.update(polled(26_320)), "after the seek, the first block");
        long[] again = {3_000_000_000L, 4_300_000_000L, 6_000_000_000L};
        for (long offset : again) {
            c.equal(offset, t.update(polled(offset)), "after the restart, a file of " + offset + " bytes");
        }

        // A restart announced while the previous run was below 2^32.
        OffsetTracker small = new OffsetTracker();
        small.update(polled(3_000_000L));
        small.restart();
        c.equal(188L, small.update(polled(188)), "a restart from 3 MB: 188 bytes, not 2^32 + 188");

        // Emptied again without a seek of ours (a rewind): the file's length tells it from a pass of 2^32.
        OffsetTracker unannounced = new OffsetTracker();
        unannounced.update(polled(3_000_000_000L));
        c.that(unannounced.isDecrease(polled(52_640)), "a smaller low part is seen as a decrease");
        c.equal(52_640L, unannounced.update(polled(52_640), 52_640), "a decrease with a short file: a restart");
        c.equal(1, unannounced.restarts(), "and counted as one");
        unannounced.update(polled(4_000_000_000L), -1);
        c.equal(4_294_967_296L + 1000L, unannounced.update(polled(4_294_967_296L + 1000L), 4_294_967_296L + 27_320L),
                "a decrease with a file past 2^32: a pass of 2^32");
        c.equal(1, unannounced.restarts(), "and no restart");

        c.equal(2_714_532L, Progress.expectedFromTotal((long) (2_714_532 * 1.5 + Transcoder.MARKER_FILL_BYTES)),
                "the estimate from the total the library reports");
        c.equal(0L, Progress.expectedFromTotal(Transcoder.MARKER_FILL_BYTES), "no estimate yet: 0");
        c.equal(-1L, Progress.expectedFromTotal(Integer.MAX_VALUE), "a clamped total: not known");
        c.equal(-1L, Progress.expectedFromTotal(-1), "no session: not known");
        c.finish();
    }
}
