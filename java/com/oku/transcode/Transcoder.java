package com.oku.transcode;

/**
 * The native transcoding session: a media file is transcoded into an MPEG
 * transport stream that grows in a destination file while the transcoding
 * runs. There is one session per process, shared by every caller of these
 * static methods.
 *
 * <p>The native library {@code libRAV27_transcoder_jni_kk} is loaded from
 * {@code java.library.path}, or, for a jar installed with it
 * ({@code PREFIX/share/java} beside {@code PREFIX/lib}), from its own prefix.
 *
 * <h2>A session's life</h2>
 * <ol>
 * <li>{@link #create()} makes the session (state <em>ready</em>).</li>
 * <li>{@link #setParam} sets what to make and where; allowed while ready, any
 * number of times.</li>
 * <li>{@link #start()} empties the destination and starts the transcoding
 * (state <em>started</em>). The transcoding runs on the library's own
 * thread; the application polls {@link #getTranscodingPercent()} and
 * {@link #getTranscodingCurOffset()} and reads the file as it grows, in
 * whole blocks of {@link #getTranscodingBlockSize()} bytes.</li>
 * <li>{@link #seek} restarts the stream from another position of the source;
 * the file is emptied and starts again at byte 0. Allowed while started,
 * also once the transcoding has completed.</li>
 * <li>At the end of the stream the file gets a marker fill
 * ({@link #MARKER_FILL_PACKETS} identical null packets carrying a
 * <code>MARKER_STATUS_*</code> value, see {@link MarkerFill}) and the
 * percent answers {@link #PERCENT_COMPLETE}; after an error it gets a fill
 * with the error's status, and one more for each further output buffer,
 * and the percent answers {@link #PERCENT_FAILED}.</li>
 * <li>{@link #stop()} stops the transcoding and closes the file (state
 * <em>ready</em> again: a new setParam and start may follow). It is needed
 * after a completion or an error too, before release.</li>
 * <li>{@link #release()} ends the session; every call then answers
 * {@link #TC_ERROR_NOT_CREATED} until the next create.</li>
 * </ol>
 *
 * <p>Every method that needs a session answers {@link #TC_ERROR_NOT_CREATED}
 * (-1) when none exists. The polls never wait for the other calls.
 *
 * <p>{@link TranscodeSession} wraps these calls in an object with named
 * results, a state and a stream of the growing file.
 */
public final class Transcoder {
    private static final String LIBRARY = "RAV27_transcoder_jni_kk";

    static {
        try {
            System.loadLibrary(LIBRARY);
        } catch (UnsatisfiedLinkError e) {
            if (!loadInstalled()) throw e;
        }
    }

    // A jar installed with the library (PREFIX/share/java and PREFIX/lib)
    // needs no java.library.path: the library of its own prefix is taken.
    private static boolean loadInstalled() {
        try {
            java.security.CodeSource source = Transcoder.class.getProtectionDomain().getCodeSource();
            if (source == null || source.getLocation() == null) return false;
            java.io.File jars = new java.io.File(source.getLocation().toURI()).getParentFile();
            if (jars == null) return false;
            java.io.File library = new java.io.File(new java.io.File(jars, InstallLayout.LIBRARY_DIR_FROM_JARS),
                    System.mapLibraryName(LIBRARY));
            if (!library.isFile()) return false;
            System.load(library.getAbsolutePath());
            return true;
        } catch (SecurityException | java.net.URISyntaxException | IllegalArgumentException | UnsatisfiedLinkError e) {
            return false;
        }
    }

    private Transcoder() {}

