package com.oku.transcode.serve.streams;

/**
 * One key=value line of a worker ({@code --progress-file=-}), read by a
 * scan of its characters: the server reads one a poll of every stream, so
 * no regular expression and no map per line. Numbers it cannot read keep
 * the value given as their default.
 *
 * @param state     the program's state (running, done, failed, stopped), null when the line has none
 * @param status    the end status of the last line, null before it ("none" included)
 * @param last      the run's last line: it carries status=
 * @param call      the refused call on a refusal's last line, else null
 * @param result    that call's result, else null
 */
record FiguresLine(String state, long bytes, int percent, int restarts, long expectedBytes, long elapsedMillis,
                   String status, boolean last, String call, String result) {

    /** The figures of {@code line}; numbers it does not carry are those of {@code before}. */
    static FiguresLine parse(String line, int restartsBefore, long expectedBefore, long elapsedBefore) {
        String state = null;
        String status = null;
        String call = null;
        String result = null;
        boolean last = false;
        long bytes = 0;
        int percent = 0;
        int restarts = restartsBefore;
        long expected = expectedBefore;
        long elapsed = elapsedBefore;
        int n = line.length();
        int at = 0;
        while (at < n) {
            int end = line.indexOf(' ', at);
            if (end < 0) end = n;
            int eq = line.indexOf('=', at);
            if (eq > at && eq < end) {
                String value = line.substring(eq + 1, end);
                switch (line.substring(at, eq)) {
                    case "state" -> state = value;
                    case "status" -> {
                        last = true;
                        status = value;
                    }
                    case "call" -> call = value;
                    case "result" -> result = value;
                    case "bytes" -> bytes = number(value, 0);
                    case "percent" -> percent = (int) number(value, 0);
                    case "restarts" -> restarts = (int) number(value, restartsBefore);
                    case "expected_bytes" -> expected = number(value, expectedBefore);
                    case "elapsed_ms" -> elapsed = number(value, elapsedBefore);
                    default -> { }
                }
            }
            at = end + 1;
        }
        return new FiguresLine(state, bytes, percent, restarts, expected, elapsed, status, last, call, result);
    }

    /** A whole number of up to 18 digits, or {@code otherwise}. */
    static long number(String s, long otherwise) {
        int n = s.length();
        int i = n > 0 && s.charAt(0) == '-' ? 1 : 0;
        if (n == i || n - i > 18) return otherwise;
        long v = 0;
        for (; i < n; i++) {
            char c = s.charAt(i);
            if (c < '0' || c > '9') return otherwise;
            v = v * 10 + (c - '0');
        }
        return s.charAt(0) == '-' ? -v : v;
    }

    /** The end status named by the last line, null for none or before it. */
    String endStatus() {
        return last && !"none".equals(status) ? status : null;
    }
}
