package com.oku.transcode.serve.hls;

import static com.oku.transcode.serve.hls.HlsFixtures.*;

import com.oku.transcode.Check;
import com.oku.transcode.MarkerFill;
import com.oku.transcode.Transcoder;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.streams.StreamFeed;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;

/**
 * HLS from a growing stream: the key frames found in transport stream bytes
 * as they land, the segments cut at them, the playlist, and the routes as a
 * player drives them, over streams made by hand (the edge cases) and, with
 * the argument {@code engine}, over the engine's own output.
 */
public final class HlsTest {
    // ---- The checks ----

    static void indexing(Check c) throws Refusal, IOException {
        byte[] s = stream(0, 10_000, 2000);
        TsIndex whole = index(s, s.length);
        c.equal(5, whole.keys().size(), "key frames of a 10 s stream with 2 s boundaries");
        c.equal(VIDEO_PID, whole.videoPid(), "the video PID from the PMT");
        List<Long> ms = new ArrayList<>();
        for (TsIndex.KeyFrame k : whole.keys()) ms.add(whole.ptsMillisSinceFirst(k.pts()));
        c.equal(List.of(0L, 2000L, 4000L, 6000L, 8000L), ms, "their times after the first picture");
        c.equal(0L, whole.keys().get(0).cut(), "the first cut is the file's start");
        boolean atTables = true;
        for (TsIndex.KeyFrame k : whole.keys().subList(1, 5)) {
            atTables &= pid(s, (int) k.cut()) == 0 && pid(s, (int) k.cut() + PACKET) == PMT_PID
                    && k.packet() == k.cut() + 2 * PACKET && k.tables();
        }
        c.that(atTables, "later cuts at the PAT and PMT before the key frame's packet");
        c.equal(9960L, whole.videoMillis(), "the video has come 9.96 s");
        // However the bytes come, the same key frames; a key frame's first packet may end a feed.
        for (int chunk : new int[] {1, 7, 187, 188, 189, 1000, Transcoder.BLOCK_BYTES}) {
            c.equal(whole.keys(), index(s, chunk).keys(), "fed " + chunk + " bytes at a time");
        }
        Ts small = new Ts();
        small.pat();
        small.pmt();
        small.picture(pts(0), true, 20, 9, 7, 8, 5);
        small.audio(pts(0));
        small.picture(pts(2000), true, 20, 9, 7, 8, 5);
        c.equal(2, index(small.bytes(), small.bytes().length).keys().size(),
                "a key frame whose first (and only) packet is the last one fed is found");
        int keyAt = (int) whole.keys().get(1).packet();
        TsIndex split = index(Arrays.copyOf(s, keyAt + 100), keyAt + 100);
        c.equal(1, split.keys().size(), "one whose first packet is cut short waits for the rest");
        split.feed(s, keyAt + 100, s.length - keyAt - 100);
        c.equal(whole.keys(), split.keys(), "and is found with it");

        // Which pictures are key frames: flagged random access, and an IDR after an SPS and a PPS.
        Object[][] pictures = {
            {true, 400, new int[] {9, 7, 8, 6, 5}, true, "an IDR after SPS, PPS and SEI"},
            {true, 900, new int[] {9, 7, 8, 6, 5}, true, "an IDR whose NAL starts packets after the PES"},
            {true, 100, new int[] {7, 8, 5}, true, "without an access unit delimiter"},
            {true, 100, new int[] {9, 5}, false, "an IDR without SPS and PPS"},
            {true, 100, new int[] {9, 7, 5}, false, "an IDR without a PPS"},
            {true, 100, new int[] {9, 7, 8, 1}, false, "a flagged picture that is no IDR"},
            {false, 100, new int[] {9, 7, 8, 5}, false, "an IDR not flagged random access"},
        };
        for (Object[] p : pictures) {
            Ts ts = new Ts();
            ts.pat();
            ts.pmt();
            ts.picture(pts(0), true, 100, 9, 7, 8, 5);
            ts.audio(pts(0));
            ts.picture(pts(40), (Boolean) p[0], (Integer) p[1], (int[]) p[2]);
            ts.picture(pts(80), false, 100, 9, 1);
            c.equal((Boolean) p[3] ? 2 : 1, index(ts.bytes(), 188).keys().size(), (String) p[4]);
        }
        // A key frame with no tables right before it is cut at its own packet, and needs them put first.
        Ts bare = new Ts();
        for (int i = 0; i < 3; i++) {
            bare.pat();
            bare.pmt();
        }
        bare.picture(pts(0), true, 100, 9, 7, 8, 5);
        bare.audio(pts(0));
        long at = bare.size();
        bare.picture(pts(2000), true, 100, 9, 7, 8, 5);
        bare.audio(pts(2000));
        bare.pat();
        bare.pmt();
        bare.picture(pts(2040), false, 100, 9, 1);
        TsIndex bareIndex = index(bare.bytes(), 188);
        TsIndex.KeyFrame k = bareIndex.keys().get(1);
        c.that(k.cut() == at && k.packet() == at && !k.tables(), "a key frame after sound: cut at its packet, without tables");
        Feed bareFeed = new Feed("bare", 3.0);
        bareFeed.generation(0);
        bareFeed.append(bare.bytes());
        bareFeed.end("done", Transcoder.MARKER_STATUS_OK);
        Cut bareCut = Cut.of(bareIndex, bareFeed.snapshot(), Plan.of(3.0, 2000), 1);
        byte[] seg = Segmenter.bytes(bareFeed, bareFeed.snapshot().generation(), bareCut, Tables.of(bareIndex));
        byte[] own = Arrays.copyOfRange(bare.bytes(), (int) at, bare.bytes().length);
        c.that(bareCut.tables() && seg.length == own.length + 2 * PACKET && pid(seg, 0) == 0 && pid(seg, PACKET) == PMT_PID
                && Arrays.equals(own, Arrays.copyOfRange(seg, 2 * PACKET, seg.length)), "its segment: the PAT and PMT, then its bytes");
        // The segment's own PAT and PMT are the fourth of each in the stream (counter 3); the first ones (counter 0)
        // go in front counting 2, so that a demuxer sees no packet lost.
        c.that((seg[3] & 0x0F) == 2 && (seg[PACKET + 3] & 0x0F) == 2 && (seg[3] & 0xF0) == (bare.bytes()[3] & 0xF0),
                "the tables in front count on into the segment's own");
        // A PTS that wraps past 2^33 still counts forward.
        Ts wrap = new Ts();
        wrap.pat();
        wrap.pmt();
        wrap.picture(TsIndex.PTS_MODULO - 90 * 1000, true, 100, 9, 7, 8, 5);
        wrap.picture(90 * 1000, true, 100, 9, 7, 8, 5);
        TsIndex w = index(wrap.bytes(), 188);
        c.equal(2000L, w.ptsMillisSinceFirst(w.keys().get(1).pts()), "a PTS past the wrap is 2 s on");

        // Sound alone: cut at any of its PES, none flagged random access; its segments cover the stream.
        Ts sound = new Ts();
        for (int t = 0; t < 10_000; t += 250) {
            if (t % 2000 == 0) {
                sound.pat();
                sound.pmtSoundAlone();
            }
            sound.audio(pts(t));
        }
        TsIndex soundIndex = index(sound.bytes(), 188);
        c.equal(AUDIO_PID, soundIndex.videoPid(), "the sound's PID, with no picture in the PMT");
        c.equal(40, soundIndex.keys().size(), "every PES of the sound is a place to cut");
        c.equal(9750L, soundIndex.videoMillis(), "the sound has come 9.75 s");
        TsIndex.KeyFrame soundAt2 = soundIndex.keys().get(8);
        c.that(soundIndex.ptsMillisSinceFirst(soundAt2.pts()) == 2000 && pid(sound.bytes(), (int) soundAt2.cut()) == 0
                && soundAt2.tables(), "the PES at 2 s is cut at the tables before it");
        Feed soundFeed = new Feed("sound", 10.0);
        soundFeed.generation(0);
        soundFeed.append(sound.bytes());
        soundFeed.end("done", Transcoder.MARKER_STATUS_OK);
        Plan soundPlan = Plan.of(10.0, 2000);
        long covered = 0;
        for (int n = 0; n < soundPlan.count(); n++) {
            Cut cut = Cut.of(soundIndex, soundFeed.snapshot(), soundPlan, n);
            c.that(cut.kind() == Cut.Kind.READY, "sound segment " + n + " is ready");
            covered += cut.end() - cut.first();
        }
        c.equal((long) sound.bytes().length, covered, "the sound's segments cover it once");
    }

