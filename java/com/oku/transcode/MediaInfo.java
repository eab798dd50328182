package com.oku.transcode;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

/**
 * What a source holds, as the transcoder service's FFmpeg probes it: its
 * duration, its container and its streams. An immutable snapshot; see
 * {@link TranscoderService#probe(String)}.
 */
public final class MediaInfo {
    /** What a stream carries. */
    public enum Kind {
        /** Moving pictures. */
        VIDEO,
        /** Sound. */
        AUDIO,
        /** Subtitles. */
        SUBTITLE,
        /** One still picture, such as the cover art of a music file: not video. */
        ATTACHED_PICTURE,
        /** Anything else (data, attachments). */
        OTHER
    }

    /** The order of an interlaced picture's fields, by the one shown first. */
    public enum FieldOrder {
        /** The stream does not tell. */
        UNKNOWN,
        /** Whole pictures, no fields. */
        PROGRESSIVE,
        /** Interlaced, the top field shown first. */
        TOP_FIRST,
        /** Interlaced, the bottom field shown first. */
        BOTTOM_FIRST
    }

    /** One stream of the source, in the container's order. */
    public static final class Stream {
        private final Kind kind;
        private final String codec;
        private final int width;
        private final int height;
        private final int rotation;
        private final int aspectWidth;
        private final int aspectHeight;
        private final int rateNumerator;
        private final int rateDenominator;
        private final FieldOrder fieldOrder;
        private final int channels;
        private final int sampleRate;
        private final String language;
        private final boolean isDefault;
        private final int subtitleForm;
        private final boolean isForced;
        private final String title;

        // Made by the natives; the numbers are the client's, already checked.
        Stream(int kind, String codec, int width, int height, int rotation, int aspectWidth, int aspectHeight,
               int rateNumerator, int rateDenominator, int fieldOrder, int channels, int sampleRate, String language,
               boolean isDefault, int subtitleForm, boolean isForced, String title) {
            Kind[] kinds = Kind.values();
            FieldOrder[] orders = FieldOrder.values();
            this.kind = kind >= 0 && kind < kinds.length ? kinds[kind] : Kind.OTHER;
            this.codec = codec != null ? codec : "";
            this.width = width;
            this.height = height;
            this.rotation = rotation;
            this.aspectWidth = aspectWidth;
            this.aspectHeight = aspectHeight;
            this.rateNumerator = rateNumerator;
            this.rateDenominator = rateDenominator;
            this.fieldOrder = fieldOrder >= 0 && fieldOrder < orders.length ? orders[fieldOrder] : FieldOrder.UNKNOWN;
            this.channels = channels;
            this.sampleRate = sampleRate;
            this.language = language;
            this.isDefault = isDefault;
            this.subtitleForm = subtitleForm;
            this.isForced = isForced;
            this.title = title;
        }

        /** @return what the stream carries */
        public Kind kind() {
            return kind;
        }

        /** @return FFmpeg's name of its codec ("h264", "aac"); empty when not known */
        public String codec() {
            return codec;
        }

        /** @return a picture's width in pixels as stored (before any rotation); 0 for no picture */
        public int width() {
            return width;
        }

        /** @return a picture's height in pixels as stored (before any rotation); 0 for no picture */
        public int height() {
            return height;
        }

        /** @return degrees clockwise that turn the video upright: 0, 90, 180 or 270 */
        public int rotation() {
            return rotation;
        }

        /**
         * The width term of the picture's display aspect, as a player shows it
         * (the container's aspect before the bitstream's; square pixels when
         * neither says), reduced: 16 of 16:9.
         *
         * @return the width term; 0 for no picture
         */
        public int aspectWidth() {
            return aspectWidth;
        }

        /** @return the height term of the display aspect (9 of 16:9); 0 for no picture */
        public int aspectHeight() {
            return aspectHeight;
        }

        /** @return the display aspect as width over height (1.777... for 16:9), before any rotation; NaN for no picture */
        public double displayAspect() {
            return aspectWidth > 0 && aspectHeight > 0 ? (double) aspectWidth / aspectHeight : Double.NaN;
        }

        /** @return video frames a second (25.0, 29.97...); NaN when not known */
        public double frameRate() {
            return rateNumerator > 0 && rateDenominator > 0 ? (double) rateNumerator / rateDenominator : Double.NaN;
        }

        /** @return the frame rate's numerator (30000 of 30000/1001); 0 when not known */
        public int frameRateNumerator() {
            return rateNumerator;
        }

        /** @return the frame rate's denominator (1001 of 30000/1001); 0 when not known */
        public int frameRateDenominator() {
            return rateDenominator;
        }

        /** @return the order of a video's fields */
        public FieldOrder fieldOrder() {
            return fieldOrder;
        }

        /** @return the sound's channels; 0 for no sound */
        public int channels() {
            return channels;
        }

        /** @return the sound's sample rate in Hz; 0 for no sound */
        public int sampleRate() {
            return sampleRate;
        }

        /** @return the stream's language tag ("eng"), or null when it has none */
        public String language() {
            return language;
        }

        /** @return whether the container marks it as the one to play of its kind */
        public boolean isDefault() {
            return isDefault;
        }

        /** @return whether the container marks it as forced: shown even to who asked for no subtitles */
        public boolean isForced() {
            return isForced;
        }

