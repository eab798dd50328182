package com.oku.transcode.serve;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.Objects;

import com.oku.transcode.Transcoder;

/**
 * A source file named by a request, checked against the served folder: the
 * path the session is given is the file's real path, which lies inside the
 * root's real path (a link that leads out is out), names a regular file and
 * is readable. It is that file as it was when named: another file put in its
 * place (another inode), or the file written since (another size or
 * modification time), is another source. It carries the tracks a stream
 * of it plays: {@code audio}, the sound track (an index into the probe's
 * sound tracks, -1 for the one the source flags default), and {@code burn},
 * the subtitle track drawn into the picture (-1 for none).
 */
public record Source(Path path, String name, Object fileKey, long size, long modified, int audio, int burn) {
    /** The file with the default sound and no subtitles drawn. */
    public Source(Path path, String name, Object fileKey, long size, long modified) {
        this(path, name, fileKey, size, modified, -1, -1);
    }

    /** A source whose file is not looked at (its identity unknown: it matches only itself). */
    public Source(Path path, String name) {
        this(path, name, null, -1, -1);
    }

    /** The same file with other tracks. */
    public Source withTracks(int audio, int burn) {
        return new Source(path, name, fileKey, size, modified, audio, burn);
    }

    /** Whether streams of both play the same tracks. */
    public boolean sameTracks(Source other) {
        return audio == other.audio && burn == other.burn;
    }

    /** Whether the same file, unchanged, is behind both. */
    public boolean sameFile(Source other) {
        return path.equals(other.path) && fileKey != null && Objects.equals(fileKey, other.fileKey)
                && size == other.size && modified == other.modified;
    }

    /** The longest src (or listed folder) a request may name, in characters. */
    public static final int MAX_NAME = 1024;

    /**
     * Resolves {@code src} (relative to {@code root}, a real path) or refuses it. Nothing in
     * {@code work} (the folder the streams grow in, a real path; null for none) is a source.
     *
     * @throws Refusal 400 for a malformed name, 414 an overlong one, 403 outside the root or
     *                 unreadable, 404 missing, 415 not a regular file
     */
    public static Source resolve(Path root, Path work, String src) throws Refusal {
        Path real = confined(root, work, "src", src);
        if (!Files.isRegularFile(real, LinkOption.NOFOLLOW_LINKS)) {
            throw new Refusal(415, "src " + quote(src) + " is not a regular file");
        }
        if (!Files.isReadable(real)) throw new Refusal(403, "src " + quote(src) + " cannot be read");
        int bytes = real.toString().getBytes(StandardCharsets.UTF_8).length;
        if (bytes >= Transcoder.MAX_PATH_BYTES) {
            throw new Refusal(414, "the path of src is " + bytes + " bytes long; the library takes less than "
                    + Transcoder.MAX_PATH_BYTES);
        }
        BasicFileAttributes file;
        try {
            file = Files.readAttributes(real, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        } catch (IOException e) {
            throw new Refusal(404, "src " + quote(src) + " cannot be reached");
        }
        // A file system without inodes gives no key: the path stands for it.
        Object key = file.fileKey() != null ? file.fileKey() : real;
        return new Source(real, root.relativize(real).toString(), key, file.size(), file.lastModifiedTime().toMillis());
    }

    /**
     * The real path that {@code name} (the request's parameter {@code param}, relative to
     * {@code root}) leads to, confined as a source is: inside the root's real path, outside
     * {@code work}; what it is (file, folder) is for the caller to check.
     *
     * @throws Refusal 400 for a malformed name, 414 an overlong one, 403 outside the root or
     *                 unreadable, 404 missing
     */
    public static Path confined(Path root, Path work, String param, String name) throws Refusal {
        if (name.isEmpty()) throw new Refusal(400, param + " is empty");
        if (name.length() > MAX_NAME) {
            throw new Refusal(414, param + " is " + name.length() + " characters long; at most " + MAX_NAME);
        }
        for (int i = 0; i < name.length(); i++) {
            if (name.charAt(i) < 0x20 || name.charAt(i) == 0x7F) throw new Refusal(400, param + " holds a control character");
        }
        Path lexical;
        try {
            lexical = root.resolve(name).normalize();
        } catch (InvalidPathException e) {
            throw new Refusal(400, param + " is not a path: " + e.getReason());
        }
        // Said before anything is looked up, so that nothing outside is probed.
        if (!lexical.startsWith(root)) throw new Refusal(403, param + " " + quote(name) + " lies outside the served folder");
        if (work != null && lexical.startsWith(work)) {
            throw new Refusal(403, param + " " + quote(name) + " lies in the server's own folder of streams");
        }
        Path real;
        try {
            real = lexical.toRealPath();
        } catch (NoSuchFileException e) {
            throw new Refusal(404, (param.equals("src") ? "no such file: " : "no such " + param + ": ") + quote(name));
        } catch (AccessDeniedException e) {
            throw new Refusal(403, param + " " + quote(name) + " cannot be read");
        } catch (IOException e) {
            throw new Refusal(404, param + " " + quote(name) + " cannot be reached");
        }
        if (!real.startsWith(root)) throw new Refusal(403, param + " " + quote(name) + " leads outside the served folder");
        if (work != null && real.startsWith(work)) {
            throw new Refusal(403, param + " " + quote(name) + " lies in the server's own folder of streams");
        }
        return real;
    }

    /** A name as a message quotes it: in single quotes, cut after 120 characters. */
    public static String quote(String s) {
        String shown = s.length() > 120 ? s.substring(0, 120) + "..." : s;
        return "'" + shown + "'";
    }

    /** Printable and short: a hostile target never breaks the log's lines. */
    public static String shown(String s) {
        StringBuilder b = new StringBuilder();
        int limit = Math.min(s.length(), 200);
        for (int i = 0; i < limit; i++) {
            char c = s.charAt(i);
            if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') b.append(String.format("\\x%02x", (int) c & 0xFF));
            else b.append(c);
        }
        if (s.length() > limit) b.append("...(").append(s.length()).append(" characters)");
        return b.toString();
    }
}
