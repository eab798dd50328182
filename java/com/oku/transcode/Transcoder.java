package com.oku.transcode;

/**
 * The native transcoding session: one per process. Every method that needs a
 * session answers -1 when none has been created.
 */
public final class Transcoder {
    static {
        System.loadLibrary("RAV27_transcoder_jni_kk");
    }

    private Transcoder() {}

    public static final int TC_OK = 0;
    public static final int TC_ERROR = 1;
    public static final int TC_ERROR_RESOLUTION = 2;
    public static final int TC_ERROR_BITRATE = 3;
    public static final int TC_ERROR_MEDIA = 4;
    public static final int TC_ERROR_FILE = 6;
    public static final int TC_ERROR_NOT_STARTED = 8;
    public static final int TC_ERROR_NOT_CREATED = -1;

    public static native int create();
    public static native int setParam(int format, int width, int height, int bitrate, String srcFile, String destFile);
    public static native int start();
    public static native int stop();
    public static native int seek(int msec, long byte_);
    public static native int release();
    public static native int getTranscodingBlockSize();
    public static native int getTranscodingPercent();
    public static native long getTranscodingTotalSize();
    public static native long getTranscodingCurOffset();
}
