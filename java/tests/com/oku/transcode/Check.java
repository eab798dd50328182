package com.oku.transcode;

/** The checks of a plain test program: counts, prints, and a time limit. */
public final class Check {
    private final String name;
    private int passed;
    private int failed;

    public Check(String name, int timeLimitSeconds) {
        this.name = name;
        Thread watchdog = new Thread(() -> {
            try {
                Thread.sleep(timeLimitSeconds * 1000L);
            } catch (InterruptedException e) {
                return;
            }
            System.out.println("FAIL " + name + ": still running after " + timeLimitSeconds + " s");
            Runtime.getRuntime().halt(2);
        });
        watchdog.setDaemon(true);
        watchdog.start();
    }

    public boolean that(boolean ok, String what) {
        if (ok) {
            passed++;
            System.out.println("ok   " + what);
        } else {
            failed++;
            System.out.println("FAIL " + what);
        }
        return ok;
    }

    public boolean equal(Object expected, Object actual, String what) {
        boolean ok = expected == null ? actual == null : expected.equals(actual);
        return that(ok, what + ": " + actual + (ok ? "" : " (expected " + expected + ")"));
    }

    /** Prints the tally and exits: 1 when a check failed or none ran. */
    public void finish() {
        System.out.println(name + ": " + passed + " passed, " + failed + " failed");
        System.exit(failed == 0 && passed > 0 ? 0 : 1);
    }
}
