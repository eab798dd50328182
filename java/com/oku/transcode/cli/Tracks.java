package com.oku.transcode.cli;

import com.oku.transcode.MediaInfo;
import com.oku.transcode.SubtitleFile;
import com.oku.transcode.TranscoderService;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.Locale;

/**
 * The program's track options: --list-tracks, the checks of --audio-track
 * and --burn-subtitles against the source's probe, and --subtitles-out. The
 * numbers are the library's: sound and subtitle tracks counted by kind, 0
 * first; for --subtitle-track the files beside the source follow the
 * source's own subtitle tracks.
 */
final class Tracks {
    /** Go on to the transcoding. */
    static final int GO_ON = -1;

    private Tracks() {}

    /**
     * Lists, checks or writes what the options ask of the source's tracks.
     *
     * @param write whether --subtitles-out writes its file here (not in the second process of a relaunch)
     * @return an exit status, or GO_ON
     */
    static int run(Arguments.Options o, boolean write, PrintStream out, PrintStream err) {
        if (!o.tracksOnly() && o.audioTrack < 0 && o.burnSubtitles < 0) return GO_ON;
        MediaInfo info = new File(o.source).isFile() ? TranscoderService.probe(o.source) : null;
        List<SubtitleFile> beside = TranscoderService.subtitleFiles(o.source);
        if (o.listTracks) {
            if (info == null) {
                err.println("transcode: " + ProgressView.printable(o.source) + " cannot be probed (missing, not media, "
                        + "or a FIFO), so its tracks are not known");
                return TranscodeCli.EXIT_STREAM_FAILED;
            }
            list(info, beside, out);
            return TranscodeCli.EXIT_OK;
        }
        // Where the probe cannot tell, the library refuses a track that is not there when it starts.
        if (info != null) {
            String wrong = outOfRange("--audio-track", o.audioTrack, info.audioTracks().size(), "sound");
            if (wrong == null) wrong = outOfRange("--burn-subtitles", o.burnSubtitles, info.subtitleTracks().size(), "subtitle");
            if (wrong != null) return usage(err, wrong);
        }
        if (o.subtitlesOut == null) return GO_ON;
        int inSource = info != null ? info.subtitleTracks().size() : 0;
        String path;
        int track;
        String what;
        if (o.subtitleTrack < inSource) {
            MediaInfo.Stream s = info.subtitleTracks().get(o.subtitleTrack);
            if (s.isPictureSubtitle()) {
                return usage(err, "--subtitle-track " + o.subtitleTrack + " is subtitles of pictures (" + s.codec()
                        + "), which WebVTT cannot carry; --burn-subtitles " + o.subtitleTrack + " draws them into the picture");
            }
            path = o.source;
            track = o.subtitleTrack;
            what = "subtitle track " + track + " of " + o.source;
        } else if (o.subtitleTrack < inSource + beside.size()) {
            path = beside.get(o.subtitleTrack - inSource).path();
            track = 0;
            what = path;
        } else {
            return usage(err, "--subtitle-track " + o.subtitleTrack + ": " + ProgressView.printable(o.source) + " has "
                    + inSource + " subtitle track(s) and " + beside.size() + " subtitle file(s) beside it"
                    + (info == null ? " (it could not be probed)" : "") + "; --list-tracks numbers them");
        }
        if (!write) return o.destination == null ? TranscodeCli.EXIT_OK : GO_ON;
        if (!o.overwrite && new File(o.subtitlesOut).isFile()) {
            err.println("transcode: " + ProgressView.printable(o.subtitlesOut) + " exists already; -y (--overwrite) writes over it");
            return TranscodeCli.EXIT_STREAM_FAILED;
        }
        String vtt = TranscoderService.subtitles(path, track);
        if (vtt == null) {
            err.println("transcode: " + ProgressView.printable(what) + " could not be converted to WebVTT (the "
                    + "library's log says why)");
            return TranscodeCli.EXIT_REFUSED;
        }
        try (OutputStream file = new FileOutputStream(o.subtitlesOut)) {
            file.write(vtt.getBytes(StandardCharsets.UTF_8));
        } catch (IOException e) {
            err.println("transcode: cannot write " + ProgressView.printable(o.subtitlesOut) + ": " + e.getMessage());
            return TranscodeCli.EXIT_IO;
        }
        if (!o.quiet) err.println("transcode: " + ProgressView.printable(what) + " written as WebVTT to "
                + ProgressView.printable(o.subtitlesOut));
        return o.destination == null ? TranscodeCli.EXIT_OK : GO_ON;
    }

    private static String outOfRange(String option, int track, int count, String kind) {
        if (track < count) return null;
        return option + " " + track + ": the source has " + (count == 0 ? "no " + kind + " track"
                : count + " " + kind + " track" + (count == 1 ? " (0)" : "s (0.." + (count - 1) + ")"))
                + "; --list-tracks numbers them";
    }

    private static int usage(PrintStream err, String message) {
        err.println("transcode: " + ProgressView.printable(message));
        err.println(TranscodeCli.USAGE_LINE);
        return TranscodeCli.EXIT_USAGE;
    }

    static void list(MediaInfo info, List<SubtitleFile> beside, PrintStream out) {
        List<MediaInfo.Stream> audio = info.audioTracks();
        int chosen = info.defaultAudioTrack();
        out.println("sound tracks (--audio-track):");
        if (audio.isEmpty()) out.println("  none");
        for (int i = 0; i < audio.size(); i++) {
            MediaInfo.Stream s = audio.get(i);
            out.println(String.format(Locale.ROOT, "  %d  %s%s", i, describe(s, s.channels() + " ch " + s.sampleRate() + " Hz"),
                    i == chosen ? "  (played when none is chosen)" : ""));
        }
        List<MediaInfo.Stream> subtitles = info.subtitleTracks();
        out.println("subtitle tracks (--burn-subtitles, --subtitle-track):");
        if (subtitles.isEmpty()) out.println("  none");
        for (int i = 0; i < subtitles.size(); i++) {
            MediaInfo.Stream s = subtitles.get(i);
            out.println(String.format(Locale.ROOT, "  %d  %s", i,
                    describe(s, s.isTextSubtitle() ? "text" : s.isPictureSubtitle() ? "pictures" : "not known")));
        }
        out.println("subtitle files beside it (--subtitle-track):");
        if (beside.isEmpty()) out.println("  none");
        for (int i = 0; i < beside.size(); i++) {
            SubtitleFile f = beside.get(i);
            out.println(String.format(Locale.ROOT, "  %d  %s %s%s", subtitles.size() + i, f.format(),
                    ProgressView.printable(f.path()), f.language() != null ? " [" + f.language() + "]" : ""));
        }
    }

    private static String describe(MediaInfo.Stream s, String detail) {
        StringBuilder b = new StringBuilder(s.codec().isEmpty() ? "?" : s.codec()).append(' ').append(detail);
        if (s.language() != null) b.append(" [").append(s.language()).append(']');
        if (s.title() != null) b.append(" \"").append(ProgressView.printable(s.title())).append('"');
        if (s.isDefault()) b.append(" default");
        if (s.isForced()) b.append(" forced");
        return b.toString();
    }
}