    /** Result: done. */
    public static final int TC_OK = 0;
    /** Result: refused in this state, output format not 0, or the transcoder client refused. */
    public static final int TC_ERROR = 1;
    /** Result of setParam: the frame size is not one the transcoder makes. */
    public static final int TC_ERROR_RESOLUTION = 2;
    /** Result of setParam: the bitrate lies outside {@link #MIN_BITRATE}..{@link #MAX_BITRATE}. */
    public static final int TC_ERROR_BITRATE = 3;
    /**
     * Result of setParam: a path is null or {@link #MAX_PATH_BYTES} bytes or
     * longer in UTF-8; of start: the source is missing, unreadable or has no
     * video, or the transcoder service could not start
     * ({@link TranscoderService#startFailure()} tells which).
     */
    public static final int TC_ERROR_MEDIA = 4;
    /** Result of start or seek: the destination cannot be opened, or is the source itself. */
    public static final int TC_ERROR_FILE = 6;
    /** Result of stop or seek: a start is still in progress. */
    public static final int TC_ERROR_NOT_STARTED = 8;
    /** Result of every call that needs a session, when none exists. */
    public static final int TC_ERROR_NOT_CREATED = -1;

    /** The only output format: an MPEG transport stream. */
    public static final int FORMAT_MPEG_TS = 0;
    /** The lowest bitrate setParam accepts, in bit/s. */
    public static final int MIN_BITRATE = 256 * 1024;
    /** The highest bitrate setParam accepts, in bit/s. */
    public static final int MAX_BITRATE = 10 * 1024 * 1024;
    /** Paths of this many bytes (UTF-8) or more are refused with {@link #TC_ERROR_MEDIA}. */
    public static final int MAX_PATH_BYTES = 256;

    /** {@link #getTranscodingPercent()} once the stream has ended with success (or after stop). */
    public static final int PERCENT_COMPLETE = 101;
    /** {@link #getTranscodingPercent()} after an error, and when no session exists. */
    public static final int PERCENT_FAILED = -1;

    /** Bytes of one transport stream packet. */
    public static final int TS_PACKET_BYTES = 188;
    /** Bytes of one output buffer, the block the file grows by: 140 packets. */
    public static final int BLOCK_BYTES = 140 * TS_PACKET_BYTES;
    /** Packets of one marker fill. */
    public static final int MARKER_FILL_PACKETS = 543;
    /** Bytes of one marker fill: 102084. */
    public static final int MARKER_FILL_BYTES = MARKER_FILL_PACKETS * TS_PACKET_BYTES;

    /** Marker status: the stream ended with success. */
    public static final int MARKER_STATUS_OK = -6010;
    /** Marker status: the codecs could not be had. */
    public static final int MARKER_STATUS_CODEC_ALLOC = -6011;
    /** Marker status: a protected (DRM) playback holds the hardware. */
    public static final int MARKER_STATUS_DRM_PLAYING = -6012;
    /** Marker status: a resource ran out (memory, storage: a write that failed). */
    public static final int MARKER_STATUS_RESOURCE_DEPLETED = -6013;
    /** Marker status: any other error, also an error reported without a reason. */
    public static final int MARKER_STATUS_UNKNOWN_ERROR = -6100;

    /**
     * Makes the process's session, or keeps the one that exists. Allowed at
     * any time.
     *
     * @return {@link #TC_OK}, also when a session exists already; {@link #TC_ERROR} when it cannot be made
     */
    public static native int create();

    /**
     * Sets what the next start makes. Allowed while ready (after create or
     * stop); the files are not touched yet.
     *
     * @param format   {@link #FORMAT_MPEG_TS}, the only one
     * @param width    frame width in pixels: 1280x720, 854x480, 800x480, 720x480, 640x480, 424x240 or 320x240
     * @param height   frame height in pixels
     * @param bitrate  video bitrate in bit/s, {@link #MIN_BITRATE}..{@link #MAX_BITRATE}
     * @param srcFile  the media file to transcode
     * @param destFile the file the stream grows in; emptied by start
     * @return {@link #TC_OK}; {@link #TC_ERROR} when started or for another format;
     *         {@link #TC_ERROR_RESOLUTION}; {@link #TC_ERROR_BITRATE};
     *         {@link #TC_ERROR_MEDIA} for a null path or one of {@link #MAX_PATH_BYTES} bytes or more;
     *         {@link #TC_ERROR_NOT_CREATED}
     */
    public static native int setParam(int format, int width, int height, int bitrate, String srcFile, String destFile);

