package com.oku.transcode;

import java.nio.charset.Charset;

/**
 * What the transcoder client says about its service process, where the
 * client is this project's own: it starts a service per session, and a
 * service that cannot start (missing, not executable, or gone before it was
 * ready) refuses the session's start as if the source were unusable. It
 * also describes sources ({@link #probe(String)}).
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

    /**
     * Describes a source as the transcoder service's FFmpeg probes it: its
     * duration, container and streams, whatever the container (MP4, MKV,
     * WebM, AVI, TS, fragmented MP4, sound files). The probe runs in a
     * confined service process, as a transcoding does; a few such processes
     * are kept for the probes that follow, so that many probes (a folder's
     * listing) cost a few process starts. Thread-safe; callers wait while
     * the kept processes are all busy.
     *
     * <p>It takes as long as the source takes to probe: a few milliseconds
     * for a local file, at most the source's bound (10 s) for one that does
     * not answer. A FIFO is read, so what the probe takes from it is gone:
     * probe regular files.
     *
     * @param path the source's path (its characters as UTF-8 bytes name the file)
     * @return what it holds; null when it cannot be probed (missing, unreadable, not media, no picture or
     *         sound, not answered within its bound), or when the transcoder client (the device's own)
     *         does not tell
     */
    public static MediaInfo probe(String path) {
        if (path == null || path.isEmpty()) return null;
        try {
            Class.forName(Transcoder.class.getName());
            return probe0(path.getBytes(Charset.forName("UTF-8")));
        } catch (ClassNotFoundException e) {
            return null;
        } catch (UnsatisfiedLinkError e) {
            return null;
        }
    }

    /**
     * Ends the service processes kept for probes, once the probes under way
     * are answered; the next probe starts one again. For a program that
     * probes once and then transcodes: it need not keep one idle beside its
     * session's (an idle one ends by itself after 30 s).
     */
    public static void releaseProbes() {
        try {
            Class.forName(Transcoder.class.getName());
            releaseProbes0();
        } catch (ClassNotFoundException e) {
            // Nothing was kept.
        } catch (UnsatisfiedLinkError e) {
            // The client does not probe: nothing was kept.
        }
    }

    /**
     * Starts the service process of the next session now, so that its start
     * overlaps what the application does before {@link Transcoder#create()}
     * (parsing its arguments, looking at its files); returns at once. The
     * next session takes it when the environment is still the one it was
     * started in (the service reads its settings there), else it is ended
     * and the session starts its own. At most one is kept; an unused one
     * ends with this process. Where the transcoder client is the device's
     * own, nothing happens.
     */
    public static void prepare() {
        try {
            Class.forName(Transcoder.class.getName());
            prepare0();
        } catch (ClassNotFoundException e) {
            // Nothing to prepare with.
        } catch (UnsatisfiedLinkError e) {
            // The client starts no service of its own.
        }
    }

    private static native String startFailure0();

    private static native void prepare0();

    private static native void releaseProbes0();

    private static native MediaInfo probe0(byte[] path);
}
