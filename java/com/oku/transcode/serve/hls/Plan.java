package com.oku.transcode.serve.hls;

import com.oku.transcode.serve.Refusal;

import java.util.Locale;

/**
 * The segments of a source: their number and lengths, from its duration and
 * the server's segment length, and the VOD playlist that lists them.
 */
record Plan(int durationMillis, int segmentMillis, int count) {
    /**
     * A tail shorter than a quarter of a segment joins the segment before
     * it: it may hold no picture of its own, and so no key frame to start at.
     *
     * @throws Refusal 422 when the duration is not known
     */
    static Plan of(double durationSeconds, int segmentMillis) throws Refusal {
        if (!(durationSeconds > 0) || durationSeconds * 1000 > Integer.MAX_VALUE) {
            throw new Refusal(422, "the source's duration cannot be read, so there is no playlist of it; "
                    + "/stream.ts plays it as one stream");
        }
        int d = (int) Math.round(durationSeconds * 1000);
        int full = d / segmentMillis;
        int tail = d - full * segmentMillis;
        int count = full == 0 || tail >= segmentMillis / 4 ? full + 1 : full;
        return new Plan(d, segmentMillis, Math.max(1, count));
    }

    int startMillis(int n) {
        return n * segmentMillis;
    }

    int lengthMillis(int n) {
        return n == count - 1 ? durationMillis - startMillis(n) : segmentMillis;
    }

    String playlist() {
        int longest = 0;
        for (int n = 0; n < count; n++) longest = Math.max(longest, lengthMillis(n));
        StringBuilder b = new StringBuilder();
        b.append("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n");
        b.append("#EXT-X-TARGETDURATION:").append((longest + 999) / 1000).append('\n');
        b.append("#EXT-X-MEDIA-SEQUENCE:0\n");
        for (int n = 0; n < count; n++) {
            b.append(String.format(Locale.ROOT, "#EXTINF:%.3f,\nseg%d.ts\n", lengthMillis(n) / 1000.0, n));
        }
        b.append("#EXT-X-ENDLIST\n");
        return b.toString();
    }
}
