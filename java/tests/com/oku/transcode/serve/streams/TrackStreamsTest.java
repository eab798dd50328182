package com.oku.transcode.serve.streams;

import com.oku.transcode.Check;
import com.oku.transcode.Transcoder;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * The tracks in a stream's identity, with real worker processes: viewers of
 * the same source, size and bitrate share a stream only when they play the
 * same sound track and draw the same subtitles, and the worker is started
 * with them (a track the source does not have is its refusal).
 */
public final class TrackStreamsTest {
    public static void main(String[] args) throws Exception {
        Check c = new Check("TrackStreamsTest", 110);
        File dir = new File(args[0]);
        dir.mkdirs();
        Path root = dir.toPath().toRealPath();
        Path cues = root.resolve("cues.srt");
        Files.writeString(cues, "1\n00:00:01,000 --> 00:00:03,000\nA cue\n");
        Process ff = new ProcessBuilder("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i", "sine=frequency=440", "-f", "lavfi", "-i",
                "sine=frequency=880", "-i", cues.toString(), "-t", "30", "-map", "0", "-map", "1", "-map", "2", "-map", "3",
                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "srt",
                root.resolve("tracks.mkv").toString()).inheritIO().start();
        c.equal(0, ff.waitFor(), "ffmpeg made the source");
        Path work = Files.createTempDirectory(root, "work").toRealPath();
        Source source = Source.resolve(root, work, "tracks.mkv");
        // Each row: the tracks (audio, burn) and the row whose stream it shares (its own index for a new one).
        int[][] rows = {{-1, -1, 0}, {1, -1, 1}, {1, -1, 1}, {-1, 0, 3}, {1, 0, 4}, {0, -1, 5}};
        try (Streams streams = new Streams(work.toFile(), 5, 0, 8, 16, 2000, line -> System.out.println("serve: " + line))) {
            List<StreamFeed> feeds = new ArrayList<>();
            for (int[] row : rows) {
                Viewer v = streams.create(source.withTracks(row[0], row[1]), 640, 480, 1_000_000);
                StreamFeed f = v.feed();
                feeds.add(f);
                String what = "audio " + row[0] + ", burn " + row[1];
                c.that(f == feeds.get(row[2]), what + ": " + (row[2] == feeds.size() - 1 ? "a stream of its own, "
                        : "the stream of row " + row[2] + ", ") + f.id());
                StreamFeed.Snapshot s = ViewersTest.awaitBytes(f, 4 * Transcoder.BLOCK_BYTES);
                c.that(s.state().equals("running") || s.state().equals("done"), what + ": it plays: " + s);
            }
            int status = 0;
            String message = "";
            try {
                streams.create(source.withTracks(2, -1), 640, 480, 1_000_000).feed();
            } catch (Refusal r) {
                status = r.status;
                message = r.getMessage();
            }
            c.that(status >= 400 && message.contains("--audio-track 2"),
                    "the worker is told the track: one the source does not have is its refusal (" + status + " " + message + ")");
        }
        c.finish();
    }
}
