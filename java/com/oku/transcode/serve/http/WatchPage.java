package com.oku.transcode.serve.http;

import com.oku.transcode.MediaInfo;
import com.oku.transcode.serve.Probes;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.StreamRequest;
import com.oku.transcode.serve.Tracks;
import com.oku.transcode.serve.streams.Viewer;
import com.oku.transcode.serve.streams.Viewers;

import java.io.IOException;
import java.nio.file.Path;
import java.util.Locale;
import java.util.Map;

/**
 * {@code GET /watch?src=...}: a new viewer of a file and the page that plays
 * it (HLS, through hls.js where the browser has Media Source Extensions),
 * with a seek bar over its whole duration.
 */
final class WatchPage {
    private final Path root;
    private final Path work;
    private final Viewers viewers;

    /**
     * @param root    the served folder, a real path
     * @param work    the folder the streams grow in, a real path, or null
     * @param viewers where the viewers are made
     */
    WatchPage(Path root, Path work, Viewers viewers) {
        this.root = root;
        this.work = work;
        this.viewers = viewers;
    }

    /** Answers {@code GET /watch?src=...}: a new viewer, and its page. */
    void send(Exchange x, Outcome o) throws Refusal, IOException {
        String raw = x.rawQuery();
        Map<String, String> q = StreamRequest.query(raw);
        for (String name : q.keySet()) {
            if (!name.equals("src") && !name.equals("size") && !name.equals("bitrate") && !name.equals("audio") && !name.equals("burn")) {
                throw new Refusal(400, "unknown parameter " + Source.quote(name) + "; /watch takes src, size, bitrate, audio and burn");
            }
        }
        // The same checks as a stream's request: the library's sizes, its bitrate range.
        StreamRequest r = StreamRequest.parse(raw);
        if (r.src() == null) throw new Refusal(400, "src is missing: /watch?src=PATH (PATH relative to the served folder)");
        Source source = Source.resolve(root, work, r.src());
        MediaInfo info = Probes.FILES.of(source);
        source = Tracks.chosen(source, r, info);
        // Without a size, the one that fits the source's shape.
        int[] size = r.hasSize() ? new int[] {r.width(), r.height()} : StreamRequest.defaultSize(StreamRequest.shownAspect(info));
        Viewer v = viewers.create(source, size[0], size[1], r.bitrateOr());
        o.note = "viewer " + v.id() + " of " + source.name();
        PageRoutes.sendPage(x, watchPage(v, Probes.seconds(info), TrackPage.html(v, info, root, work)), o);
    }

    static String watchPage(Viewer v, double seconds) {
        return watchPage(v, seconds, "");
    }

    /** @param tracks the block of the page's track choices ({@link TrackPage}), or empty */
    static String watchPage(Viewer v, double seconds, String tracks) {
        String id = Html.query(v.id());
        String name = v.source().name();
        int slash = name.lastIndexOf('/');
        String back = slash < 0 ? "/" : "/?dir=" + Html.query(name.substring(0, slash));
        String duration = seconds > 0 ? String.format(Locale.ROOT, "%.3f", seconds) : "";
        StringBuilder b = Html.head(name);
        // The playlist is cut from the duration: without one there is none, and nothing for the browser to play.
        boolean playable = !duration.isEmpty();
        b.append("<main id=\"watch\" data-viewer=\"").append(Html.escape(v.id()))
                .append("\" data-playlist=\"").append(playable ? Html.escape("/hls/" + id + "/index.m3u8") : "")
                .append("\" data-status=\"").append(Html.escape("/status?viewer=" + id))
                .append("\" data-duration=\"").append(duration).append("\">\n");
        // Asked for as the page's markup is read, beside its scripts: the stream starts while hls.js loads,
        // and hls.js's own request of the playlist finds it under way.
        if (playable) {
            b.append("<link rel=\"preload\" as=\"fetch\" crossorigin href=\"")
                    .append(Html.escape("/hls/" + id + "/index.m3u8")).append("\">\n");
        }
        b.append("<header><h1>").append(Html.escape(name)).append("</h1>\n<p class=\"meta\">")
                .append(v.width()).append("x").append(v.height()).append(", ").append(Html.bitrate(v.bitrate()))
                .append(" &middot; <a href=\"").append(Html.escape(back)).append("\">Back to the files</a></p></header>\n");
        b.append("<video id=\"video\" controls autoplay playsinline preload=\"auto\"></video>\n");
        b.append("<div class=\"bar\"><label for=\"seek\">Position</label>")
                .append("<input type=\"range\" id=\"seek\" min=\"0\" max=\"").append(duration.isEmpty() ? "0" : duration)
                .append("\" step=\"1\" value=\"0\"").append(duration.isEmpty() ? " disabled" : "").append(">")
                .append("<output id=\"clock\" for=\"seek\">0:00").append(seconds > 0 ? " / " + Html.clock(seconds) : "")
                .append("</output></div>\n");
        b.append("<div class=\"bar\"><label for=\"done\">Transcoded</label>")
                .append("<progress id=\"done\" max=\"100\"></progress><span id=\"percent\"></span></div>\n");
        b.append("<p>Transcoding: <span id=\"state\" role=\"status\" aria-live=\"polite\">starting</span></p>\n");
        b.append("<p id=\"playback\" role=\"alert\">");
        if (!playable) {
            String stream = "/stream.ts?src=" + Html.query(name) + "&size=" + v.width() + "x" + v.height() + "&bitrate="
                    + v.bitrate();
            b.append("The duration of this file cannot be read, so the browser cannot play it here: its playlist ")
                    .append("and seek bar are made from the whole length. A player (ffplay, VLC, a TV) can play it ")
                    .append("from the start as one stream, without seeking: <a href=\"").append(Html.escape(stream))
                    .append("\">").append(Html.escape(stream)).append("</a>");
        }
        b.append("</p>\n");
        b.append(tracks);
        b.append("</main>\n<script src=\"/assets/hls.min.js\"></script>\n<script src=\"/assets/watch.js\"></script>\n")
                .append(tracks.isEmpty() ? "" : "<script src=\"/assets/tracks.js\"></script>\n")
                .append("</body>\n</html>\n");
        return b.toString();
    }
}
