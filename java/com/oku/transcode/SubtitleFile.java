package com.oku.transcode;

import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Locale;

/**
 * A file of subtitles beside a source, with the source's base name: for
 * {@code film.mkv}, {@code film.srt}, {@code film.en.srt},
 * {@code film.fr.ass} or {@code film.vtt}. Found by
 * {@link TranscoderService#subtitleFiles(String)}; its text, as WebVTT, by
 * {@link TranscoderService#subtitles(String, int)} of {@link #path()} and
 * track 0. An immutable value.
 */
public final class SubtitleFile {
    /** The extensions taken, in lower case: SubRip, ASS, SSA and WebVTT. */
    private static final List<String> EXTENSIONS = Collections.unmodifiableList(Arrays.asList("srt", "ass", "ssa", "vtt"));

    private final String path;
    private final String language;
    private final String format;

    SubtitleFile(String path, String language, String format) {
        this.path = path;
        this.language = language;
        this.format = format;
    }

    /** @return the file's path: the source's folder as given, and the file's name */
    public String path() {
        return path;
    }

    /**
     * The language its name gives between the source's base name and the
     * extension ({@code film.en.srt}: "en", {@code film.pt-BR.srt}: "pt-BR"):
     * two or three letters, with a region or not.
     *
     * @return that tag, or null when the name gives none ({@code film.srt}, {@code film.forced.srt})
     */
    public String language() {
        return language;
    }

    /** @return its format by its extension, in lower case: "srt", "ass", "ssa" or "vtt" */
    public String format() {
        return format;
    }

    /** @return the path, the language and the format, for logs */
    @Override
    public String toString() {
        return path + " (" + format + (language != null ? ", " + language : "") + ")";
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof SubtitleFile && ((SubtitleFile) o).path.equals(path);
    }

    @Override
    public int hashCode() {
        return path.hashCode();
    }

    /**
     * The files of subtitles beside a source, by name alone (nothing is read).
     *
     * @param source the source's path
     * @return the files, sorted by name; empty when there are none or the folder cannot be listed
     */
    static List<SubtitleFile> beside(String source) {
        File file = new File(source);
        File folder = file.getParentFile();
        String name = file.getName();
        int dot = name.lastIndexOf('.');
        String base = dot > 0 ? name.substring(0, dot) : name;
        String[] names = (folder != null ? folder : new File(".")).list();
        List<SubtitleFile> found = new ArrayList<SubtitleFile>();
        if (names == null || base.isEmpty()) return found;
        Arrays.sort(names);
        for (String candidate : names) {
            if (!candidate.startsWith(base + ".") || candidate.equals(name)) continue;
            int last = candidate.lastIndexOf('.');
            String format = candidate.substring(last + 1).toLowerCase(Locale.ROOT);
            if (!EXTENSIONS.contains(format)) continue;
            File path = folder != null ? new File(folder, candidate) : new File(candidate);
            if (!path.isFile()) continue;
            String middle = last > base.length() ? candidate.substring(base.length() + 1, last) : "";
            found.add(new SubtitleFile(path.getPath(), languageOf(middle), format));
        }
        return found;
    }

    /** The language tag among a name's middle parts ("en", "en.forced", "pt-BR"), or null. */
    static String languageOf(String middle) {
        for (String part : middle.split("\\.")) {
            if (part.matches("[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8})?") && !part.equalsIgnoreCase("sdh")) return part;
        }
        return null;
    }
}
