package com.oku.transcode;

/** A call of the session that did not answer {@link Transcoder#TC_OK}. */
public class TranscodeException extends Exception {
    private static final long serialVersionUID = 1L;

    /** The call that refused. */
    private final String call;
    /** What it answered. */
    private final int code;

    /**
     * A refusal.
     *
     * @param call the call that refused
     * @param code what it answered
     */
    public TranscodeException(String call, int code) {
        super(call + " answered " + code + " " + describe(code));
        this.call = call;
        this.code = code;
    }

    private static String describe(int code) {
        Result r = Result.of(code);
        return r == Result.UNKNOWN ? "(unknown result)" : r.constantName();
    }

    /**
     * The call that refused.
     *
     * @return "create", "setParam", "start", "seek", "stop" or "release"
     */
    public String call() {
        return call;
    }

    /**
     * The native result code.
     *
     * @return what the call answered, e.g. {@link Transcoder#TC_ERROR_MEDIA}
     */
    public int code() {
        return code;
    }

    /**
     * The result by name.
     *
     * @return the result, e.g. {@link Result#MEDIA}
     */
    public Result result() {
        return Result.of(code);
    }
}