    static String plan(double seconds, int segmentMillis) {
        try {
            Plan p = Plan.of(seconds, segmentMillis);
            return p.count() + "x, last " + p.lengthMillis(p.count() - 1);
        } catch (Refusal r) {
            return String.valueOf(r.status);
        }
    }

    static void playlists(Check c) throws Refusal {
        Object[][] plans = {
            {90.0, 2000, "45x, last 2000"}, {90.3, 2000, "45x, last 2300"}, {90.5, 2000, "46x, last 500"},
            {91.0, 2000, "46x, last 1000"}, {1.0, 2000, "1x, last 1000"}, {0.04, 2000, "1x, last 40"},
            {19.0, 6000, "3x, last 7000"}, {20.0, 6000, "4x, last 2000"}, {21.5, 6000, "4x, last 3500"}, {9.999, 10000, "1x, last 9999"},
            {0.0, 2000, "422"}, {Double.NaN, 2000, "422"}, {-1.0, 2000, "422"}, {3e6, 2000, "422"},
        };
        for (Object[] p : plans) c.equal(p[2], plan((Double) p[0], (Integer) p[1]), "segments of " + p[0] + " s by " + p[1] + " ms");
        c.equal("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:3\n"
                + "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.000,\nseg0.ts\n#EXTINF:2.000,\nseg1.ts\n#EXTINF:2.300,\nseg2.ts\n"
                + "#EXT-X-ENDLIST\n", Plan.of(6.3, 2000).playlist(), "the playlist of 6.3 s");
    }

    static String cut(byte[] bytes, StreamFeed.Snapshot s, Plan plan, int n) {
        TsIndex index = index(bytes, bytes.length);
        Cut c = Cut.of(index, s, plan, n);
        if (c.kind() == Cut.Kind.GROWING) return "GROWING from " + c.first();
        return c.kind() == Cut.Kind.READY ? c.first() + "-" + c.end() + (c.tables() ? "+tables" : "") : c.kind().name();
    }

