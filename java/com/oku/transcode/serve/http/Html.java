package com.oku.transcode.serve.http;

import java.net.URLEncoder;
import java.nio.charset.StandardCharsets;
import java.util.Locale;

/** What the pages put into HTML: text and attribute values escaped, query values encoded, figures in words. */
final class Html {
    private Html() {}

    /** Text safe in an element and in a quoted attribute. */
    static String escape(String s) {
        StringBuilder b = new StringBuilder(s.length() + 16);
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            switch (c) {
                case '&' -> b.append("&amp;");
                case '<' -> b.append("&lt;");
                case '>' -> b.append("&gt;");
                case '"' -> b.append("&quot;");
                case '\'' -> b.append("&#39;");
                default -> b.append(c);
            }
        }
        return b.toString();
    }

    /** A query value, %-encoded as the server's query parser decodes it. */
    static String query(String s) {
        return URLEncoder.encode(s, StandardCharsets.UTF_8);
    }

    /** h:mm:ss (m:ss under an hour); an empty text for an unknown duration. */
    static String clock(double seconds) {
        if (!(seconds > 0) || Double.isInfinite(seconds)) return "";
        long s = Math.round(seconds);
        if (s >= 3600) return String.format(Locale.ROOT, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
        return String.format(Locale.ROOT, "%d:%02d", s / 60, s % 60);
    }

    /** Bytes as people read them: 1.5 MB, 640 kB, 12 bytes. */
    static String bytes(long n) {
        if (n < 1000) return n + (n == 1 ? " byte" : " bytes");
        String[] units = {"kB", "MB", "GB", "TB"};
        double v = n;
        int u = -1;
        while (v >= 1000 && u < units.length - 1) {
            v /= 1000;
            u++;
        }
        return String.format(Locale.ROOT, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    }

    /** A bitrate as people read it: 2 Mbit/s, 500 kbit/s. */
    static String bitrate(int bitsPerSecond) {
        if (bitsPerSecond % 1_000_000 == 0) return bitsPerSecond / 1_000_000 + " Mbit/s";
        if (bitsPerSecond >= 1_000_000) return String.format(Locale.ROOT, "%.1f Mbit/s", bitsPerSecond / 1e6);
        return Math.round(bitsPerSecond / 1e3) + " kbit/s";
    }

    /** A page's start, to its open {@code <body>}: the title and the pages' style sheet. */
    static StringBuilder head(String title) {
        return new StringBuilder("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n")
                .append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>")
                .append(Html.escape(title)).append("</title>\n<link rel=\"stylesheet\" href=\"/assets/watch.css\">\n")
                .append("</head>\n<body>\n");
    }
}