    /**
     * Opens (empties) the destination and starts the transcoding. Allowed
     * while ready, after setParam. The figures start again from 0.
     *
     * @return {@link #TC_OK}, also when a start is already in progress; {@link #TC_ERROR_MEDIA} when the
     *         source is refused; {@link #TC_ERROR_FILE} when the destination cannot be opened or is the
     *         source; {@link #TC_ERROR} when the transcoder client refuses or not ready;
     *         {@link #TC_ERROR_NOT_CREATED}
     */
    public static native int start();

    /**
     * Stops the transcoding and closes the file; the session is ready again.
     * The percent then answers {@link #PERCENT_COMPLETE}; no marker fill is
     * written. Needed after a completion or an error too, before release.
     *
     * @return {@link #TC_OK}, also when not started (with a warning in the log);
     *         {@link #TC_ERROR_NOT_STARTED} while a start is in progress; {@link #TC_ERROR};
     *         {@link #TC_ERROR_NOT_CREATED}
     */
    public static native int stop();

    /**
     * Restarts the stream from another position of the source. The file is
     * emptied at once and {@link #getTranscodingCurOffset()} answers 0; the
     * stream of the new position is then written from byte 0. Allowed while
     * started, also once the transcoding has completed (it then runs again).
     *
     * @param msec  the position in the source, in milliseconds, 0 or more
     * @param byte_ only logged (its low 32 bits); the position is given by msec alone
     * @return {@link #TC_OK}; {@link #TC_ERROR} when not started, the source is not seekable, msec is
     *         negative or the client refuses; {@link #TC_ERROR_FILE} when the file cannot be reopened;
     *         {@link #TC_ERROR_NOT_STARTED} while a start is in progress; {@link #TC_ERROR_NOT_CREATED}
     */
    public static native int seek(int msec, long byte_);

    /**
     * Ends the session. Allowed while ready; a session that is still started
     * answers {@link #TC_ERROR} and is let go all the same: it transcodes to
     * its end and then ends itself. Every call then answers
     * {@link #TC_ERROR_NOT_CREATED} until the next create.
     *
     * @return {@link #TC_OK}; {@link #TC_ERROR} when it was started; {@link #TC_ERROR_NOT_CREATED}
     */
    public static native int release();

    /**
     * The block the file grows by: one output buffer. Needs no session.
     *
     * @return {@link #BLOCK_BYTES}, in bytes
     */
    public static native int getTranscodingBlockSize();

    /**
     * How far the transcoding is: 0..100 (the bytes so far against the
     * estimate) while it runs, {@link #PERCENT_COMPLETE} (101) once the
     * stream has ended with success or after stop, {@link #PERCENT_FAILED}
     * (-1) after an error and when no session exists. Read the percent
     * before the offset: an offset read after a percent of 101 or -1 counts
     * the marker fill.
     *
     * @return 0..100, {@link #PERCENT_COMPLETE} or {@link #PERCENT_FAILED}
     */
    public static native int getTranscodingPercent();

    /**
     * Headroom for the application, not the expected size: one and a half
     * times the library's size estimate plus one marker fill, in bytes.
     * A 32-bit value (clamped to {@link Integer#MAX_VALUE}) in a long;
     * {@link #MARKER_FILL_BYTES} before the estimate is known; the estimate
     * becomes the actual size at the end. The estimate itself is
     * (total - {@link #MARKER_FILL_BYTES}) / 1.5, see {@link Progress#expectedBytes()}.
     *
     * @return the figure, or {@link #TC_ERROR_NOT_CREATED}
     */
    public static native long getTranscodingTotalSize();

    /**
     * Bytes in the destination file so far, marker fills included; 0 after
     * start and after a seek. Only the low 32 bits, sign-extended: past
     * 2 GiB it turns negative and past 4 GiB it wraps. {@link OffsetTracker}
     * gives back the true position.
     *
     * @return the figure, or {@link #TC_ERROR_NOT_CREATED}
     */
    public static native long getTranscodingCurOffset();
}
