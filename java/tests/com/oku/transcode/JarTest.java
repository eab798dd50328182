package com.oku.transcode;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/**
 * The jars as delivered: the library's classes at Java 7's class-file level
 * with nothing of the Java 8+ (or Android-less) API in them, versioned
 * manifests, and a program jar that runs with java -jar.
 */
public final class JarTest {
    static final String VERSION = "1.1.0";
    static final int JAVA_7 = 51;
    // Not in Java 7, or not on Android 4.4 (java.nio.file came with API 26).
    static final String[] FOREIGN = {"java/nio/file/", "java/time/", "java/util/stream/", "java/util/function/",
        "java/lang/invoke/", "LambdaMetafactory"};

    static byte[] read(JarFile jar, JarEntry e) throws IOException {
        try (InputStream in = jar.getInputStream(e)) {
            return in.readAllBytes();
        }
    }

    static boolean contains(byte[] data, String text) {
        byte[] t = text.getBytes(StandardCharsets.US_ASCII);
        outer:
        for (int i = 0; i + t.length <= data.length; i++) {
            for (int j = 0; j < t.length; j++) {
                if (data[i + j] != t[j]) continue outer;
            }
            return true;
        }
        return false;
    }

    public static void main(String[] args) throws Exception {
        Check c = new Check("JarTest", 60);
        File libraryJar = new File(args[1]);
        File cliJar = new File(args[2]);

        c.that(libraryJar.getCanonicalFile().getName().equals("oku-transcoder-" + VERSION + ".jar"),
                "the library jar is versioned: " + libraryJar.getCanonicalFile().getName());
        c.that(cliJar.getCanonicalFile().getName().equals("oku-transcoder-cli-" + VERSION + ".jar"),
                "the program jar is versioned: " + cliJar.getCanonicalFile().getName());

        List<String> classes = new ArrayList<>();
        try (JarFile jar = new JarFile(libraryJar)) {
            c.equal(VERSION, jar.getManifest().getMainAttributes().getValue(Attributes.Name.IMPLEMENTATION_VERSION),
                    "the library jar's Implementation-Version");
            for (Enumeration<JarEntry> en = jar.entries(); en.hasMoreElements(); ) {
                JarEntry e = en.nextElement();
                if (!e.getName().endsWith(".class")) continue;
                classes.add(e.getName());
                byte[] data = read(jar, e);
                int major = (data[6] & 0xFF) << 8 | (data[7] & 0xFF);
                c.equal(JAVA_7, major, e.getName() + ": class-file major version");
                for (String f : FOREIGN) {
                    if (contains(data, f)) c.that(false, e.getName() + " uses " + f);
                }
            }
        }
        for (String name : new String[] {"Transcoder", "TranscodeSession", "TranscodedInputStream", "MarkerFill",
            "MarkerStatus", "Result", "TranscodeException", "Progress", "OffsetTracker"}) {
            c.that(classes.contains("com/oku/transcode/" + name + ".class"), "the library jar holds " + name);
        }
        c.that(classes.stream().noneMatch(n -> n.contains("/cli/")), "and nothing of the program");

        // The ten natives, as the library exports them.
        Class<?> t = Class.forName("com.oku.transcode.Transcoder", false, JarTest.class.getClassLoader());
        String[] natives = {"create()int", "setParam(int,int,int,int,java.lang.String,java.lang.String)int", "start()int",
            "stop()int", "seek(int,long)int", "release()int", "getTranscodingBlockSize()int",
            "getTranscodingPercent()int", "getTranscodingTotalSize()long", "getTranscodingCurOffset()long"};
        List<String> found = new ArrayList<>();
        for (Method m : t.getDeclaredMethods()) {
            if (!Modifier.isNative(m.getModifiers())) continue;
            StringBuilder s = new StringBuilder(m.getName()).append('(');
            Class<?>[] p = m.getParameterTypes();
            for (int i = 0; i < p.length; i++) s.append(i > 0 ? "," : "").append(p[i].getName());
            found.add(s.append(')').append(m.getReturnType().getName()).toString());
            c.that(Modifier.isStatic(m.getModifiers()) && Modifier.isPublic(m.getModifiers()), m.getName() + " is public static");
        }
        c.that(found.size() == natives.length && found.containsAll(List.of(natives)), "the ten natives: " + found);

        try (JarFile jar = new JarFile(cliJar)) {
            Attributes a = jar.getManifest().getMainAttributes();
            c.equal("com.oku.transcode.cli.TranscodeCli", a.getValue(Attributes.Name.MAIN_CLASS), "Main-Class");
            c.equal(VERSION, a.getValue(Attributes.Name.IMPLEMENTATION_VERSION), "the program jar's Implementation-Version");
            String classPath = a.getValue(Attributes.Name.CLASS_PATH);
            String[] entries = classPath == null ? new String[] {""} : classPath.split(" ");
            File beside = new File(cliJar.getParentFile(), entries[0]);
            c.that(classPath != null && beside.isFile()
                            && beside.getCanonicalFile().equals(libraryJar.getCanonicalFile()),
                    "Class-Path names the library jar beside it first: " + classPath);
            for (int i = 1; i < entries.length; i++) {
                c.that(entries[i].startsWith("/") && new File(entries[i]).isFile(),
                        "Class-Path names the system's jar " + entries[i] + " by its absolute path");
            }
        }
        // The program jar alone on a class path finds the serve mode's HTTP server through its manifest.
        try (java.net.URLClassLoader alone = new java.net.URLClassLoader(new java.net.URL[] {cliJar.toURI().toURL()},
                ClassLoader.getPlatformClassLoader())) {
            Class<?> jetty = null;
            try {
                jetty = Class.forName("org.eclipse.jetty.server.Server", false, alone);
            } catch (ClassNotFoundException e) {
                // Said by the check below.
            }
            c.that(jetty != null && jetty.getClassLoader() == alone, "the program jar alone finds Jetty");
        }
        c.finish();
    }
}
