package com.oku.transcode.cli;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Where the library's log lines go. Our client stand-in reads, once when the
 * library loads, OKU_LOG_FILE (every Android log line of the process appended
 * to that file instead of stderr) and OKU_LOG_LEVEL (the lowest priority
 * written), and switches to them at run time when asked in this process
 * (see {@link #switchInProcess}). Where it cannot (another client), the
 * program starts itself again with them set, since a JVM cannot change its
 * own environment. Either way it reads the file as it grows, shows the
 * warnings and errors of this run above the bar, and names the file at the
 * end.
 */
final class LibraryLog {
    static final String FILE_VARIABLE = "OKU_LOG_FILE";
    static final String LEVEL_VARIABLE = "OKU_LOG_LEVEL";
    /**
     * Set in the second process: "1" for a log file that was there before,
     * "made" for a --log file made for this run, "temporary" for the
     * program's own temporary file. The last two go when they stay empty.
     */
    static final String RELAUNCHED_VARIABLE = "OKU_TRANSCODE_RELAUNCHED";

    // The stand-in's line: "MM-DD HH:MM:SS.mmm PID TID P TAG: text".
    private static final Pattern LINE = Pattern.compile("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d+\\s+\\d+\\s+\\d+ ([VDIWEF]) (.*)$");

    private static final String SESSION_TAG = "OKU-JNI: ";

    /**
     * The session's lines that an ordinary run logs at warning or error
     * priority although nothing went wrong; shown only with --verbose. Each
     * is matched whole, after the session's tag.
     */
    static final List<Pattern> ROUTINE = List.of(
            // A seek empties the file by opening it again...
            Pattern.compile("File already opened! Now deleting\\.\\.\\."),
            // ...drops what the old position still delivers...
            Pattern.compile("### waiting MEDIA_TRANSCODER_SEEK_COMPLETE, ignoring DATA"),
            Pattern.compile("notify\\(MEDIA_TRANSCODER_COMPLETE\\) : a seek is outstanding, "
                    + "the end of the earlier position ignored"),
            // ...and writes the new position's first buffer at byte 0.
            Pattern.compile("seek success to 0 byte"),
            // A start on a session that ran before closes the old file.
            Pattern.compile("File already opened! Now closing\\.\\.\\."),
            // The end of a failed run: the error has already reset the
            // transcoder and left the file open; the program's stop and
            // release then say so. The error itself has its own lines.
            Pattern.compile("stop\\( \\) : transcoder already stopped \\(state=\\d+\\)"),
            Pattern.compile("Now closing file\\.\\.\\."));

    /** What the environment of the library should hold for a run. */
    record Plan(String file, String level, boolean temporary) {
        boolean needsRelaunch(Map<String, String> env) {
            if (env.containsKey(RELAUNCHED_VARIABLE)) return false;
            boolean fileDiffers = (file != null || temporary) && (temporary || !file.equals(env.get(FILE_VARIABLE)));
            boolean levelDiffers = level != null && !level.equalsIgnoreCase(env.getOrDefault(LEVEL_VARIABLE, ""));
            return fileDiffers || levelDiffers;
        }
    }

    /**
     * The plan for these options: the --log file, else the one the
     * environment names, else a temporary one, so that the library's lines
     * pass the program's filter whatever the progress mode. A run driven
     * through --commands=- stays one process (its driver knows its pid, and
     * may kill it): there the library writes to stderr unless a file is
     * named or --verbose asks.
     */
    static Plan plan(Arguments.Options o, Map<String, String> env) {
        String level = o.verbose ? "verbose" : null;
        if (o.logFile != null) return new Plan(new File(o.logFile).getAbsolutePath(), level, false);
        String named = env.get(FILE_VARIABLE);
        if (named != null && !named.isEmpty()) return new Plan(named, level, false);
        if (o.verbose || !"-".equals(o.commands)) return new Plan(null, level, true);
        return new Plan(null, null, false);
    }

    /**
     * In the second process: ends it when the first one goes without
     * passing a signal on (SIGKILL), so that no transcoding runs on behind
     * a program that has gone; the exit runs the interrupt's hook.
     */
    static void followParent() {
        ProcessHandle.current().parent().ifPresent(p -> p.onExit().thenRun(() -> System.exit(EXIT_PARENT_GONE)));
    }

    /** The exit status of a second process whose first one has gone: as SIGKILL's. */
    private static final int EXIT_PARENT_GONE = 137;

    /**
     * Sends the library's lines to the plan's file from now on, in this
     * process: no second JVM to start. Null where the client cannot switch
     * at run time (or the library does not load): the program then starts
     * itself again with the plan's environment.
     */
    static LibraryLog switchInProcess(Plan plan) throws IOException {
        LogFile made = LogFile.of(plan);
        String file = made.path;
        File log = new File(file);
        boolean switched;
        try {
            // The natives live beside the JNI library, which this loads.
            Class.forName(com.oku.transcode.Transcoder.class.getName());
            switched = switchTo0(file, plan.level);
        } catch (ClassNotFoundException | LinkageError e) {
            switched = false;
        }
        if (!switched) {
            if (made.made) removeIfEmpty(log);
            return null;
        }
        return new LibraryLog(log, made.made);
    }

    /** The plan's log file, made (or appended to) now, so that a bad path is said plainly. */
    private record LogFile(String path, boolean made) {
        static LogFile of(Plan plan) throws IOException {
            if (plan.temporary) return new LogFile(Files.createTempFile("transcode-", ".log").toString(), true);
            boolean made = !new File(plan.file).exists();
            new FileOutputStream(plan.file, true).close();
            return new LogFile(plan.file, made);
        }
    }

    private static native boolean switchTo0(String path, String level);

    /** Runs the program again with the plan's environment; answers its exit status. */
    static int relaunch(Plan plan, String[] args) throws IOException, InterruptedException {
        LogFile logFile = LogFile.of(plan);
        String file = logFile.path;
        boolean made = logFile.made;
        List<String> command = new ArrayList<>();
        command.add(ProcessHandle.current().info().command()
                .orElse(System.getProperty("java.home") + File.separator + "bin" + File.separator + "java"));
        command.addAll(ManagementFactory.getRuntimeMXBean().getInputArguments());
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(TranscodeCli.class.getName());
        command.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(command).inheritIO();
        Map<String, String> env = builder.environment();
        env.put(FILE_VARIABLE, file);
        if (plan.level != null) env.put(LEVEL_VARIABLE, plan.level);
        env.put(RELAUNCHED_VARIABLE, plan.temporary ? "temporary" : made ? "made" : "1");
        File log = new File(file);
        Process child;
        try {
            child = builder.start();
        } catch (IOException e) {
            if (made) removeIfEmpty(log);
            throw e;
        }
        // Ctrl-C reaches both processes; the second one may end before it
        // can tidy up, so the log this process made is looked at here too,
        // once the second one has gone.
        Thread reaper = new Thread(() -> {
            child.destroy();
            try {
                child.waitFor(REAP_SECONDS, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            if (made && !child.isAlive()) removeIfEmpty(log);
        });
        Runtime.getRuntime().addShutdownHook(reaper);
        int status = child.waitFor();
        try {
            Runtime.getRuntime().removeShutdownHook(reaper);
        } catch (IllegalStateException e) {
            // Shutting down already: the hook does the rest.
        }
        if (made) removeIfEmpty(log);
        return status;
    }

    private static final long REAP_SECONDS = 10;

    private final File file;
    private final boolean removable;
    private long readTo;
    private int lines;
    private final StringBuilder partial = new StringBuilder();

    private LibraryLog(File file, boolean removable) {
        this.file = file;
        this.removable = removable;
        this.readTo = file.length();  // this run's lines only
    }

    /** The log of this process, from the environment, before the library loads; null when it logs to stderr. */
    static LibraryLog ofThisProcess(Map<String, String> env) {
        String name = env.get(FILE_VARIABLE);
        if (name == null || name.isEmpty()) return null;
        String how = env.getOrDefault(RELAUNCHED_VARIABLE, "");
        return new LibraryLog(new File(name), how.equals("temporary") || how.equals("made"));
    }

    File file() {
        return file;
    }

    /** Lines written since the last call, each whole. */
    List<String> newLines() {
        List<String> out = new ArrayList<>();
        try (RandomAccessFile in = new RandomAccessFile(file, "r")) {
            long length = in.length();
            if (length < readTo) readTo = 0;  // emptied by someone
            if (length == readTo) return out;
            byte[] data = new byte[(int) Math.min(length - readTo, 1 << 20)];
            in.seek(readTo);
            in.readFully(data);
            readTo += data.length;
            partial.append(new String(data, StandardCharsets.UTF_8));
        } catch (IOException e) {
            return out;
        }
        int nl;
        while ((nl = partial.indexOf("\n")) >= 0) {
            out.add(partial.substring(0, nl));
            partial.delete(0, nl + 1);
            lines++;
        }
        return out;
    }

    /** How many lines this run has added. */
    int lines() {
        return lines;
    }

    /**
     * A line as shown to a person, or null when it is below a warning, or
     * routine and `verbose` is not asked for.
     */
    static String shown(String line, boolean verbose) {
        Matcher m = LINE.matcher(line);
        if (!m.matches()) return "library: " + line;
        String priority = m.group(1);
        if (!priority.equals("W") && !priority.equals("E") && !priority.equals("F")) return null;
        if (!verbose && routine(m.group(2))) return null;
        return "library: " + priority + " " + m.group(2);
    }

    /** Whether a line of the log is a warning (shown, but not by --quiet, which shows errors only). */
    static boolean warning(String line) {
        Matcher m = LINE.matcher(line);
        return m.matches() && m.group(1).equals("W");
    }

    /** Whether a line's text (tag and message) is one of the ROUTINE ones. */
    static boolean routine(String tagged) {
        if (!tagged.startsWith(SESSION_TAG)) return false;
        String text = tagged.substring(SESSION_TAG.length());
        for (Pattern p : ROUTINE) {
            if (p.matcher(text).matches()) return true;
        }
        return false;
    }

    /** At the end: a log the program made that stayed empty goes; answers whether it is kept. */
    boolean keep() {
        if (removable && lines == 0 && removeIfEmpty(file)) return false;
        return true;
    }

    /** Whether the program made this log for the run (so that it goes when empty). */
    boolean made() {
        return removable;
    }

    /** Removes a file that holds nothing; answers whether it is gone. */
    static boolean removeIfEmpty(File f) {
        if (!f.exists()) return true;
        return f.length() == 0 && f.delete();
    }
}
