package com.oku.transcode.serve;

/** A flat JSON object of strings, numbers and nulls, in the order put. */
public final class Json {
    private final StringBuilder b = new StringBuilder("{");

    public Json put(String name, Object value) {
        if (b.length() > 1) b.append(", ");
        string(name);
        b.append(": ");
        // JSON has no NaN nor infinity: a figure not known (a duration that cannot be read) is null.
        boolean unknown = (value instanceof Double d && !Double.isFinite(d))
                || (value instanceof Float f && !Float.isFinite(f));
        if (value == null || unknown) {
            b.append("null");
        } else if (value instanceof Number || value instanceof Boolean) {
            b.append(value);
        } else {
            string(value.toString());
        }
        return this;
    }

    /** A value that is JSON already (an array of objects). */
    public Json putRaw(String name, String json) {
        if (b.length() > 1) b.append(", ");
        string(name);
        b.append(": ").append(json);
        return this;
    }

    private void string(String s) {
        b.append('"');
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            switch (c) {
                case '"' -> b.append("\\\"");
                case '\\' -> b.append("\\\\");
                case '\n' -> b.append("\\n");
                case '\r' -> b.append("\\r");
                case '\t' -> b.append("\\t");
                default -> {
                    if (c < 0x20 || c == 0x2028 || c == 0x2029) {
                        b.append(String.format("\\u%04x", (int) c));
                    } else {
                        b.append(c);
                    }
                }
            }
        }
        b.append('"');
    }

    @Override
    public String toString() {
        return b + "}";
    }
}
