package com.oku.transcode;

import java.nio.charset.Charset;
import java.util.Collections;
import java.util.List;

/**
 * What the transcoder client says about its service process, where the
 * client is this project's own: it starts a service per session, and a
 * service that cannot start (missing, not executable, or gone before it was
 * ready) refuses the session's start as if the source were unusable. It
 * also describes sources ({@link #probe(String)}), gives their subtitles as
 * WebVTT ({@link #subtitles(String, int)}, {@link #subtitleFiles(String)}),
 * and takes the sound track and the subtitles to burn in of the sessions to
 * come ({@link #chooseAudioTrack(int)}, {@link #burnSubtitles(int)}).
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

    /**
     * A subtitle track as WebVTT, converted in a confined service process
     * as a probe is (so the same kept processes and bounds): the cues' times
     * as the source has them (from its first timestamp, in milliseconds),
     * their text in lines, styling dropped (ASS override tags such as
     * {@code {\i1}} removed, WebVTT's {@code &}, {@code <} and {@code >}
     * escaped). Text tracks only: SubRip, ASS/SSA, mov_text and WebVTT,
     * inside the source or in a file of their own.
     *
     * @param path the source's path, or a file of subtitles' ({@link SubtitleFile#path()}, whose one track is 0)
     * @param track the subtitle track, an index into {@link MediaInfo#subtitleTracks()} (0 first)
     * @return the WebVTT text, starting "WEBVTT"; null when there is no such track, it is subtitles of pictures
     *         ({@link MediaInfo.Stream#isPictureSubtitle()}), the file cannot be read or holds more than 8 MiB of
     *         text, or the transcoder client (the device's own) does not convert
     */
    public static String subtitles(String path, int track) {
        if (path == null || path.isEmpty() || track < 0) return null;
        try {
            Class.forName(Transcoder.class.getName());
            byte[] text = subtitles0(path.getBytes(Charset.forName("UTF-8")), track);
            return text != null ? new String(text, Charset.forName("UTF-8")) : null;
        } catch (ClassNotFoundException e) {
            return null;
        } catch (UnsatisfiedLinkError e) {
            return null;
        }
    }

    /**
     * The files of subtitles beside a source that bear its base name
     * ({@code film.srt}, {@code film.en.srt}, {@code film.fr.ass},
     * {@code film.vtt} for {@code film.mkv}), by their names alone; each
     * one's text is {@link #subtitles(String, int)} of its path and track 0.
     *
     * @param path the source's path
     * @return the files, sorted by name; unmodifiable, empty when there are none
     */
    public static List<SubtitleFile> subtitleFiles(String path) {
        if (path == null || path.isEmpty()) return Collections.<SubtitleFile>emptyList();
        return Collections.unmodifiableList(SubtitleFile.beside(path));
    }

    /**
     * Chooses the sound track of the sessions created from now on in this
     * process (their transcoder services read it when they start,
     * as OKU_TRANSCODER_AUDIO_TRACK). A session whose source has no such
     * track is refused at {@code start} (TC_ERROR, logged with the number of
     * tracks the source has). A seek keeps the track.
     *
     * @param track an index into {@link MediaInfo#audioTracks()} (0 first), or -1 for the default: the track
     *              the container flags default, else the first
     * @return false when the transcoder client (the device's own, which chooses for itself) does not take it
     * @throws IllegalArgumentException for a track below -1
     */
    public static boolean chooseAudioTrack(int track) {
        return setSetting(AUDIO_TRACK_SETTING, track);
    }

    /**
     * Has the sessions created from now on in this process draw a subtitle
     * track into their picture (burnt in), at each picture's time, from the
     * start and after a seek: text tracks with their styling, at the
     * output's size; subtitles of pictures laid over, fitted to it. Read as
     * OKU_TRANSCODER_BURN_SUBTITLES when their services start. A source
     * without that track (or without a picture) is refused at {@code start}.
     *
     * @param track an index into {@link MediaInfo#subtitleTracks()} (0 first), or -1 for none
     * @return false when the transcoder client (the device's own) does not take it
     * @throws IllegalArgumentException for a track below -1
     */
    public static boolean burnSubtitles(int track) {
        return setSetting(BURN_SUBTITLES_SETTING, track);
    }

    private static final String AUDIO_TRACK_SETTING = "OKU_TRANSCODER_AUDIO_TRACK";
    private static final String BURN_SUBTITLES_SETTING = "OKU_TRANSCODER_BURN_SUBTITLES";

    private static boolean setSetting(String name, int track) {
        if (track < -1) throw new IllegalArgumentException("track " + track + " (-1, or 0 and up)");
        try {
            Class.forName(Transcoder.class.getName());
            return setServiceSetting0(name, track >= 0 ? Integer.toString(track) : null);
        } catch (ClassNotFoundException e) {
            return false;
        } catch (UnsatisfiedLinkError e) {
            return false;
        }
    }

    private static native String startFailure0();

    private static native boolean setServiceSetting0(String name, String value);

    private static native byte[] subtitles0(byte[] path, int track);

    private static native void prepare0();

    private static native void releaseProbes0();

    private static native MediaInfo probe0(byte[] path);
}
