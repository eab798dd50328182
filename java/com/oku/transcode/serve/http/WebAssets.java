package com.oku.transcode.serve.http;

import com.oku.transcode.serve.Refusal;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * The pages' static files, {@code /assets/NAME}, from the jar's resources
 * ({@code com/oku/transcode/serve/web/}): read once, each with its type and an
 * ETag, so that a browser revalidates them with a 304 rather than loading
 * them again.
 */
final class WebAssets {
    static final String PREFIX = "/assets/";

    record Asset(String type, byte[] bytes, String etag) {}

    private static final Map<String, String> TYPES = new LinkedHashMap<>();

    static {
        TYPES.put("hls.min.js", "text/javascript; charset=utf-8");
        TYPES.put("watch.js", "text/javascript; charset=utf-8");
        TYPES.put("tracks.js", "text/javascript; charset=utf-8");
        TYPES.put("watch.css", "text/css; charset=utf-8");
        TYPES.put("LICENSE.hls.js", "text/plain; charset=utf-8");
    }

    /** Where the files lie among the jar's resources. */
    private static final String RESOURCES = "/com/oku/transcode/serve/web/";

    private final Map<String, Asset> assets = new LinkedHashMap<>();

    /** @throws UncheckedIOException when a file is missing from the jar (a broken build) */
    WebAssets() {
        for (Map.Entry<String, String> e : TYPES.entrySet()) {
            byte[] b = resource(e.getKey());
            assets.put(e.getKey(), new Asset(e.getValue(), b, "\"" + digest(b) + "\""));
        }
    }

    private static byte[] resource(String name) {
        try (InputStream in = WebAssets.class.getResourceAsStream(RESOURCES + name)) {
            if (in == null) throw new UncheckedIOException(new IOException("the jar lacks " + RESOURCES.substring(1) + name));
            return in.readAllBytes();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static String digest(byte[] b) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(b), 0, 16);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);  // every JDK has SHA-256
        }
    }

    /** The asset of that name, or null. */
    Asset get(String name) {
        return assets.get(name);
    }

    /** The file {@code path} names ({@code /assets/NAME}), or 404. */
    void send(Exchange x, String path, Outcome o) throws Refusal, IOException {
        Asset a = get(path.substring(PREFIX.length()));
        if (a == null) throw new Refusal(404, "no such asset; there are " + String.join(", ", assets.keySet()));
        x.setHeader("Content-Type", a.type());
        x.setHeader("ETag", a.etag());
        x.setHeader("Cache-Control", "no-cache");
        x.setHeader("X-Content-Type-Options", "nosniff");
        if (matches(x.requestHeader("If-None-Match"), a.etag())) {
            o.status = 304;
            o.note = "not modified";
            x.respond(304, 0);
            return;
        }
        o.status = 200;
        x.respond(200, a.bytes().length);
        if (x.isHead()) return;
        try (OutputStream body = x.body()) {
            body.write(a.bytes());
        }
        o.bytes = a.bytes().length;
    }

    /** An If-None-Match list (or *) naming this ETag; weak tags compare as strong ones here. */
    static boolean matches(String header, String etag) {
        if (header == null) return false;
        for (String t : header.split(",")) {
            String tag = t.trim();
            if (tag.startsWith("W/")) tag = tag.substring(2);
            if (tag.equals("*") || tag.equals(etag)) return true;
        }
        return false;
    }
}
