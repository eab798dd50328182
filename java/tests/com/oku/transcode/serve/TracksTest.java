package com.oku.transcode.serve;

import com.oku.transcode.Check;

import java.nio.file.Path;
import java.util.List;

/** The tracks a request names: the parameters, the program's options they become, the tags HLS is given. */
public final class TracksTest {
    static String parsed(String query) {
        try {
            StreamRequest r = StreamRequest.parse(query);
            Source s = new Source(Path.of("/m/a.mkv"), "a.mkv").withTracks(r.audio(), r.burn());
            return String.join(" ", Tracks.flags(s));
        } catch (Refusal r) {
            return r.status + " " + r.getMessage();
        }
    }

    public static void main(String[] args) throws Refusal {
        Check c = new Check("TracksTest", 60);
        String[][] requests = {
            {"src=a.mkv", ""},
            {"src=a.mkv&audio=1", "--audio-track 1"},
            {"src=a.mkv&burn=0", "--burn-subtitles 0"},
            {"src=a.mkv&audio=0&burn=2&t=5", "--audio-track 0 --burn-subtitles 2"},
            {"src=a.mkv&audio=999", "--audio-track 999"},
            {"src=a.mkv&audio=1000", "400 audio '1000' is not a track number (0 to 999)"},
            {"src=a.mkv&audio=-1", "400 audio '-1' is not a track number (0 to 999)"},
            {"src=a.mkv&burn=", "400 burn '' is not a track number (0 to 999)"},
            {"src=a.mkv&audio=1&audio=1", "400 parameter 'audio' is given twice"},
            {"burn=1", "400 audio and burn name a track of src: give src too"},
        };
        for (String[] row : requests) c.equal(row[1], parsed(row[0]), row[0]);
        c.equal(-1, StreamRequest.parse("src=a.mkv&t=3").withSeek(1000).audio(), "a seek keeps the default sound");
        c.equal(2, new StreamRequest("a", -1, -1, -1, -1, 2, 1).withSeek(1000).audio(), "a seek keeps the sound chosen");

        Source plain = new Source(Path.of("/m/a.mkv"), "a.mkv", "k", 10, 20);
        Object[][] identities = {
            {plain, true}, {plain.withTracks(-1, -1), true}, {plain.withTracks(1, -1), false},
            {plain.withTracks(-1, 0), false}, {plain.withTracks(1, 0), false},
        };
        for (Object[] row : identities) {
            Source s = (Source) row[0];
            c.equal(row[1], plain.sameTracks(s), "the default's stream is that of audio " + s.audio() + ", burn " + s.burn());
            c.that(plain.sameFile(s), "audio " + s.audio() + ", burn " + s.burn() + " is still the same file");
        }

        String[][] languages = {{"eng", "en"}, {"fre", "fr"}, {"fra", "fr"}, {"ger", "de"}, {"deu", "de"}, {"jpn", "ja"},
            {"en", "en"}, {"pt-BR", "pt-br"}, {"und", null}, {"", null}, {null, null}};
        for (String[] row : languages) c.equal(row[1], Tracks.languageTag(row[0]), "language " + row[0]);
        c.equal(List.of(), Tracks.flags(plain), "the default plays with no option");
        c.finish();
    }
}