    static StreamFeed.Snapshot snap(int startMillis, String state, long dataBytes) {
        return new StreamFeed.Snapshot(1, startMillis, 0, 50, state, null, dataBytes, null);
    }

    static void cuts(Check c) throws Refusal {
        Plan plan = Plan.of(30.0, 2000);
        byte[] first6 = stream(0, 6000, 2000);   // key frames at 0, 2, 4 s; the last picture at 5.96 s
        TsIndex i6 = index(first6, first6.length);
        String k1 = String.valueOf(i6.keys().get(1).cut());
        String k2 = String.valueOf(i6.keys().get(2).cut());
        Object[][] running = {
            {0, "0-" + k1}, {1, k1 + "-" + k2}, {2, "GROWING from " + k2}, {3, "WAIT"}, {5, "WAIT"}, {6, "SEEK"}, {14, "SEEK"},
        };
        for (Object[] r : running) {
            c.equal(r[1], cut(first6, snap(0, "running", -1), plan, (Integer) r[0]), "from 0, 6 s made: segment " + r[0]);
        }
        // A stream done before the source's end (its sound outlasts its picture): the last segment with pictures
        // ends with them, the next one holds the sound after them, and those after it are empty.
        String picturesEnd = String.valueOf(i6.videoEnd());
        c.that(i6.videoEnd() > i6.keys().get(2).packet() && i6.videoEnd() < first6.length, "the pictures end before the data");
        c.equal(k2 + "-" + picturesEnd, cut(first6, snap(0, "done", first6.length), plan, 2),
                "the last segment with pictures, once done, runs to their end");
        c.equal(picturesEnd + "-" + first6.length + "+tables", cut(first6, snap(0, "done", first6.length), plan, 3),
                "the next one holds the sound after them, after the tables");
        c.equal("EMPTY", cut(first6, snap(0, "done", first6.length), plan, 4), "one past that is empty");
        c.equal("0-" + k1, cut(first6, snap(0, "failed", first6.length), plan, 0), "a whole segment of a failed stream");
        c.equal("FAILED", cut(first6, snap(0, "failed", first6.length), plan, 2), "the one it failed in");
        c.equal("FAILED", cut(first6, snap(0, "failed", first6.length), plan, 4), "and those after");

        byte[] from7 = stream(7300, 14000, 2000);   // after a seek to 7.3 s: key frames at 7.3, 8, 10, 12 s
        TsIndex i7 = index(from7, from7.length);
        String k8 = String.valueOf(i7.keys().get(1).cut());
        String k10 = String.valueOf(i7.keys().get(2).cut());
        String k12 = String.valueOf(i7.keys().get(i7.keys().size() - 1).cut());
        Object[][] sought = {{0, "SEEK"}, {3, "SEEK"}, {4, k8 + "-" + k10}, {5, "GROWING from " + k12}, {6, "WAIT"}, {9, "WAIT"}, {10, "SEEK"}};
        for (Object[] r : sought) {
            c.equal(r[1], cut(from7, snap(7300, "running", -1), plan, (Integer) r[0]), "from 7.3 s: segment " + r[0]);
        }
        // The last segment ends at the data, not in the marker fill, and not at a key frame inside it.
        Plan short3 = Plan.of(6.3, 2000);
        c.equal(k2 + "-" + first6.length, cut(first6, snap(0, "done", first6.length), short3, 2), "the tail joins the last");
        c.equal("GROWING from " + k2, cut(first6, snap(0, "running", -1), short3, 2), "the last segment grows until the end");
    }

    /** The feed's index of an ended generation stops at the data: the marker fill is not indexed. */
    static void markerFill(Check c) throws IOException, Refusal {
        Feed feed = new Feed("s1", 6.0);
        feed.generation(0);
        byte[] data = stream(0, 6000, 2000);
        feed.append(data);
        feed.end("done", Transcoder.MARKER_STATUS_OK);
        Segmenter fi = new Segmenter(Plan.of(6.0, 2000));
        c.that(fi.view(feed, feed.snapshot(), 0) != null, "the generation is current");
        c.equal((long) data.length, fi.indexed(), "indexed up to the data's end");
        c.that(feed.snapshot().bytes() > data.length, "while the file holds the fill after it");
        Segmenter gone = new Segmenter(Plan.of(6.0, 2000));
        StreamFeed.Snapshot old = feed.snapshot();
        feed.generation(2000);
        c.that(gone.view(feed, old, 0) == null, "a generation gone since the snapshot");
        c.that(fi.view(feed, feed.snapshot(), 0) != null && fi.generation() == feed.snapshot().generation() && fi.indexed() == 0,
                "a new generation: a new index");
        c.that(fi.view(feed, old, 0) == null && fi.generation() == feed.snapshot().generation(),
                "and a snapshot older than it does not take the index back");
    }

