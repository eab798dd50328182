package com.oku.transcode.serve;

import com.oku.transcode.MediaInfo;
import com.oku.transcode.SubtitleFile;
import com.oku.transcode.TranscoderService;

import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * The tracks of a source as the server offers them: its sound tracks, the
 * subtitles it can give as text (the source's text tracks, then the files
 * beside it, numbered on after the source's subtitle tracks as the program's
 * --list-tracks numbers them) and those it can only draw into the picture.
 */
public final class Tracks {
    private Tracks() {}

    /** Three-letter language codes (as containers tag them) by their two-letter tag, the form HLS names. */
    private static final Map<String, String> SHORT = new HashMap<>();

    static {
        for (String two : Locale.getISOLanguages()) {
            try {
                SHORT.put(Locale.forLanguageTag(two).getISO3Language(), two);
            } catch (java.util.MissingResourceException e) {
                // A language without a three-letter code is written as it is.
            }
        }
        // The bibliographic codes that Matroska files often carry.
        String[] bibliographic = {"alb", "sq", "arm", "hy", "baq", "eu", "bur", "my", "chi", "zh", "cze", "cs", "dut", "nl",
                "fre", "fr", "geo", "ka", "ger", "de", "gre", "el", "ice", "is", "mac", "mk", "mao", "mi", "may", "ms",
                "per", "fa", "rum", "ro", "slo", "sk", "tib", "bo", "wel", "cy"};
        for (int i = 0; i < bibliographic.length; i += 2) SHORT.put(bibliographic[i], bibliographic[i + 1]);
    }

    /** A language tag as HLS and the browser take it ("eng" as "en"); null for none or "und". */
    public static String languageTag(String language) {
        if (language == null || language.isEmpty() || language.equals("und")) return null;
        String lower = language.toLowerCase(Locale.ROOT);
        return SHORT.getOrDefault(lower, lower);
    }

    /**
     * A subtitle track given as WebVTT: {@code number} as the page and the
     * playlist name it, {@code path} and {@code track} what the service
     * converts (a file beside the source has its track 0).
     */
    public record Text(int number, String language, String title, boolean isDefault, boolean forced, Path path, int track) {
        /** What a player shows in its menu: the title, else the language, else the number. */
        public String name() {
            if (title != null && !title.isEmpty()) return title;
            if (language != null && !language.isEmpty()) return language;
            return "Subtitles " + (number + 1);
        }
    }

    /**
     * The source with the tracks a request names, checked against the
     * probe (a source that cannot be probed is left to its worker to refuse).
     *
     * @throws Refusal 400 for a track the source does not have
     */
    public static Source chosen(Source source, StreamRequest r, MediaInfo info) throws Refusal {
        if (r.audio() < 0 && r.burn() < 0) return source;
        if (info != null) {
            check("audio", r.audio(), info.audioTracks().size(), "sound");
            check("burn", r.burn(), info.subtitleTracks().size(), "subtitle");
        }
        return source.withTracks(r.audio(), r.burn());
    }

    private static void check(String param, int n, int count, String kind) throws Refusal {
        if (n < count) return;
        throw new Refusal(400, param + " " + n + ": the source has " + count + " " + kind + " track" + (count == 1 ? "" : "s")
                + (count > 0 ? " (0.." + (count - 1) + ")" : ""));
    }

    /** The program's options that play a source's tracks. */
    public static List<String> flags(Source source) {
        List<String> out = new ArrayList<>();
        if (source.audio() >= 0) out.addAll(List.of("--audio-track", String.valueOf(source.audio())));
        if (source.burn() >= 0) out.addAll(List.of("--burn-subtitles", String.valueOf(source.burn())));
        return out;
    }

    /**
     * The subtitles of {@code source} given as text: its text tracks, then
     * the files beside it whose real path lies in the served folder (a link
     * that leads out gives nothing).
     *
     * @param root the served folder, a real path
     * @param work the folder the streams grow in, or null
     */
    public static List<Text> texts(Source source, MediaInfo info, Path root, Path work) {
        List<Text> out = new ArrayList<>();
        List<MediaInfo.Stream> subs = info != null ? info.subtitleTracks() : List.of();
        for (int i = 0; i < subs.size(); i++) {
            MediaInfo.Stream s = subs.get(i);
            if (s.isTextSubtitle()) out.add(new Text(i, s.language(), s.title(), s.isDefault(), s.isForced(), source.path(), i));
        }
        int n = subs.size();
        for (SubtitleFile f : TranscoderService.subtitleFiles(source.path().toString())) {
            Path real;
            try {
                real = Source.confined(root, work, "subtitles", root.relativize(Paths.get(f.path())).toString());
            } catch (Refusal | IllegalArgumentException e) {
                n++;
                continue;
            }
            out.add(new Text(n++, f.language(), null, false, false, real, 0));
        }
        return out;
    }

    /** What a sound track is, for a menu: language, codec, channels and title as known. */
    public static String label(int n, MediaInfo.Stream s) {
        StringBuilder b = new StringBuilder(String.valueOf(n + 1));
        if (s.language() != null && !s.language().isEmpty()) b.append(", ").append(s.language());
        if (s.codec() != null && !s.codec().isEmpty()) b.append(", ").append(s.codec());
        if (s.channels() > 0) b.append(", ").append(s.channels() == 1 ? "mono" : s.channels() == 2 ? "stereo" : s.channels() + " ch");
        if (s.title() != null && !s.title().isEmpty()) b.append(", ").append(s.title());
        return b.toString();
    }

    /** What a subtitle track is, for a menu. */
    public static String label(int n, MediaInfo.Stream s, String kind) {
        StringBuilder b = new StringBuilder(String.valueOf(n + 1));
        if (s.language() != null && !s.language().isEmpty()) b.append(", ").append(s.language());
        if (s.title() != null && !s.title().isEmpty()) b.append(", ").append(s.title());
        b.append(" (").append(kind).append(s.isForced() ? ", forced" : "").append(")");
        return b.toString();
    }
}
