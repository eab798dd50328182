package com.oku.transcode.serve.hls;

import com.oku.transcode.TranscoderService;
import com.oku.transcode.serve.Tracks;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Optional;

/**
 * Subtitles as HLS renditions: the master playlist that offers a viewer's
 * stream with its subtitles (one {@code EXT-X-MEDIA} of group
 * {@link #GROUP} per text track), each rendition's playlist (one segment:
 * the whole WebVTT) and the WebVTT itself, converted by the service and
 * remembered per file and track.
 *
 * <p>The cues are timed from the source's first timestamp, and the stream's
 * timestamps are those plus the muxer's {@link #MUXER_OFFSET_90K}: the
 * {@code X-TIMESTAMP-MAP} says so to the player.
 */
public final class SubtitleRenditions {
    /** The subtitle group every rendition belongs to. */
    public static final String GROUP = "subs";
    /** Where the muxer puts the source's first timestamp, in 90 kHz ticks (0.5 s). */
    static final long MUXER_OFFSET_90K = 45_000;
    /** What the sound adds to the picture's bitrate, roughly, for the variant's BANDWIDTH (bit/s). */
    static final int SOUND_BITS = 160_000;
    /** The conversions remembered, and the characters they may hold together (a film's subtitles: ~100 KB). */
    static final int MAX_REMEMBERED = 64;
    static final long MAX_CHARS = 16L << 20;

    /** The rendition's media playlist's name for text track {@code n}. */
    public static String playlistName(int n) {
        return "subs-" + n + ".m3u8";
    }

    /** The WebVTT's name for text track {@code n}. */
    public static String textName(int n) {
        return "subs-" + n + ".vtt";
    }

    /**
     * The master playlist: the stream ({@code index.m3u8} beside it) at its
     * size and bitrate, with the subtitles as renditions. None is on by
     * default unless the source flags it default or forced; of those, the
     * first is the group's default (a group has at most one).
     */
    public static String master(List<Tracks.Text> texts, int width, int height, int bitrate) {
        StringBuilder b = new StringBuilder("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n");
        boolean defaultGiven = false;
        for (Tracks.Text t : texts) {
            boolean on = !defaultGiven && (t.isDefault() || t.forced());
            defaultGiven |= on;
            String language = Tracks.languageTag(t.language());
            b.append("#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"").append(GROUP).append("\",NAME=\"").append(quoted(t.name()))
                    .append('"');
            if (language != null) b.append(",LANGUAGE=\"").append(quoted(language)).append('"');
            b.append(",DEFAULT=").append(on ? "YES" : "NO").append(",AUTOSELECT=").append(on || t.forced() ? "YES" : "NO")
                    .append(",FORCED=").append(t.forced() ? "YES" : "NO").append(",URI=\"").append(playlistName(t.number()))
                    .append("\"\n");
        }
        b.append("#EXT-X-STREAM-INF:BANDWIDTH=").append(bitrate + SOUND_BITS).append(",RESOLUTION=").append(width).append('x')
                .append(height);
        if (!texts.isEmpty()) b.append(",SUBTITLES=\"").append(GROUP).append('"');
        b.append("\nindex.m3u8\n");
        return b.toString();
    }

    /** A quoted attribute's value: HLS allows no double quote, line feed or carriage return in one. */
    private static String quoted(String s) {
        return s.replace('"', '\'').replace('\n', ' ').replace('\r', ' ');
    }

    /** A rendition's playlist: the whole WebVTT as its one segment, as long as the source. */
    public static String playlist(int n, int durationMillis) {
        return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:" + (durationMillis + 999) / 1000
                + "\n#EXT-X-MEDIA-SEQUENCE:0\n" + String.format(Locale.ROOT, "#EXTINF:%.3f,\n", durationMillis / 1000.0)
                + textName(n) + "\n#EXT-X-ENDLIST\n";
    }

    /** The WebVTT with the timestamp map in its header, after the first line. */
    static String mapped(String vtt) {
        int eol = vtt.indexOf('\n');
        String first = eol < 0 ? vtt : vtt.substring(0, eol);
        String rest = eol < 0 ? "\n" : vtt.substring(eol);
        return first + "\nX-TIMESTAMP-MAP=MPEGTS:" + MUXER_OFFSET_90K + ",LOCAL:00:00:00.000" + rest;
    }

    record Key(String path, Object fileKey, long size, long modified, int track) {}

    // Guarded by itself; in access order, for letting the least recent go.
    private final Map<Key, Optional<String>> remembered = new LinkedHashMap<>(16, 0.75f, true);
    private long chars;  // guarded by remembered

    /**
     * The WebVTT of text track {@code t}, with its timestamp map; null when
     * the service cannot give it. A file unchanged since (inode, size,
     * modification time) is converted once while remembered.
     */
    public String text(Tracks.Text t) {
        Key key = key(t);
        if (key != null) {
            synchronized (remembered) {
                Optional<String> known = remembered.get(key);
                if (known != null) return known.orElse(null);
            }
        }
        // Converted without the lock: a long file holds up only its own askers.
        String vtt = TranscoderService.subtitles(t.path().toString(), t.track());
        String out = vtt == null ? null : mapped(vtt);
        if (key != null) remember(key, out);
        return out;
    }

    void remember(Key key, String vtt) {
        synchronized (remembered) {
            Optional<String> old = remembered.put(key, Optional.ofNullable(vtt));
            if (old != null) chars -= old.map(String::length).orElse(0);
            chars += vtt == null ? 0 : vtt.length();
            var it = remembered.values().iterator();
            while ((remembered.size() > MAX_REMEMBERED || chars > MAX_CHARS) && it.hasNext()) {
                chars -= it.next().map(String::length).orElse(0);
                it.remove();
            }
        }
    }

    private static Key key(Tracks.Text t) {
        try {
            BasicFileAttributes a = Files.readAttributes(t.path(), BasicFileAttributes.class);
            Object fileKey = a.fileKey() != null ? a.fileKey() : t.path();
            return new Key(t.path().toString(), fileKey, a.size(), a.lastModifiedTime().toMillis(), t.track());
        } catch (IOException e) {
            return null;
        }
    }

    /** How many conversions are remembered (tests). */
    int size() {
        synchronized (remembered) {
            return remembered.size();
        }
    }

    /** The characters remembered (tests). */
    long chars() {
        synchronized (remembered) {
            return chars;
        }
    }
}
