package com.oku.transcode;

/** The results of the session's calls, by name. */
public enum Result {
    /** {@link Transcoder#TC_OK} */
    OK(Transcoder.TC_OK, "TC_OK"),
    /** {@link Transcoder#TC_ERROR} */
    ERROR(Transcoder.TC_ERROR, "TC_ERROR"),
    /** {@link Transcoder#TC_ERROR_RESOLUTION} */
    RESOLUTION(Transcoder.TC_ERROR_RESOLUTION, "TC_ERROR_RESOLUTION"),
    /** {@link Transcoder#TC_ERROR_BITRATE} */
    BITRATE(Transcoder.TC_ERROR_BITRATE, "TC_ERROR_BITRATE"),
    /** {@link Transcoder#TC_ERROR_MEDIA} */
    MEDIA(Transcoder.TC_ERROR_MEDIA, "TC_ERROR_MEDIA"),
    /** {@link Transcoder#TC_ERROR_FILE} */
    FILE(Transcoder.TC_ERROR_FILE, "TC_ERROR_FILE"),
    /** {@link Transcoder#TC_ERROR_NOT_STARTED}: a start is still in progress. */
    START_IN_PROGRESS(Transcoder.TC_ERROR_NOT_STARTED, "TC_ERROR_NOT_STARTED"),
    /** {@link Transcoder#TC_ERROR_NOT_CREATED}: no session exists. */
    NO_SESSION(Transcoder.TC_ERROR_NOT_CREATED, "TC_ERROR_NOT_CREATED"),
    /** A code the library is not known to answer. */
    UNKNOWN(Integer.MIN_VALUE, "unknown result");

    private final int code;
    private final String constantName;

    Result(int code, String constantName) {
        this.code = code;
        this.constantName = constantName;
    }

    /**
     * The native code.
     *
     * @return the code; {@link Integer#MIN_VALUE} for {@link #UNKNOWN}
     */
    public int code() {
        return code;
    }

    /**
     * The name of the constant in {@link Transcoder}.
     *
     * @return the name, e.g. "TC_ERROR_MEDIA"
     */
    public String constantName() {
        return constantName;
    }

    /**
     * The result a native code stands for.
     *
     * @param code what a call answered
     * @return the result; {@link #UNKNOWN} for a code the library is not known to answer
     */
    public static Result of(int code) {
        for (Result r : values()) {
            if (r != UNKNOWN && r.code == code) return r;
        }
        return UNKNOWN;
    }
}
