package com.oku.transcode;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.util.Arrays;

/**
 * The session layer over the real library and the FFmpeg engine, on clips
 * made here with ffmpeg: named results, states, progress values, the stream
 * of the growing file through completion, seeks and stops, and close.
 */
public final class SessionTest {
    static File clip(File dir, String name, int seconds, String size) throws IOException, InterruptedException {
        File out = new File(dir, name);
        Process p = new ProcessBuilder("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", String.valueOf(seconds), "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", out.getPath())
                .inheritIO().start();
        if (p.waitFor() != 0) throw new IOException("ffmpeg could not make " + out);
        return out;
    }

    interface Call {
        void run() throws TranscodeException;
    }

    static Result refusal(Call call) {
        try {
            call.run();
            return Result.OK;
        } catch (TranscodeException e) {
            return e.result();
        }
    }

    static byte[] readAll(TranscodedInputStream in) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] b = new byte[Transcoder.BLOCK_BYTES];
        for (int n; (n = in.read(b)) != -1; ) out.write(b, 0, n);
        return out.toByteArray();
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("SessionTest", 100);
        File dir = new File(args[0]);
        dir.mkdirs();
        File small = clip(dir, "small.mp4", 3, "320x240");
        File longer = clip(dir, "longer.mp4", 6, "640x480");
        String dest = new File(dir, "out.ts").getPath();

        TranscodeSession s = TranscodeSession.create();
        c.equal(TranscodeSession.State.CREATED, s.state(), "created");
        try {
            TranscodeSession.create();
            c.that(false, "a second open session is refused");
        } catch (IllegalStateException e) {
            c.that(true, "a second open session is refused: " + e.getMessage());
        }
        c.equal(Result.RESOLUTION, refusal(() -> s.configure(1920, 1080, 2000000, small.getPath(), dest)), "1920x1080");
        c.equal(Result.BITRATE, refusal(() -> s.configure(640, 480, 1000, small.getPath(), dest)), "1000 bit/s");
        StringBuilder longPath = new StringBuilder(dir.getPath()).append('/');
        while (longPath.length() < 300) longPath.append('x');
        c.equal(Result.MEDIA, refusal(() -> s.configure(640, 480, 2000000, small.getPath(), longPath.toString())),
                "a destination of 300 bytes");
        c.equal(TranscodeSession.State.CREATED, s.state(), "refused parameters leave it created");
        c.equal(Result.MEDIA, refusal(() -> {
            s.configure(320, 240, 500000, new File(dir, "missing.mp4").getPath(), dest);
            s.start();
        }), "a missing source is refused by start");
        c.equal(TranscodeSession.State.CONFIGURED, s.state(), "a refused start leaves it configured");
        s.stop();
        c.equal(TranscodeSession.State.CONFIGURED, s.state(), "stop before any start does nothing");

        // A whole run through the stream.
        s.configure(320, 240, 500000, small.getPath(), dest);
        s.start();
        c.equal(TranscodeSession.State.STARTED, s.state(), "started");
        TranscodedInputStream in = s.openStream(5);
        byte[] got = readAll(in);
        Progress end = s.lastProgress();
        byte[] file = Files.readAllBytes(new File(dest).toPath());
        c.that(Arrays.equals(file, got), "the stream handed on the whole file (" + got.length + " bytes)");
        c.equal(TranscodeSession.State.COMPLETED, end.state(), "completed");
        c.equal(101, end.percent(), "percent 101");
        c.equal((long) file.length, end.bytes(), "the last poll's bytes are the file's length");
        c.equal((long) file.length, end.expectedBytes(), "at the end the expected size is the actual size");
        c.that(in.end() != null && in.end().isSuccess() && in.end().fills() == 1, "the stream ended with " + in.end());
        c.that(end.elapsedMillis() > 0 && end.restarts() == 0, "elapsed " + end.elapsedMillis() + " ms, no restart");

        // A seek once completed: the stream runs again from there.
        s.seek(1000);
        c.equal(TranscodeSession.State.STARTED, s.state(), "a seek after the completion starts it again");
        TranscodedInputStream again = s.openStream(5);
        byte[] rest = readAll(again);
        Progress afterSeek = s.lastProgress();
        c.that(afterSeek.restarts() == 1 && afterSeek.state() == TranscodeSession.State.COMPLETED,
                "completed again, after one restart: " + afterSeek);
        c.that(Arrays.equals(Files.readAllBytes(new File(dest).toPath()), rest) && rest.length < got.length,
                "the file holds the stream from 1 s on, and the stream handed on just that (" + rest.length + " bytes)");
        c.that(again.end() != null && again.end().isSuccess(), "ended with success again");
        s.stop();
        c.equal(TranscodeSession.State.STOPPED, s.state(), "stopped");

        // A seek in the middle, seen by a reader through the listener.
        s.configure(1280, 720, 8000000, longer.getPath(), dest);
        s.start();
        TranscodedInputStream mid = s.openStream(5);
        final ByteArrayOutputStream sink = new ByteArrayOutputStream();
        final int[] restarts = {0};
        mid.setRestartListener(n -> {
            restarts[0] = n;
            sink.reset();
        });
        byte[] b = new byte[4096];
        boolean sought = false;
        long lastBytes = 0;
        boolean growing = true;
        for (int n; (n = mid.read(b)) != -1; ) {
            sink.write(b, 0, n);
            Progress p = s.poll();
            if (!sought && p.percent() >= 20 && p.percent() <= 100) {
                s.seek(3000);
                sought = true;
                lastBytes = 0;
                continue;
            }
            if (p.bytes() < lastBytes) growing = false;
            lastBytes = p.bytes();
        }
        c.that(sought, "a seek was made at 20 %");
        c.equal(1, restarts[0], "the reader was told of the restart");
        c.that(growing, "between restarts the polled bytes only grow");
        c.equal(TranscodeSession.State.COMPLETED, s.poll().state(), "and it completed");
        c.that(Arrays.equals(Files.readAllBytes(new File(dest).toPath()), sink.toByteArray()),
                "what the reader kept since the restart is the file (" + sink.size() + " bytes)");
        c.that(mid.end() != null && mid.end().isSuccess(), "ended with success: " + mid.end());

        // A stop in the middle: the file keeps what was written, without a fill.
        s.stop();
        s.configure(1280, 720, 8000000, longer.getPath(), dest);
        s.start();
        TranscodedInputStream stopped = s.openStream(5);
        ByteArrayOutputStream partial = new ByteArrayOutputStream();
        while (s.poll().percent() < 10) Thread.sleep(5);
        s.stop();
        byte[] tail = readAll(stopped);
        partial.write(tail);
        c.that(Arrays.equals(Files.readAllBytes(new File(dest).toPath()), partial.toByteArray()) && tail.length > 0,
                "after a stop the stream hands on the file as it stays (" + tail.length + " bytes)");
        c.equal(null, stopped.end(), "with no end status");

        // Closing a started session stops it first.
        s.configure(320, 240, 500000, small.getPath(), dest);
        s.start();
        s.close();
        c.equal(TranscodeSession.State.CLOSED, s.state(), "closed");
        c.equal(Transcoder.TC_ERROR_NOT_CREATED, Transcoder.getTranscodingPercent(), "no native session after close");
        s.close();
        try {
            s.poll();
            c.that(false, "a closed session answers no more");
        } catch (IllegalStateException e) {
            c.that(true, "a closed session answers no more: " + e.getMessage());
        }

        try (TranscodeSession next = TranscodeSession.create()) {
            c.equal(TranscodeSession.State.CREATED, next.state(), "a new session after the close");
            c.equal(Result.FILE, refusal(() -> {
                next.configure(320, 240, 500000, small.getPath(), small.getPath());
                next.start();
            }), "a destination that is the source");
        }
        c.finish();
    }
}