    static void http(Check c) throws Exception {
        byte[] data = stream(0, 20_000, 2000);
        Feed feed = new Feed("s1", 20.0);
        OneViewer v = new OneViewer(feed, ms -> stream(ms, 20_000, 2000));
        feed.generation(0);
        feed.append(data);
        feed.end("done", Transcoder.MARKER_STATUS_OK);
        TsIndex index = index(data, data.length);
        try (Served s = new Served(new HlsRoutes(v, 2000))) {
            HttpResponse<byte[]> p = s.request("GET", "/hls/v1/index.m3u8");
            c.equal(200, p.statusCode(), "the playlist");
            c.equal(HlsRoutes.PLAYLIST_TYPE, header(p, "Content-Type"), "its type");
            c.equal("no-store", header(p, "Cache-Control"), "not kept");
            c.equal(10, text(p).split("#EXTINF:2.000,").length - 1, "10 segments of 2 s");
            c.that(text(p).endsWith("seg9.ts\n#EXT-X-ENDLIST\n"), "ending the list");

            for (int n : new int[] {0, 3, 9}) {
                long first = index.keys().get(n).cut();
                long end = n == 9 ? data.length : index.keys().get(n + 1).cut();
                HttpResponse<byte[]> g = s.request("GET", "/hls/v1/seg" + n + ".ts");
                c.that(g.statusCode() == 200 && Arrays.equals(Arrays.copyOfRange(data, (int) first, (int) end), g.body()),
                        "segment " + n + ": the bytes between its key frame's tables and the next's");
                c.equal(String.valueOf(end - first), header(g, "Content-Length"), "its length");
                c.equal("bytes", header(g, "Accept-Ranges"), "its ranges");
                c.equal("video/mp2t", header(g, "Content-Type"), "its type");
            }
            HttpResponse<byte[]> head = s.request("HEAD", "/hls/v1/seg4.ts");
            c.that(head.statusCode() == 200 && head.body().length == 0
                    && header(head, "Content-Length").equals(String.valueOf(index.keys().get(5).cut() - index.keys().get(4).cut())),
                    "HEAD: the length, no body");
            HttpResponse<byte[]> range = s.request("GET", "/hls/v1/seg0.ts", "Range", "bytes=188-375");
            c.that(range.statusCode() == 206 && Arrays.equals(Arrays.copyOfRange(data, 188, 376), range.body()),
                    "Range: 206 with those bytes");
            c.equal("bytes 188-375/" + index.keys().get(1).cut(), header(range, "Content-Range"), "and its Content-Range");
            HttpResponse<byte[]> past = s.request("GET", "/hls/v1/seg0.ts", "Range", "bytes=99999999-");
            c.equal(416, past.statusCode(), "a range past the segment");
            c.equal("bytes */" + index.keys().get(1).cut(), header(past, "Content-Range"), "says the segment's length");

            Object[][] hostile = {
                {"/hls/nobody/index.m3u8", 404}, {"/hls/nobody/seg0.ts", 404}, {"/hls/v1/seg10.ts", 404},
                {"/hls/v1/seg-1.ts", 404}, {"/hls/v1/seg01.ts", 404}, {"/hls/v1/seg99999999999999.ts", 404},
                {"/hls/v1/segx.ts", 404}, {"/hls/v1/seg1.mp4", 404}, {"/hls/v1/", 404}, {"/hls/v1/a/seg1.ts", 404},
                {"/hls/", 404}, {"/hls/v1/index.m3u", 404}, {"/other", 404},
            };
            for (Object[] h : hostile) {
                HttpResponse<byte[]> r = s.request("GET", (String) h[0]);
                c.that(r.statusCode() == (Integer) h[1] && text(r).startsWith(h[1] + " "), h[0] + ": " + text(r).trim());
            }
            c.equal(List.of(), v.seeks(), "nothing sought for a finished stream's segments");
        }
        Feed unknown = new Feed("s2", 0);
        OneViewer uv = new OneViewer(unknown, ms -> new byte[0]);
        try (Served s = new Served(new HlsRoutes(uv, 2000))) {
            for (String page : new String[] {"/hls/v1/index.m3u8", "/hls/v1/seg0.ts"}) {
                HttpResponse<byte[]> r = s.request("GET", page);
                c.that(r.statusCode() == 422 && text(r).contains("duration"), "a source of unknown duration, " + page + ": "
                        + text(r).trim());
            }
            synchronized (uv) {
                c.equal(0, uv.feeds, "and no stream started for it");
            }
        }
    }

