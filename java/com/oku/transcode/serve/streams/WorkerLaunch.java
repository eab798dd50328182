package com.oku.transcode.serve.streams;

import com.oku.transcode.cli.TranscodeCli;
import com.oku.transcode.cli.WarmStart;

import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * How a worker is started: this program on the same class path and library
 * path, with a lean JVM, waiting for its arguments ({@link WarmStart}); and
 * the arguments of one stream.
 */
final class WorkerLaunch {
    private final long pollMillis;
    private final Map<String, String> env;

    /** @param segmentMillis the HLS segment length: the library puts a key frame at each */
    WorkerLaunch(long pollMillis, int segmentMillis) {
        this.pollMillis = pollMillis;
        this.env = Map.of("OKU_TRANSCODER_KEYFRAME_MS", String.valueOf(segmentMillis));
    }

    Map<String, String> environment() {
        return env;
    }

    /** The command line of a worker that waits for its arguments on stdin. */
    List<String> warm() {
        List<String> c = new ArrayList<>();
        c.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        // A worker runs briefly and allocates little: the quick compiler and the serial collector start soonest.
        c.add("-XX:TieredStopAtLevel=1");
        c.add("-XX:+UseSerialGC");
        c.add("-Xshare:auto");
        c.add("-Djava.library.path=" + System.getProperty("java.library.path", ""));
        String tmp = System.getProperty("java.io.tmpdir");
        if (tmp != null) c.add("-Djava.io.tmpdir=" + tmp);
        c.add("-cp");
        c.add(System.getProperty("java.class.path"));
        c.add(TranscodeCli.class.getName());
        c.add(WarmStart.FLAG);
        return c;
    }

    /**
     * The program's arguments for one stream: its figures on stdout when
     * they change, its commands on stdin, and no sink, so that it reads
     * nothing of its file back (the server reads it itself).
     */
    List<String> arguments(String size, int bitrate, String source, String file) {
        return arguments(size, bitrate, Double.NaN, List.of(), source, file);
    }

    /**
     * The same, with the source's duration as the server probed it (NaN when
     * not known), so that the worker has its figures' duration at once rather
     * than from a probe of its own beside the session's start, and the
     * options that choose the source's tracks.
     *
     * @param tracks the options that choose the source's tracks ({@link com.oku.transcode.serve.Tracks#flags})
     */
    List<String> arguments(String size, int bitrate, double durationSeconds, List<String> tracks, String source,
            String file) {
        List<String> c = new ArrayList<>(List.of("--size", size, "--bitrate", String.valueOf(bitrate), "--overwrite",
                "--progress=none", "--progress-file=-", "--commands=-", "--poll-ms", String.valueOf(pollMillis)));
        long ms = durationSeconds > 0 ? Math.round(durationSeconds * 1000.0) : 0;
        if (ms > 0 && ms <= Integer.MAX_VALUE) c.addAll(List.of("--duration-ms", String.valueOf(ms)));
        c.addAll(tracks);
        c.addAll(List.of("--", source, file));
        return c;
    }
}
