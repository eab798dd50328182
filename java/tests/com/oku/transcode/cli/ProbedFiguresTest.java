package com.oku.transcode.cli;

import com.oku.transcode.Check;
import com.oku.transcode.MediaInfo;
import com.oku.transcode.TranscoderService;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The program's figures from the library's probe, on containers whose
 * duration no hand-written reader knew: speed, ETA and out_time_ms of a
 * Matroska, WebM, AVI and TS source, each duration judged against ffprobe's.
 */
public final class ProbedFiguresTest {
    static String run(List<String> command, File stderr) throws IOException, InterruptedException {
        ProcessBuilder b = new ProcessBuilder(command).redirectOutput(ProcessBuilder.Redirect.DISCARD);
        if (stderr != null) b.redirectError(stderr);
        else b.redirectError(ProcessBuilder.Redirect.DISCARD);
        Process p = b.start();
        p.waitFor();
        return p.exitValue() == 0 ? "" : "exit " + p.exitValue();
    }

    static double ffprobeSeconds(File f) throws IOException, InterruptedException {
        Process p = new ProcessBuilder("ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                "default=nw=1:nk=1", f.getPath()).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        p.waitFor();
        return Double.parseDouble(out);
    }

    static List<Map<String, String>> kvLines(String text) {
        List<Map<String, String>> lines = new ArrayList<>();
        for (String line : text.split("\n")) {
            if (!line.startsWith("elapsed_ms=")) continue;
            Map<String, String> m = new HashMap<>();
            for (String pair : line.trim().split(" ")) {
                int eq = pair.indexOf('=');
                if (eq > 0) m.put(pair.substring(0, eq), pair.substring(eq + 1));
            }
            lines.add(m);
        }
        return lines;
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("ProbedFiguresTest", 240);
        File dir = new File(args[0]);
        dir.mkdirs();
        String[][] sources = {
            {"clip.mkv", "-c:v", "libx264", "-c:a", "aac"},
            {"clip.webm", "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"},
            {"clip.avi", "-c:v", "mpeg4", "-c:a", "libmp3lame"},
            {"clip.ts", "-c:v", "libx264", "-c:a", "aac"},
        };
        for (String[] s : sources) {
            File source = new File(dir, s[0]);
            List<String> make = new ArrayList<>(List.of("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=640x480:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "6"));
            for (int i = 1; i < s.length; i++) make.add(s[i]);
            make.add(source.getPath());
            if (!c.that(run(make, null).isEmpty(), "ffmpeg made " + s[0])) continue;
            double reference = ffprobeSeconds(source);

            MediaInfo info = TranscoderService.probe(source.getPath());
            c.that(info != null && Math.abs(info.durationSeconds() - reference) < 1e-6,
                    s[0] + ": the probe's duration is ffprobe's " + reference + " s (" + info + ")");
            c.that(Math.abs(Figures.sourceSeconds(source.getPath()) - reference) < 1e-6,
                    s[0] + ": the program's duration is the probe's");

            File out = new File(dir, s[0] + ".ts");
            File err = new File(dir, s[0] + ".err");
            List<String> program = List.of(Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                    "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
                    System.getProperty("java.class.path"), TranscodeCli.class.getName(), "--progress=kv", "-y",
                    "--size", "1280x720", "--bitrate", "8000000", "--poll-ms", "10", source.getPath(), out.getPath());
            String ran = run(program, err);
            String text = new String(java.nio.file.Files.readAllBytes(err.toPath()), StandardCharsets.UTF_8);
            List<Map<String, String>> lines = kvLines(text);
            if (!c.that(ran.isEmpty() && !lines.isEmpty(), s[0] + ": the program ran with kv lines (" + ran + ")")) {
                System.out.println(text);
                continue;
            }
            long durationMs = Math.round(reference * 1000);
            boolean timesKnown = true;
            boolean speedKnown = false;
            boolean etaKnown = false;
            for (Map<String, String> line : lines) {
                timesKnown &= line.get("out_time_ms").matches("[0-9]+");
                if (line.get("state").equals("running") && line.get("speed").matches("[0-9.]+")) speedKnown = true;
                if (line.get("state").equals("running") && line.get("eta_ms").matches("[0-9]+")) etaKnown = true;
            }
            c.that(timesKnown, s[0] + ": every line has out_time_ms");
            c.that(speedKnown, s[0] + ": the speed is known while running");
            c.that(etaKnown, s[0] + ": the ETA is known while running");
            Map<String, String> end = lines.get(lines.size() - 1);
            c.that(end.get("state").equals("done") && Math.abs(Long.parseLong(end.get("out_time_ms")) - durationMs) <= 100,
                    s[0] + ": the last line reaches the source's " + durationMs + " ms (" + end.get("out_time_ms") + ")");
        }
        c.finish();
    }
}