    /** A growing stream: segments wait until whole, seek when out of reach; the newest request's seek wins. */
    static void growing(Check c) throws Exception {
        byte[] data = stream(0, 40_000, 2000);
        Feed feed = new Feed("s1", 40.0);
        OneViewer v = new OneViewer(feed, ms -> ms == 2000 ? new byte[0] : stream(ms, 40_000, 2000));
        feed.generation(0);
        TsIndex index = index(data, data.length);
        try (Served s = new Served(new HlsRoutes(v, 2000))) {
            feed.append(Arrays.copyOf(data, (int) index.keys().get(1).cut() - 1000));
            CompletableFuture<HttpResponse<byte[]>> seg0 = s.later("/hls/v1/seg0.ts");
            CompletableFuture<HttpResponse<byte[]>> seg1 = s.later("/hls/v1/seg1.ts");
            feed.append(Arrays.copyOfRange(data, (int) index.keys().get(1).cut() - 1000, (int) index.keys().get(2).packet() + 20 * PACKET));
            HttpResponse<byte[]> r0 = seg0.get(60, TimeUnit.SECONDS);
            c.that(r0.statusCode() == 200 && r0.body().length == index.keys().get(1).cut(), "segment 0 once the next key frame landed");
            HttpResponse<byte[]> r1 = seg1.get(60, TimeUnit.SECONDS);
            c.that(r1.statusCode() == 200 && r1.body().length == index.keys().get(2).cut() - index.keys().get(1).cut(),
                    "segment 1 too: the key frame after it starts in the bytes landed");
            c.equal(List.of(), v.seeks(), "no seek for segments within reach");

            // Far ahead: the viewer seeks, the answer comes from the new generation.
            HttpResponse<byte[]> r12 = s.request("GET", "/hls/v1/seg12.ts");
            byte[] from24 = stream(24_000, 40_000, 2000);
            TsIndex i24 = index(from24, from24.length);
            c.equal(List.of(24_000), v.seeks(), "segment 12 of a stream 4 s in: sought to 24 s");
            c.that(r12.statusCode() == 200 && Arrays.equals(Arrays.copyOf(from24, (int) i24.keys().get(1).cut()), r12.body()),
                    "answered from the sought generation's start");
            // Behind the generation's start: sought back.
            HttpResponse<byte[]> r3 = s.request("GET", "/hls/v1/seg3.ts");
            c.that(r3.statusCode() == 200 && v.seeks().equals(List.of(24_000, 6000)), "segment 3 behind it: sought to 6 s " + v.seeks());

            // Two requests far apart: the older one waits on a seek that yields nothing yet; the newer one's seek
            // wins, and the older one, out of reach again, does not seek back.
            CompletableFuture<HttpResponse<byte[]>> older = s.later("/hls/v1/seg1.ts");
            c.that(v.awaitSeeks(3, 30_000), "the first request sought");
            HttpResponse<byte[]> newer = s.request("GET", "/hls/v1/seg15.ts");
            HttpResponse<byte[]> o = older.get(90, TimeUnit.SECONDS);
            c.equal(200, newer.statusCode(), "the newer request is answered");
            c.that(o.statusCode() == 503 && text(o).contains("newer request"), "the older one gives way: " + text(o).trim());
            c.equal(List.of(24_000, 6000, 2000, 30_000), v.seeks(), "one seek each, none back");

            // A generation that fails before the segment is whole.
            feed.end("failed", 0);
            HttpResponse<byte[]> f = s.request("GET", "/hls/v1/seg19.ts");
            c.that(f.statusCode() == 502 && text(f).contains("the engine failed"), "a failed stream: " + text(f).trim());
        }
    }

