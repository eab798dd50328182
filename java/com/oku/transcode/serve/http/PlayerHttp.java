package com.oku.transcode.serve.http;

import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.StreamRequest;

import java.util.Locale;

/**
 * HTTP as media players speak it, for any response that hands on a
 * transport stream: byte ranges of a finished (whole) stream, and the DLNA
 * headers TVs send and expect (the transfer mode, the content features, and
 * a seek by time through {@code TimeSeekRange.dlna.org}).
 */
public final class PlayerHttp {
    static final String TIME_SEEK = "TimeSeekRange.dlna.org";

    // The DLNA.ORG_FLAGS bits we set (the first 8 of 32 hex digits).
    private static final int SN_INCREASING = 1 << 26;   // the stream's end still grows
    private static final int STREAMING = 1 << 24;       // streaming transfer mode
    private static final int BACKGROUND = 1 << 22;      // background transfer mode
    private static final int STALLING = 1 << 21;        // the connection may stall while data is made
    private static final int DLNA_V15 = 1 << 20;

    private PlayerHttp() {}

    /**
     * The byte range a {@code Range} header asks of a whole stream of
     * {@code length} bytes: {first, last} (inclusive), or null for the whole
     * stream (no header, one that is not a single byte range, or one that is
     * not well formed: such a header is ignored, as HTTP says).
     *
     * @throws Refusal 416, with {@code Content-Range: bytes *}{@code /LENGTH}, when the range lies past the end
     */
    public static long[] range(String header, long length) throws Refusal {
        if (header == null) return null;
        String h = header.trim();
        if (!h.regionMatches(true, 0, "bytes=", 0, 6)) return null;
        String spec = h.substring(6).trim();
        // Several ranges would need a multipart body; the whole stream is a valid answer.
        if (spec.indexOf(',') >= 0) return null;
        int dash = spec.indexOf('-');
        if (dash < 0) return null;
        String a = spec.substring(0, dash).trim();
        String b = spec.substring(dash + 1).trim();
        if (!a.matches("[0-9]{0,18}") || !b.matches("[0-9]{0,18}") || (a.isEmpty() && b.isEmpty())) return null;
        long first;
        long last;
        if (a.isEmpty()) {
            long suffix = Long.parseLong(b);
            if (suffix == 0 || length == 0) throw unsatisfiable(header, length);
            first = Math.max(0, length - suffix);
            last = length - 1;
        } else {
            first = Long.parseLong(a);
            last = b.isEmpty() ? Long.MAX_VALUE : Long.parseLong(b);
            if (last < first) return null;
            if (first >= length) throw unsatisfiable(header, length);
            last = Math.min(last, length - 1);
        }
        return new long[] {first, last};
    }

    private static Refusal unsatisfiable(String header, long length) {
        return new Refusal(416, "Range " + Source.quote(header) + " lies outside the stream's " + length + " bytes")
                .withHeader("Content-Range", "bytes */" + length);
    }

    /**
     * The start of a {@code TimeSeekRange.dlna.org: npt=START-[END]} header,
     * in milliseconds. START is seconds ({@code 12}, {@code 12.5}) or
     * {@code h:mm:ss[.sss]}; an END is taken but not kept to: the stream runs
     * on to the source's end, and the answer says so.
     *
     * @throws Refusal 400 for anything else
     */
    static int nptStart(String header) throws Refusal {
        String h = header.trim();
        if (!h.startsWith("npt=")) throw badTimeSeek(header, "it does not start with npt=");
        String spec = h.substring(4);
        int dash = spec.indexOf('-');
        if (dash < 0) throw badTimeSeek(header, "it has no '-' after the start");
        String start = spec.substring(0, dash).trim();
        String end = spec.substring(dash + 1).trim();
        if (start.isEmpty()) throw badTimeSeek(header, "it has no start");
        int ms = nptTime(start);
        if (ms < 0) throw badTimeSeek(header, "the start is not seconds or h:mm:ss.sss");
        if (!end.isEmpty()) {
            int endMs = nptTime(end);
            if (endMs < 0) throw badTimeSeek(header, "the end is not seconds or h:mm:ss.sss");
            if (endMs < ms) throw badTimeSeek(header, "the end lies before the start");
        }
        return ms;
    }

    private static Refusal badTimeSeek(String header, String why) {
        return new Refusal(400, TIME_SEEK + " " + Source.quote(header) + " is not npt=START- (" + why + ")");
    }

    /** An npt time as milliseconds, or -1 when it is not one (or past the longest seek). */
    static int nptTime(String t) {
        java.util.regex.Matcher m = java.util.regex.Pattern
                .compile("(?:([0-9]{1,5}):([0-5][0-9]):([0-5][0-9])|([0-9]{1,10}))(?:\\.([0-9]{1,3}))?").matcher(t);
        if (!m.matches()) return -1;
        long seconds = m.group(4) != null ? Long.parseLong(m.group(4))
                : Long.parseLong(m.group(1)) * 3600 + Long.parseLong(m.group(2)) * 60 + Long.parseLong(m.group(3));
        String frac = m.group(5) == null ? "" : m.group(5);
        long ms = seconds * 1000 + (frac.isEmpty() ? 0 : Long.parseLong((frac + "00").substring(0, 3)));
        return ms > StreamRequest.MAX_SEEK_MILLIS ? -1 : (int) ms;
    }

    /** The answer to a time seek from {@code startMillis}: {@code npt=START-END/DURATION}, {@code *} where unknown. */
    static String nptAnswer(int startMillis, double durationSeconds) {
        String d = durationSeconds > 0 ? seconds(durationSeconds) : "*";
        return "npt=" + seconds(startMillis / 1000.0) + "-" + d + "/" + d;
    }

    static String seconds(double s) {
        return String.format(Locale.ROOT, "%.3f", s);
    }

    /**
     * The DLNA profile of our output: H.264 with AAC in 188-byte-packet MPEG-TS
     * (the "_ISO" forms), SD up to 720x576, HD above.
     */
    static String profile(int width, int height) {
        return width <= 720 && height <= 576 ? "AVC_TS_MP_SD_AAC_MULT5_ISO" : "AVC_TS_MP_HD_AAC_MULT5_ISO";
    }

    /**
     * The DLNA headers of a stream response. A running stream can be sought
     * by time only (OP=10) and grows (SN increasing); a finished one by time
     * and by byte (OP=11). CI=1: the content is converted, not the original.
     */
    public static void dlna(Exchange x, boolean finished, int width, int height) {
        int flags = STREAMING | BACKGROUND | STALLING | DLNA_V15 | (finished ? 0 : SN_INCREASING);
        x.setHeader("transferMode.dlna.org", "Streaming");
        x.setHeader("contentFeatures.dlna.org", "DLNA.ORG_PN=" + profile(width, height) + ";DLNA.ORG_OP=" + (finished ? "11" : "10")
                + ";DLNA.ORG_CI=1;DLNA.ORG_FLAGS=" + String.format(Locale.ROOT, "%08x", flags) + "000000000000000000000000");
    }
}
