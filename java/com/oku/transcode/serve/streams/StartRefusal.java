package com.oku.transcode.serve.streams;

import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

/**
 * What a worker that ended before its stream ran means for the request
 * that started it: the program's exit status, its last message and the
 * refused call of its last line, mapped to an HTTP status in one place.
 */
final class StartRefusal {
    /** The program's exit status for its own files' failures (the service, the library). */
    private static final int EXIT_IO = 4;

    private StartRefusal() {}

    /**
     * @param refused the last line when it named a refused call, else null
     * @param said    the program's last message ("transcode: " taken off), null for none
     * @param status  the worker's exit status
     */
    static Refusal of(FiguresLine refused, String said, int status, Source source) {
        if (refused == null) {
            return new Refusal(500, "the worker " + exitWords(status) + " before it started" + (said != null ? ": " + said : ""));
        }
        String result = refused.result() != null ? refused.result() : "";
        String call = refused.call();
        // The program's own message, without its hint: "start answered 4 TC_ERROR_MEDIA".
        String message = said != null && said.startsWith(call + " answered ") ? said.replaceFirst(": .*$", "")
                : call + " answered " + result;
        if (status == EXIT_IO) return new Refusal(500, said != null ? said : message);
        return switch (result) {
            case "TC_ERROR_MEDIA" -> new Refusal(415, "src " + Source.quote(source.name())
                    + " is not a media file the transcoder can read (it needs a video stream): " + message);
            case "TC_ERROR_RESOLUTION", "TC_ERROR_BITRATE" -> new Refusal(400, message);
            default -> new Refusal(503, "the library refused: " + message);
        };
    }

    /** How a process ended, in words: "ended: signal 9", "ended: exit status 3", or "is running". */
    static String exitWords(int status) {
        if (status > 128) return "ended: signal " + (status - 128);
        return status < 0 ? "is running" : "ended: exit status " + status;
    }
}