    /**
     * A segment being made is answered as it grows: the bytes known to lie
     * before the next segment's cut as they land, ended at that cut; its
     * generation going away cuts the body off.
     */
    static void progressive(Check c) throws Exception {
        byte[] data = stream(0, 20_000, 2000);
        TsIndex index = index(data, data.length);
        long k2 = index.keys().get(2).cut();
        long k3 = index.keys().get(3).cut();
        // Landed so far: segment 2's key frame and pictures, up to segment 3's tables but not its key frame.
        byte[] landed = Arrays.copyOf(data, (int) index.keys().get(3).packet());
        long sendable = Cut.growingLimit(index(landed, landed.length));
        c.that(sendable > k2 && sendable < k3, "the bytes landed settle part of segment 2, not the tables at its end: "
                + k2 + " < " + sendable + " < " + k3);
        Feed feed = new Feed("s1", 20.0);
        OneViewer v = new OneViewer(feed, ms -> new byte[0]);
        feed.generation(0);
        feed.append(landed);
        try (Served s = new Served(new HlsRoutes(v, 2000))) {
            HttpResponse<java.io.InputStream> g = s.open("/hls/v1/seg2.ts");
            c.that(g.statusCode() == 200 && g.headers().firstValue("Content-Length").isEmpty()
                    && "none".equals(g.headers().firstValue("Accept-Ranges").orElse(null)),
                    "a growing segment: 200, chunked, no ranges: " + g.headers().map());
            byte[] early = g.body().readNBytes((int) (sendable - k2));
            c.that(Arrays.equals(Arrays.copyOfRange(data, (int) k2, (int) sendable), early),
                    "its first bytes come before the segment is whole");
            HttpResponse<byte[]> head = s.request("HEAD", "/hls/v1/seg2.ts");
            c.that(head.statusCode() == 200 && header(head, "Content-Length") == null
                    && "chunked".equals(header(head, "Transfer-Encoding")) && "none".equals(header(head, "Accept-Ranges")),
                    "HEAD meanwhile: the same headers, chunked " + head.headers().map());
            CompletableFuture<HttpResponse<byte[]>> ranged = s.later("/hls/v1/seg2.ts", "Range", "bytes=188-375");
            feed.append(Arrays.copyOfRange(data, landed.length, (int) index.keys().get(4).packet()));
            byte[] tail = rest(g.body());
            c.that(tail != null && Arrays.equals(Arrays.copyOfRange(data, (int) k2, (int) k3), join(early, tail)),
                    "the body ends at segment 3's cut: " + (tail == null ? "cut off" : (early.length + tail.length) + " bytes"));
            HttpResponse<byte[]> r = ranged.get(60, TimeUnit.SECONDS);
            c.that(r.statusCode() == 206 && Arrays.equals(Arrays.copyOfRange(data, (int) k2 + 188, (int) k2 + 376), r.body())
                    && ("bytes 188-375/" + (k3 - k2)).equals(header(r, "Content-Range")),
                    "a range of it waited for it whole: " + r.statusCode() + " " + header(r, "Content-Range"));
            HttpResponse<byte[]> whole = s.request("GET", "/hls/v1/seg2.ts");
            c.that(whole.statusCode() == 200 && String.valueOf(k3 - k2).equals(header(whole, "Content-Length"))
                    && "bytes".equals(header(whole, "Accept-Ranges")) && tail != null
                    && Arrays.equals(join(early, tail), whole.body()), "and whole, a file of the same bytes");

            // The generation goes (another seek) while segment 3 grows: its body is cut off, never continued.
            HttpResponse<java.io.InputStream> cut = s.open("/hls/v1/seg3.ts");
            long k4 = index.keys().get(4).cut();
            byte[] before = cut.body().readNBytes((int) (Cut.growingLimit(index(Arrays.copyOf(data,
                    (int) index.keys().get(4).packet()), (int) index.keys().get(4).packet())) - k3));
            c.that(before.length > 0 && Arrays.equals(Arrays.copyOfRange(data, (int) k3, (int) k3 + before.length), before),
                    "segment 3 grows: " + before.length + " bytes of " + (k4 - k3));
            feed.generation(6000);
            feed.append(stream(6000, 20_000, 2000));
            c.that(rest(cut.body()) == null, "a seek meanwhile cuts its body off");
        }

        // A key frame without tables before it: the tables go first, held until the segment shows its own to count on.
        Ts bare = new Ts();
        bare.pat();
        bare.pmt();
        bare.picture(pts(0), true, 100, 9, 7, 8, 5);
        bare.audio(pts(0));
        bare.picture(pts(2000), true, 100, 9, 7, 8, 5);
        bare.audio(pts(2000));
        int beforeTables = (int) bare.size();
        bare.pat();
        bare.pmt();
        bare.picture(pts(2040), false, 100, 9, 1);
        byte[] b = bare.bytes();
        Feed bf = new Feed("bare", 3.0);
        bf.generation(0);
        bf.append(Arrays.copyOf(b, beforeTables + 2 * PACKET));
        try (Served s = new Served(new HlsRoutes(new OneViewer(bf, ms -> new byte[0]), 2000))) {
            HttpResponse<java.io.InputStream> g = s.open("/hls/v1/seg1.ts");
            c.that(g.statusCode() == 200 && g.headers().firstValue("Content-Length").isEmpty(), "a bare key frame's segment grows");
            bf.append(Arrays.copyOfRange(b, beforeTables + 2 * PACKET, b.length));
            bf.end("done", Transcoder.MARKER_STATUS_OK);
            byte[] body = rest(g.body());
            TsIndex bi = index(b, b.length);
            byte[] whole = Segmenter.bytes(bf, bf.snapshot().generation(),
                    Cut.of(bi, bf.snapshot(), Plan.of(3.0, 2000), 1), Tables.of(bi));
            c.that(body != null && whole != null && pid(body, 0) == 0 && pid(body, PACKET) == PMT_PID && Arrays.equals(whole, body),
                    "grown, it is the whole segment: the tables first, counting on into its own");
        }
    }

    /** A segmenter's answer in words: its kind, and for a whole one the file's bytes it holds (or that it holds others). */
    static String answer(Segmenter.Answer a, byte[] file) {
        if (a.bytes() == null) return a.kind() == Cut.Kind.GROWING ? "GROWING from " + a.cut().first() : a.kind().name();
        if (a.kind() == Cut.Kind.EMPTY) return "EMPTY " + a.bytes().length;
        boolean same = Arrays.equals(Arrays.copyOfRange(file, (int) a.cut().first(), (int) a.cut().end()), a.bytes());
        return a.kind() + " " + a.cut().first() + "-" + a.cut().end() + (same ? "" : " of other bytes");
    }

    /** A stream given a segmenter and then dropped, held weakly. */
    static java.lang.ref.WeakReference<StreamFeed> segmented(Segments segments, Plan plan) {
        Feed f = new Feed("gone", 30.0);
        segments.of(f, plan);
        return new java.lang.ref.WeakReference<>(f);
    }

