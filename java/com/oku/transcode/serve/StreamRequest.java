package com.oku.transcode.serve;

import com.oku.transcode.Transcoder;

import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The parameters of {@code GET /stream.ts}, checked: {@code src} (a path
 * relative to the root), {@code size} (one of the library's frame sizes),
 * {@code bitrate} (bit/s, within the library's range) and {@code t} (a seek,
 * seconds), {@code audio} (a sound track's number) and {@code burn} (a
 * subtitle track's number, drawn into the picture). Absent values are null
 * (-1 for the numbers); the server decides what they mean.
 */
public record StreamRequest(String src, int width, int height, int bitrate, int seekMillis, int audio, int burn) {
    public StreamRequest(String src, int width, int height, int bitrate, int seekMillis) {
        this(src, width, height, bitrate, seekMillis, -1, -1);
    }

    public static final List<String> SIZES = List.of("1280x720", "854x480", "800x480", "720x480", "640x480", "424x240", "320x240");
    /** The size when the source's shape is not known. */
    static final int DEFAULT_WIDTH = 640;
    static final int DEFAULT_HEIGHT = 480;
    public static final int DEFAULT_BITRATE = 2_000_000;
    /** The longest seek: what fits the library's int of milliseconds. */
    public static final long MAX_SEEK_MILLIS = Integer.MAX_VALUE;

    /**
     * The default size for a source of that display aspect (width over
     * height, as shown: after any rotation): of the sizes at the default
     * height, the one nearest that shape (16:9 gives 854x480, 5:3 800x480,
     * 4:3 640x480); {@link #DEFAULT_WIDTH}x{@link #DEFAULT_HEIGHT} when the
     * aspect is not known.
     *
     * @return {width, height}
     */
    public static int[] defaultSize(double aspect) {
        int[] best = {DEFAULT_WIDTH, DEFAULT_HEIGHT};
        if (!(aspect > 0) || Double.isInfinite(aspect)) return best;
        double nearest = Double.MAX_VALUE;
        for (String size : SIZES) {
            String[] wh = size.split("x");
            int w = Integer.parseInt(wh[0]);
            int h = Integer.parseInt(wh[1]);
            if (h != DEFAULT_HEIGHT) continue;
            double off = Math.abs((double) w / h - aspect);
            if (off < nearest) {
                nearest = off;
                best = new int[] {w, h};
            }
        }
        return best;
    }

    /** The shape a player shows of the source's picture (its rotation applied); NaN when not known. */
    public static double shownAspect(com.oku.transcode.MediaInfo info) {
        com.oku.transcode.MediaInfo.Stream video = info != null ? info.video() : null;
        if (video == null) return Double.NaN;
        double aspect = video.displayAspect();
        return video.rotation() % 180 == 90 ? 1 / aspect : aspect;
    }

    public boolean hasSize() {
        return width > 0;
    }

    public boolean hasBitrate() {
        return bitrate > 0;
    }

    public boolean hasSeek() {
        return seekMillis >= 0;
    }

    public int bitrateOr() {
        return hasBitrate() ? bitrate : DEFAULT_BITRATE;
    }

    /** The same request with a seek to {@code msec} (a seek asked by a header rather than {@code t}). */
    public StreamRequest withSeek(int msec) {
        return new StreamRequest(src, width, height, bitrate, msec, audio, burn);
    }

    public static StreamRequest parse(String rawQuery) throws Refusal {
        Map<String, String> q = query(rawQuery);
        String src = null;
        int width = -1;
        int height = -1;
        int bitrate = -1;
        int seek = -1;
        int audio = -1;
        int burn = -1;
        for (Map.Entry<String, String> e : q.entrySet()) {
            String v = e.getValue();
            switch (e.getKey()) {
                case "src" -> src = v;
                case "size" -> {
                    checkSize(v, Source.quote(v));
                    String[] wh = v.split("x");
                    width = Integer.parseInt(wh[0]);
                    height = Integer.parseInt(wh[1]);
                }
                case "bitrate" -> {
                    if (!v.matches("[0-9]{1,9}")) throw new Refusal(400, "bitrate " + Source.quote(v) + " is not a whole number of bit/s");
                    bitrate = Integer.parseInt(v);
                    checkBitrate(bitrate);
                }
                case "t" -> seek = seconds(v);
                case "audio" -> audio = track("audio", v);
                case "burn" -> burn = track("burn", v);
                default -> throw new Refusal(400, "unknown parameter " + Source.quote(e.getKey())
                        + "; /stream.ts takes src, size, bitrate, t, audio and burn");
            }
        }
        if ((audio >= 0 || burn >= 0) && src == null) throw new Refusal(400, "audio and burn name a track of src: give src too");
        return new StreamRequest(src, width, height, bitrate, seek, audio, burn);
    }

    /** A track's number, as the program's --list-tracks counts them. */
    public static int track(String name, String v) throws Refusal {
        if (!v.matches("[0-9]{1,3}")) throw new Refusal(400, name + " " + Source.quote(v) + " is not a track number (0 to 999)");
        return Integer.parseInt(v);
    }

    /** @param shown how the refusal names the size */
    public static void checkSize(String size, String shown) throws Refusal {
        if (!SIZES.contains(size)) throw new Refusal(400, "size " + shown + " is not one of " + String.join(", ", SIZES));
    }

    public static void checkBitrate(int bitrate) throws Refusal {
        if (bitrate < Transcoder.MIN_BITRATE || bitrate > Transcoder.MAX_BITRATE) {
            throw new Refusal(400, "bitrate " + bitrate + " lies outside " + Transcoder.MIN_BITRATE + ".."
                    + Transcoder.MAX_BITRATE + " bit/s");
        }
    }

    /** Seconds, whole or with up to three decimals, as milliseconds. */
    static int seconds(String v) throws Refusal {
        if (!v.matches("[0-9]{1,10}(\\.[0-9]{1,3})?")) {
            throw new Refusal(400, "t " + Source.quote(v) + " is not a number of seconds, e.g. 12 or 12.5");
        }
        int dot = v.indexOf('.');
        long whole = Long.parseLong(dot < 0 ? v : v.substring(0, dot));
        String frac = dot < 0 ? "" : v.substring(dot + 1);
        long millis = whole * 1000 + (frac.isEmpty() ? 0 : Long.parseLong((frac + "00").substring(0, 3)));
        if (millis > MAX_SEEK_MILLIS) throw new Refusal(400, "t " + v + " is beyond the longest seek, "
                + MAX_SEEK_MILLIS / 1000 + " s");
        return (int) millis;
    }

    /** The query's pairs, decoded; a name given twice, or a bad escape, is refused. */
    public static Map<String, String> query(String raw) throws Refusal {
        Map<String, String> out = new LinkedHashMap<>();
        if (raw == null || raw.isEmpty()) return out;
        for (String pair : raw.split("&", -1)) {
            if (pair.isEmpty()) continue;
            int eq = pair.indexOf('=');
            String name = decode(eq < 0 ? pair : pair.substring(0, eq));
            String value = eq < 0 ? "" : decode(pair.substring(eq + 1));
            if (out.put(name, value) != null) throw new Refusal(400, "parameter " + Source.quote(name) + " is given twice");
        }
        return out;
    }

    private static String decode(String s) throws Refusal {
        try {
            return URLDecoder.decode(s, StandardCharsets.UTF_8);
        } catch (IllegalArgumentException e) {
            throw new Refusal(400, "the query holds a bad %-escape");
        }
    }
}
