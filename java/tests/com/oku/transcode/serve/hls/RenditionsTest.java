package com.oku.transcode.serve.hls;

import com.oku.transcode.Check;
import com.oku.transcode.serve.Tracks;

import java.nio.file.Path;
import java.util.List;

/** The subtitle renditions' playlists as players read them, and the WebVTT remembered within its bounds. */
public final class RenditionsTest {
    static Tracks.Text text(int n, String language, String title, boolean isDefault, boolean forced) {
        return new Tracks.Text(n, language, title, isDefault, forced, Path.of("/m/a.mkv"), n);
    }

    public static void main(String[] args) {
        Check c = new Check("RenditionsTest", 60);
        String head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n";
        String media = "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",";
        Object[][] masters = {
            {List.of(), head + "#EXT-X-STREAM-INF:BANDWIDTH=2160000,RESOLUTION=1280x720\nindex.m3u8\n"},
            {List.of(text(0, "eng", null, false, false), text(2, null, "Director \"B\"", false, false)),
                head + media + "NAME=\"eng\",LANGUAGE=\"en\",DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,URI=\"subs-0.m3u8\"\n"
                    + media + "NAME=\"Director 'B'\",DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,URI=\"subs-2.m3u8\"\n"
                    + "#EXT-X-STREAM-INF:BANDWIDTH=2160000,RESOLUTION=1280x720,SUBTITLES=\"subs\"\nindex.m3u8\n"},
            // Flagged default or forced: on; a group has one default, so a later one is only chosen by itself.
            {List.of(text(0, "ger", "Signs", false, true), text(1, "eng", null, true, false), text(2, "fre", null, false, true)),
                head + media + "NAME=\"Signs\",LANGUAGE=\"de\",DEFAULT=YES,AUTOSELECT=YES,FORCED=YES,URI=\"subs-0.m3u8\"\n"
                    + media + "NAME=\"eng\",LANGUAGE=\"en\",DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,URI=\"subs-1.m3u8\"\n"
                    + media + "NAME=\"fre\",LANGUAGE=\"fr\",DEFAULT=NO,AUTOSELECT=YES,FORCED=YES,URI=\"subs-2.m3u8\"\n"
                    + "#EXT-X-STREAM-INF:BANDWIDTH=2160000,RESOLUTION=1280x720,SUBTITLES=\"subs\"\nindex.m3u8\n"},
        };
        for (Object[] row : masters) {
            @SuppressWarnings("unchecked")
            List<Tracks.Text> texts = (List<Tracks.Text>) row[0];
            c.equal(row[1], SubtitleRenditions.master(texts, 1280, 720, 2_000_000), "the master of " + texts.size() + " renditions");
        }
        c.equal("Subtitles 4", text(3, null, null, false, false).name(), "a track without title or language, by its number");

        c.equal("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-TARGETDURATION:31\n#EXT-X-MEDIA-SEQUENCE:0\n"
                + "#EXTINF:30.021,\nsubs-1.vtt\n#EXT-X-ENDLIST\n", SubtitleRenditions.playlist(1, 30_021),
                "a rendition's playlist: the whole WebVTT as one segment, as long as the source");
        String map = "X-TIMESTAMP-MAP=MPEGTS:45000,LOCAL:00:00:00.000";
        String[][] vtts = {
            {"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nA\n", "WEBVTT\n" + map + "\n\n00:00:01.000 --> 00:00:02.000\nA\n"},
            {"WEBVTT - a header\nKind: captions\n\n1\n", "WEBVTT - a header\n" + map + "\nKind: captions\n\n1\n"},
            {"WEBVTT", "WEBVTT\n" + map + "\n"},
        };
        for (String[] row : vtts) c.equal(row[1], SubtitleRenditions.mapped(row[0]), "the map after the first line");

        SubtitleRenditions r = new SubtitleRenditions();
        for (int i = 0; i < 3 * SubtitleRenditions.MAX_REMEMBERED; i++) r.remember(key(i), i % 5 == 0 ? null : "WEBVTT\n" + i);
        c.that(r.size() == SubtitleRenditions.MAX_REMEMBERED, "at most " + SubtitleRenditions.MAX_REMEMBERED
                + " conversions remembered: " + r.size());
        long expected = 0;
        for (int i = 2 * SubtitleRenditions.MAX_REMEMBERED; i < 3 * SubtitleRenditions.MAX_REMEMBERED; i++) {
            expected += i % 5 == 0 ? 0 : ("WEBVTT\n" + i).length();
        }
        c.equal(expected, r.chars(), "the characters of the newest ones, counted");
        String huge = "x".repeat((int) SubtitleRenditions.MAX_CHARS / 2 + 1);
        r.remember(key(-1), huge);
        r.remember(key(-2), huge);
        c.that(r.chars() <= SubtitleRenditions.MAX_CHARS && r.size() == 1 && r.chars() == huge.length(),
                "two long ones do not fit together: the older goes (" + r.size() + ", " + r.chars() + " characters)");
        c.finish();
    }

    static SubtitleRenditions.Key key(int i) {
        return new SubtitleRenditions.Key("/m/f" + i + ".mkv", (long) i, 100, 200, 0);
    }
}