    /**
     * The segmenter's answers, segment N against the stream's state, as a
     * request gets them: with the bytes of a whole one, growing only when
     * the request takes it so, a wait that ends at its time or when the
     * bytes land; and the bounded waits of the routes.
     */
    static void answers(Check c) throws Exception {
        byte[] first6 = stream(0, 6000, 2000);   // key frames at 0, 2, 4 s
        TsIndex i6 = index(first6, first6.length);
        long k1 = i6.keys().get(1).cut();
        long k2 = i6.keys().get(2).cut();
        Plan plan = Plan.of(30.0, 2000);
        Object[][] rows = {
            // the stream's state, segment, progressive, the answer
            {"running", 0, true, "READY 0-" + k1}, {"running", 1, false, "READY " + k1 + "-" + k2},
            {"running", 2, true, "GROWING from " + k2}, {"running", 2, false, "WAIT"},
            {"running", 3, true, "WAIT"}, {"running", 6, true, "SEEK"},
            {"done", 2, false, "READY " + k2 + "-" + i6.videoEnd()}, {"done", 4, true, "EMPTY " + 2 * PACKET},
            {"failed", 0, true, "READY 0-" + k1}, {"failed", 2, true, "FAILED"},
            {"stopped", 1, true, "READY " + k1 + "-" + k2}, {"stopped", 2, false, "FAILED"},
        };
        for (Object[] r : rows) {
            Feed feed = new Feed("s1", 30.0);
            feed.generation(0);
            feed.append(first6);
            if (!r[0].equals("running")) feed.end((String) r[0], Transcoder.MARKER_STATUS_OK);
            Segmenter sg = new Segmenter(plan);
            // A time already past: what is there now, without waiting.
            Segmenter.Answer a = sg.answer(feed, (Integer) r[1], (Boolean) r[2], System.nanoTime());
            c.equal(r[3], answer(a, first6), r[0] + ", segment " + r[1] + (((Boolean) r[2]) ? ", as it grows" : ", whole"));
        }

        // A wait for a whole segment ends when its end lands, not at its time.
        Feed feed = new Feed("s1", 30.0);
        feed.generation(0);
        feed.append(Arrays.copyOf(first6, (int) k2 - 1000));
        Segmenter sg = new Segmenter(plan);
        CompletableFuture<String> waited = CompletableFuture.supplyAsync(() -> {
            try {
                return answer(sg.answer(feed, 1, false, System.nanoTime() + 60_000_000_000L), first6);
            } catch (Exception e) {
                return e.toString();
            }
        });
        feed.append(Arrays.copyOfRange(first6, (int) k2 - 1000, first6.length));
        c.equal("READY " + k1 + "-" + k2, waited.get(60, TimeUnit.SECONDS), "a wait for segment 1 ends as its end lands");

        // The wait of a segment request: a few segment lengths, within bounds.
        Object[][] waits = {{1000, 8000L}, {2000, 8000L}, {3000, 12_000L}, {5000, 20_000L}, {10_000, 20_000L}};
        for (Object[] w : waits) {
            c.equal(w[1], Segments.waitMillis((Integer) w[0]), "the wait for segments of " + w[0] + " ms");
        }

        // A stream's segmenter goes with it: the server's segmenters do not keep a stream nobody else holds.
        Segments segments = new Segments(300);
        java.lang.ref.WeakReference<StreamFeed> dropped = segmented(segments, plan);
        for (int i = 0; i < 100 && dropped.get() != null; i++) System.gc();
        c.that(dropped.get() == null, "a stream nobody holds is let go, its segmenter with it");

        // The routes with a short wait: a segment that does not come in it, and one that stops growing.
        Feed slow = new Feed("s1", 30.0);
        slow.generation(0);
        slow.append(Arrays.copyOf(first6, (int) i6.keys().get(2).packet() + 20 * PACKET));
        try (Served s = new Served(new HlsRoutes(new OneViewer(slow, ms -> new byte[0]), 2000, 300))) {
            HttpResponse<byte[]> late = s.request("GET", "/hls/v1/seg3.ts");
            c.that(late.statusCode() == 503 && "2".equals(header(late, "Retry-After")) && text(late).contains("not there within"),
                    "a segment not there within the wait: 503 with Retry-After of one segment length: " + late.statusCode() + " "
                    + header(late, "Retry-After") + " " + text(late).trim());
            HttpResponse<java.io.InputStream> g = s.open("/hls/v1/seg2.ts");
            c.that(g.statusCode() == 200 && g.headers().firstValue("Content-Length").isEmpty(), "segment 2 grows: " + g.statusCode());
            c.that(rest(g.body()) == null, "and is cut off once its stream adds nothing for the wait");
        }

        // A stream stopped while nobody watched: the segment comes from the viewer's stream started again.
        Feed stopped = new Feed("s1", 30.0);
        stopped.generation(0);
        stopped.append(Arrays.copyOf(first6, (int) k1 - 1000));
        stopped.end("stopped", Transcoder.MARKER_STATUS_OK);
        Feed again = new Feed("s2", 30.0);
        again.generation(0);
        again.append(first6);
        java.util.concurrent.atomic.AtomicInteger asked = new java.util.concurrent.atomic.AtomicInteger();
        OneViewer restarting = new OneViewer(stopped, ms -> new byte[0]) {
            @Override
            public StreamFeed feed() {
                return asked.getAndIncrement() == 0 ? stopped : again;
            }
        };
        try (Served s = new Served(new HlsRoutes(restarting, 2000, 300))) {
            HttpResponse<byte[]> r = s.request("GET", "/hls/v1/seg0.ts");
            c.that(r.statusCode() == 200 && Arrays.equals(Arrays.copyOf(first6, (int) k1), r.body()),
                    "a stopped stream's segment from the one started again: " + r.statusCode() + " " + text(r).length());
        }
    }

    // ---- The engine's own output ----

