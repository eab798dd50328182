package com.oku.transcode.serve.streams;

import com.oku.transcode.Check;

/** A worker's parts without a process: its figures line, and how its end is told. */
public final class WorkerTest {
    public static void main(String[] args) {
        Check c = new Check("WorkerTest", 60);
        java.util.Map<String, String> kv = Worker.parse("elapsed_ms=12 percent=40 bytes=26320 state=running restarts=1 "
                + "seek_ms=9000 status=MARKER_STATUS_OK");
        c.that("26320".equals(kv.get("bytes")) && "1".equals(kv.get("restarts")) && "9000".equals(kv.get("seek_ms"))
                && "MARKER_STATUS_OK".equals(kv.get("status")) && kv.size() == 7, "a worker's line, key by key: " + kv);
        c.equal("ended: signal 9", Worker.exitWords(137), "a worker killed by SIGKILL");
        c.equal("ended: exit status 3", Worker.exitWords(3), "a worker's exit status");
        c.finish();
    }
}
