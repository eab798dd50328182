package com.oku.transcode;

/** How a stream ended, as its marker fill tells. */
public enum MarkerStatus {
    /** {@link Transcoder#MARKER_STATUS_OK} */
    OK(Transcoder.MARKER_STATUS_OK),
    /** {@link Transcoder#MARKER_STATUS_CODEC_ALLOC} */
    CODEC_ALLOC(Transcoder.MARKER_STATUS_CODEC_ALLOC),
    /** {@link Transcoder#MARKER_STATUS_DRM_PLAYING} */
    DRM_PLAYING(Transcoder.MARKER_STATUS_DRM_PLAYING),
    /** {@link Transcoder#MARKER_STATUS_RESOURCE_DEPLETED} */
    RESOURCE_DEPLETED(Transcoder.MARKER_STATUS_RESOURCE_DEPLETED),
    /** {@link Transcoder#MARKER_STATUS_UNKNOWN_ERROR} */
    UNKNOWN_ERROR(Transcoder.MARKER_STATUS_UNKNOWN_ERROR);

    private final int code;

    MarkerStatus(int code) {
        this.code = code;
    }

    /**
     * The value the marker packets carry.
     *
     * @return the value, e.g. -6010
     */
    public int code() {
        return code;
    }

    /**
     * The name of the constant in {@link Transcoder}.
     *
     * @return the name, e.g. "MARKER_STATUS_OK"
     */
    public String constantName() {
        return "MARKER_STATUS_" + name();
    }

    /**
     * The status a marker value stands for.
     *
     * @param code the value a marker packet carries
     * @return the status, or null for a value the library does not write
     */
    public static MarkerStatus of(int code) {
        for (MarkerStatus s : values()) {
            if (s.code == code) return s;
        }
        return null;
    }

    /**
     * The name of a marker value.
     *
     * @param code the value a marker packet carries
     * @return the constant's name, or "unknown status N"
     */
    public static String nameOf(int code) {
        MarkerStatus s = of(code);
        return s != null ? s.constantName() : "unknown status " + code;
    }
}