    static void run(File dir, List<String> cmd, String keyframeMillis) throws IOException, InterruptedException {
        ProcessBuilder pb = new ProcessBuilder(cmd).directory(dir).redirectErrorStream(true)
                .redirectOutput(new File(dir, "run.log"));
        if (keyframeMillis != null) pb.environment().put("OKU_TRANSCODER_KEYFRAME_MS", keyframeMillis);
        Process p = pb.start();
        if (!p.waitFor(120, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new IOException(cmd + " still running after 120 s");
        }
        if (p.exitValue() != 0) throw new IOException(cmd + " exited " + p.exitValue() + ": " + Files.readString(new File(dir, "run.log").toPath()));
    }

    static String decodeErrors(File dir, byte[] ts) throws IOException, InterruptedException {
        File f = new File(dir, "segment.ts");
        Files.write(f.toPath(), ts);
        Process p = new ProcessBuilder("ffmpeg", "-nostdin", "-v", "error", "-i", f.getPath(), "-f", "null", "-")
                .redirectErrorStream(true).start();
        byte[] out = p.getInputStream().readAllBytes();
        if (!p.waitFor(60, TimeUnit.SECONDS)) p.destroyForcibly();
        return new String(out, StandardCharsets.UTF_8).trim();
    }

    /** Segments of a transcoded file, as the routes cut them, checked one by one. */
    static void segments(Check c, File dir, File ts, int startMillis, double duration, String what) throws Exception {
        MarkerFill.End end = MarkerFill.read(ts);
        byte[] data = Arrays.copyOf(Files.readAllBytes(ts.toPath()), (int) end.dataBytes());
        TsIndex index = index(data, Transcoder.BLOCK_BYTES);
        Plan plan = Plan.of(duration, 2000);
        StreamFeed.Snapshot done = new StreamFeed.Snapshot(0, startMillis, data.length, 100, "done", "MARKER_STATUS_OK",
                data.length, null);
        int firstSegment = (startMillis + 1999) / 2000;
        ByteArrayOutputStream joined = new ByteArrayOutputStream();
        long firstCut = -1;
        for (int n = 0; n < plan.count(); n++) {
            Cut cut = Cut.of(index, done, plan, n);
            if (n < firstSegment) {
                c.equal(Cut.Kind.SEEK, cut.kind(), what + ": segment " + n + " before the output's start");
                continue;
            }
            if (!c.equal(Cut.Kind.READY, cut.kind(), what + ": segment " + n)) continue;
            if (firstCut < 0) firstCut = cut.first();
            byte[] seg = Arrays.copyOfRange(data, (int) cut.first(), (int) cut.end());
            joined.write(seg, 0, seg.length);
            TsIndex own = index(seg, seg.length);
            boolean startsKey = !own.keys().isEmpty() && own.keys().get(0).tables() && pid(seg, 0) != VIDEO_PID
                    && index.firstPts() >= 0;
            c.that(!cut.tables() && startsKey, what + ": segment " + n + " starts with the tables and a key frame");
            long at = index.ptsMillisSinceFirst(own.keys().get(0).pts()) + startMillis;
            // Its first picture: the first at or after its start (the first after a seek within a frame of it).
            c.that(at >= n * 2000L - 40 && at < n * 2000L + 40, what + ": segment " + n + " shows " + at + " ms first");
            c.equal("", decodeErrors(dir, seg), what + ": segment " + n + " decodes clean");
        }
        c.that(Arrays.equals(Arrays.copyOfRange(data, (int) firstCut, data.length), joined.toByteArray()),
                what + ": the segments joined are the stream's data, not a byte lost or doubled");
    }

    static void engine(Check c, File dir) throws Exception {
        String java = System.getProperty("java.home") + "/bin/java";
        String cp = System.getProperty("java.class.path");
        String lib = System.getProperty("java.library.path");
        File clip = new File(dir, "clip.mp4");
        run(dir, List.of("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "aac", "-t", "15", "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-shortest", clip.getPath()), null);
        List<String> cli = List.of(java, "-Djava.library.path=" + lib, "-cp", cp, "com.oku.transcode.cli.TranscodeCli",
                clip.getPath());
        File whole = new File(dir, "from0.ts");
        List<String> a = new ArrayList<>(cli);
        a.addAll(List.of(whole.getPath(), "--overwrite", "--quiet", "--size", "320x240", "--bitrate", "500000"));
        run(dir, a, "2000");
        segments(c, dir, whole, 0, 15.0, "from the start");
        File sought = new File(dir, "from7.ts");
        List<String> b = new ArrayList<>(cli);
        b.addAll(List.of(sought.getPath(), "--overwrite", "--quiet", "--size", "320x240", "--bitrate", "500000",
                "--seek-at", "5", "--seek-to", "7000"));
        run(dir, b, "2000");
        segments(c, dir, sought, 7000, 15.0, "after a seek to 7 s");
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("HlsTest", 110);
        File dir = new File(args[0]);
        dir.mkdirs();
        if (args.length > 1 && args[1].equals("engine")) {
            engine(c, dir);
        } else {
            indexing(c);
            playlists(c);
            cuts(c);
            markerFill(c);
            http(c);
            growing(c);
            progressive(c);
            answers(c);
        }
        c.finish();
    }
}
