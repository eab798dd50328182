package com.oku.transcode;

/**
 * What the transcoder client says about its service process, where the
 * client is this project's own: it starts a service per session, and a
 * service that cannot start (missing, not executable, or gone before it was
 * ready) refuses the session's start as if the source were unusable.
 */
public final class TranscoderService {
    private TranscoderService() {}

    /**
     * How the last transcoder service of this process failed to start, for
     * the report of a refused start.
     *
     * @return the path tried and how it ended, e.g.
     *         "/opt/rav27/libexec/rav27/oku-transcoderd (pid 4242) exited with status 127";
     *         null when it started, or when the transcoder client (the device's own) does not tell
     */
    public static String startFailure() {
        try {
            // The natives live beside the JNI library, which this loads.
            Class.forName(Transcoder.class.getName());
            return startFailure0();
        } catch (ClassNotFoundException e) {
            return null;
        } catch (UnsatisfiedLinkError e) {
            return null;
        }
    }

    private static native String startFailure0();
}
