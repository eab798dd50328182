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
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Where the library's log lines go. Our client stand-in reads, once when the
 * library loads, OKU_LOG_FILE (every Android log line of the process appended
 * to that file instead of stderr) and OKU_LOG_LEVEL (the lowest priority
 * written). A JVM cannot change its own environment, so when the run needs
 * them set the program starts itself again with them; then it reads the file
 * as it grows, shows the warnings and errors of this run above the bar, and
 * names the file at the end.
 */
final class LibraryLog {
    static final String FILE_VARIABLE = "OKU_LOG_FILE";
    static final String LEVEL_VARIABLE = "OKU_LOG_LEVEL";
    /** Set in the second process: "1", or "temporary" when the log file is the program's own. */
    static final String RELAUNCHED_VARIABLE = "OKU_TRANSCODE_RELAUNCHED";

    // The stand-in's line: "MM-DD HH:MM:SS.mmm PID TID P TAG: text".
    private static final Pattern LINE = Pattern.compile("^\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d+\\s+\\d+\\s+\\d+ ([VDIWEF]) (.*)$");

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
     * environment names, else a temporary one when the bar would share the
     * terminal with the library's lines or --verbose asks for them.
     */
    static Plan plan(Arguments.Options o, Map<String, String> env, boolean bar) {
        String level = o.verbose ? "verbose" : null;
        if (o.logFile != null) return new Plan(new File(o.logFile).getAbsolutePath(), level, false);
        String named = env.get(FILE_VARIABLE);
        if (named != null && !named.isEmpty()) return new Plan(named, level, false);
        if (bar || o.verbose) return new Plan(null, level, true);
        return new Plan(null, null, false);
    }

    /** Runs the program again with the plan's environment; answers its exit status. */
    static int relaunch(Plan plan, String[] args) throws IOException, InterruptedException {
        String file = plan.file;
        if (plan.temporary) {
            file = Files.createTempFile("transcode-", ".log").toString();
        } else {
            // Made (or appended to) here, so that a bad path is said plainly.
            new FileOutputStream(file, true).close();
        }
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
        env.put(RELAUNCHED_VARIABLE, plan.temporary ? "temporary" : "1");
        Process child = builder.start();
        Thread reaper = new Thread(child::destroy);
        Runtime.getRuntime().addShutdownHook(reaper);
        int status = child.waitFor();
        Runtime.getRuntime().removeShutdownHook(reaper);
        return status;
    }

    private final File file;
    private final boolean temporary;
    private long readTo;
    private int lines;
    private final StringBuilder partial = new StringBuilder();

    private LibraryLog(File file, boolean temporary) {
        this.file = file;
        this.temporary = temporary;
        this.readTo = file.length();  // this run's lines only
    }

    /** The log of this process, from the environment, before the library loads; null when it logs to stderr. */
    static LibraryLog ofThisProcess(Map<String, String> env) {
        String name = env.get(FILE_VARIABLE);
        if (name == null || name.isEmpty()) return null;
        return new LibraryLog(new File(name), "temporary".equals(env.get(RELAUNCHED_VARIABLE)));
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

    /** A line as shown to a person, or null when it is below a warning. */
    static String shown(String line) {
        Matcher m = LINE.matcher(line);
        if (!m.matches()) return "library: " + line;
        String priority = m.group(1);
        if (!priority.equals("W") && !priority.equals("E") && !priority.equals("F")) return null;
        return "library: " + priority + " " + m.group(2);
    }

    /** At the end: a temporary log that stayed empty goes; answers whether to name the file. */
    boolean keep() {
        if (temporary && lines == 0 && file.length() == 0) {
            file.delete();
            return false;
        }
        return true;
    }
}
