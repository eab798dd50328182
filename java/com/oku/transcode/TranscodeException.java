package com.oku.transcode;

/** A call of the session that did not answer {@link Transcoder#TC_OK}. */
public class TranscodeException extends Exception {
    private static final long serialVersionUID = 1L;

    /** The call that refused. */
    private final String call;
    /** What it answered. */
    private final int code;
    /** How the transcoder service failed to start, when that is why; or null. */
    private final String serviceFailure;

    /**
     * A refusal.
     *
     * @param call the call that refused
     * @param code what it answered
     */
    public TranscodeException(String call, int code) {
        this(call, code, null);
    }

    /**
     * A refusal whose cause is a transcoder service that could not start.
     *
     * @param call           the call that refused
     * @param code           what it answered
     * @param serviceFailure how the service failed to start (see {@link TranscoderService#startFailure()}), or null
     */
    public TranscodeException(String call, int code, String serviceFailure) {
        super(call + " answered " + code + " " + describe(code)
                + (serviceFailure != null ? ": the transcoder service could not start: " + serviceFailure : ""));
        this.call = call;
        this.code = code;
        this.serviceFailure = serviceFailure;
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
     * How the transcoder service failed to start, when that, and not the
     * source or the destination, is why the call refused.
     *
     * @return the path tried and how it ended, or null
     */
    public String serviceFailure() {
        return serviceFailure;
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