        /** @return the stream's title tag ("Commentary", "SDH"), printable ASCII, or null when it has none */
        public String title() {
            return title;
        }

        /**
         * Whether these are subtitles of text (SubRip, ASS/SSA, mov_text,
         * WebVTT), which {@link TranscoderService#subtitles(String, int)}
         * gives as WebVTT.
         *
         * @return true for text subtitles; false for pictures and for streams that are not subtitles
         */
        public boolean isTextSubtitle() {
            return subtitleForm == 1;
        }

        /**
         * Whether these are subtitles of pictures (DVB, VobSub, PGS), which
         * can be drawn into the picture but not given as text.
         *
         * @return true for subtitles of pictures; false for text and for streams that are not subtitles
         */
        public boolean isPictureSubtitle() {
            return subtitleForm == 2;
        }

        /** @return a one-line description, for logs */
        @Override
        public String toString() {
            StringBuilder b = new StringBuilder(kind.name().toLowerCase(java.util.Locale.ROOT)).append(' ').append(codec);
            if (width > 0) b.append(' ').append(width).append('x').append(height).append(" (").append(aspectWidth)
                    .append(':').append(aspectHeight).append(')');
            if (rotation != 0) b.append(" turned ").append(rotation);
            if (rateNumerator > 0) b.append(' ').append(rateNumerator).append('/').append(rateDenominator).append(" fps");
            if (fieldOrder == FieldOrder.TOP_FIRST || fieldOrder == FieldOrder.BOTTOM_FIRST) {
                b.append(' ').append(fieldOrder.name().toLowerCase(java.util.Locale.ROOT));
            }
            if (channels > 0) b.append(' ').append(channels).append(" ch ").append(sampleRate).append(" Hz");
            if (language != null) b.append(" [").append(language).append(']');
            if (title != null) b.append(" \"").append(title).append('"');
            if (isDefault) b.append(" default");
            if (isForced) b.append(" forced");
            if (isTextSubtitle()) b.append(" text");
            if (isPictureSubtitle()) b.append(" pictures");
            return b.toString();
        }
    }

    private final long durationUs;
    private final String container;
    private final List<Stream> streams;

    // Made by the natives.
    MediaInfo(long durationUs, String container, Stream[] streams) {
        this.durationUs = durationUs >= 0 ? durationUs : -1;
        this.container = container != null ? container : "";
        List<Stream> list = new ArrayList<Stream>();
        if (streams != null) {
            for (Stream s : streams) {
                if (s != null) list.add(s);
            }
        }
        this.streams = Collections.unmodifiableList(list);
    }

    /** @return the duration in microseconds; -1 when the container does not tell */
    public long durationUs() {
        return durationUs;
    }

    /** @return the duration in seconds; NaN when the container does not tell */
    public double durationSeconds() {
        return durationUs >= 0 ? durationUs / 1e6 : Double.NaN;
    }

    /** @return FFmpeg's name for the container ("matroska,webm", "mpegts", "mov,mp4,m4a,3gp,3g2,mj2") */
    public String container() {
        return container;
    }

    /** @return the streams, in the container's order (at most 64); unmodifiable */
    public List<Stream> streams() {
        return streams;
    }

    /** @return the first stream of moving pictures (cover art is none), or null when there is none */
    public Stream video() {
        for (Stream s : streams) {
            if (s.kind() == Kind.VIDEO) return s;
        }
        return null;
    }

    /**
     * The sound tracks, in the container's order: the numbers a track is
     * chosen by ({@link TranscoderService#chooseAudioTrack(int)}, the
     * program's --audio-track) are indices into this list.
     *
     * @return the streams of kind {@link Kind#AUDIO}; unmodifiable
     */
    public List<Stream> audioTracks() {
        return ofKind(Kind.AUDIO);
    }

    /**
     * The subtitle tracks, in the container's order: the numbers of
     * {@link TranscoderService#subtitles(String, int)} and
     * {@link TranscoderService#burnSubtitles(int)} are indices into this list.
     *
     * @return the streams of kind {@link Kind#SUBTITLE}; unmodifiable
     */
    public List<Stream> subtitleTracks() {
        return ofKind(Kind.SUBTITLE);
    }

    /**
     * The sound track a transcoding plays when none is chosen: the first
     * that the container flags default, else the first.
     *
     * @return its index in {@link #audioTracks()}; -1 when there is no sound
     */
    public int defaultAudioTrack() {
        List<Stream> audio = audioTracks();
        for (int i = 0; i < audio.size(); i++) {
            if (audio.get(i).isDefault()) return i;
        }
        return audio.isEmpty() ? -1 : 0;
    }

    private List<Stream> ofKind(Kind kind) {
        List<Stream> list = new ArrayList<Stream>();
        for (Stream s : streams) {
            if (s.kind() == kind) list.add(s);
        }
        return Collections.unmodifiableList(list);
    }

    /** @return a description in a few lines, for logs */
    @Override
    public String toString() {
        StringBuilder b = new StringBuilder(container).append(", ");
        b.append(durationUs >= 0 ? String.format(java.util.Locale.ROOT, "%.3f s", durationUs / 1e6) : "duration unknown");
        for (Stream s : streams) b.append("\n  ").append(s);
        return b.toString();
    }
}
