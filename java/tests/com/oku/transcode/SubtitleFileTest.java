package com.oku.transcode;

import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.List;

/**
 * The files of subtitles beside a source, by their names: which are taken,
 * the language each name gives, the order. A scratch folder of empty files.
 */
public final class SubtitleFileTest {
    public static void main(String[] args) throws IOException {
        Check c = new Check("SubtitleFileTest", 30);
        File folder = new File(args[0]);
        folder.mkdirs();
        String[] names = {"film.mkv", "film.srt", "film.en.srt", "film.pt-BR.ass", "film.fr.forced.SSA", "film.sdh.vtt",
            "film.en.txt", "filmx.srt", "other.srt", "film.srt.bak"};
        for (String name : names) new File(folder, name).createNewFile();
        new File(folder, "film.de.srt").mkdir();  // a folder is no file of subtitles

        List<String> got = new ArrayList<String>();
        for (SubtitleFile f : TranscoderService.subtitleFiles(new File(folder, "film.mkv").getPath())) {
            got.add(new File(f.path()).getName() + " " + f.language() + " " + f.format());
        }
        List<String> expected = new ArrayList<String>();
        expected.add("film.en.srt en srt");
        expected.add("film.fr.forced.SSA fr ssa");
        expected.add("film.pt-BR.ass pt-BR ass");
        expected.add("film.sdh.vtt null vtt");
        expected.add("film.srt null srt");
        c.equal(expected, got, "the files beside film.mkv, sorted by name, with their languages and formats");

        c.that(TranscoderService.subtitleFiles(new File(folder, "none.mkv").getPath()).isEmpty(),
                "a source without any: none");
        c.that(TranscoderService.subtitleFiles(new File(folder, "missing/film.mkv").getPath()).isEmpty(),
                "a folder that cannot be listed: none");
        c.equal("en", SubtitleFile.languageOf("forced.en"), "the language among the name's parts");
        c.equal(null, SubtitleFile.languageOf("commentary"), "a word of more than three letters is no language");
        c.finish();
    }
}
