package com.oku.transcode;

/**
 * Drives the real exports through the JVM: answers before create, create,
 * the parameter checks and release.
 */
public final class BridgeTest {
    private static int failures = 0;

    private static void expect(String what, long expected, long actual) {
        if (expected != actual) {
            failures++;
            System.err.println("FAIL " + what + ": expected " + expected + ", got " + actual);
        } else {
            System.out.println("ok   " + what + " = " + actual);
        }
    }

    public static void main(String[] args) throws Exception {
        String dest = args.length > 0 ? args[0] + "/bridge.ts" : "/tmp/bridge.ts";

        expect("block size before create", 26320, Transcoder.getTranscodingBlockSize());
        expect("setParam before create", -1, Transcoder.setParam(0, 1280, 720, 4194304, "in.mp4", dest));
        expect("start before create", -1, Transcoder.start());
        expect("stop before create", -1, Transcoder.stop());
        expect("seek before create", -1, Transcoder.seek(0, 0L));
        expect("release before create", -1, Transcoder.release());
        expect("percent before create", -1, Transcoder.getTranscodingPercent());
        expect("total size before create", -1L, Transcoder.getTranscodingTotalSize());
        expect("current offset before create", -1L, Transcoder.getTranscodingCurOffset());

        expect("create", 0, Transcoder.create());
        expect("create again", 0, Transcoder.create());
        expect("percent after create", 0, Transcoder.getTranscodingPercent());
        expect("total size after create", 102084L, Transcoder.getTranscodingTotalSize());
        expect("current offset after create", 0L, Transcoder.getTranscodingCurOffset());

        expect("setParam format 1", 1, Transcoder.setParam(1, 1280, 720, 4194304, "in.mp4", dest));
        expect("setParam 1920x1080", 2, Transcoder.setParam(0, 1920, 1080, 4194304, "in.mp4", dest));
        expect("setParam bitrate 262143", 3, Transcoder.setParam(0, 640, 480, 262143, "in.mp4", dest));
        expect("setParam bitrate 10485761", 3, Transcoder.setParam(0, 640, 480, 10485761, "in.mp4", dest));
        expect("setParam null source", 4, Transcoder.setParam(0, 640, 480, 2000000, null, dest));
        expect("setParam null destination", 4, Transcoder.setParam(0, 640, 480, 2000000, "in.mp4", null));
        StringBuilder longPath = new StringBuilder("/tmp/");
        while (longPath.length() < 256) longPath.append('x');
        expect("setParam 256-byte path", 4, Transcoder.setParam(0, 640, 480, 2000000, "in.mp4", longPath.toString()));
        expect("setParam", 0, Transcoder.setParam(0, 424, 240, 262144, "in.mp4", dest));
        expect("stop when ready", 0, Transcoder.stop());
        expect("seek when ready", 1, Transcoder.seek(0, 4294967301L));

        expect("release", 0, Transcoder.release());
        expect("start after release", -1, Transcoder.start());
        expect("release again", -1, Transcoder.release());
        expect("block size after release", 26320, Transcoder.getTranscodingBlockSize());

        if (failures != 0) {
            System.err.println(failures + " check(s) failed");
            System.exit(1);
        }
        System.out.println("all checks passed");
    }
}
