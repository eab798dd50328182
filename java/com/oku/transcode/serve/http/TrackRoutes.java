package com.oku.transcode.serve.http;

import com.oku.transcode.MediaInfo;
import com.oku.transcode.serve.Json;
import com.oku.transcode.serve.Probes;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;
import com.oku.transcode.serve.StreamRequest;
import com.oku.transcode.serve.Tracks;
import com.oku.transcode.serve.hls.SubtitleRenditions;
import com.oku.transcode.serve.streams.Viewer;
import com.oku.transcode.serve.streams.Viewers;

import java.io.IOException;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A viewer's tracks: {@code /hls/VIEWER/master.m3u8}, its stream with the
 * source's text subtitles as renditions; {@code /hls/VIEWER/subs-N.m3u8} and
 * {@code subs-N.vtt}, rendition N's playlist and WebVTT; and
 * {@code /hls/VIEWER/switch?audio=N&burn=M}, a new viewer of the same source
 * with those tracks (absent: the default sound, nothing drawn), answered as
 * the JSON of its pages, so that a page goes on with the other sound track
 * from where it is. Asked before the HLS routes, which answer the rest of
 * {@code /hls/}.
 */
public final class TrackRoutes implements Routes {
    private static final Pattern PATH = Pattern.compile("/hls/([^/]+)/(master\\.m3u8|switch|subs-(0|[1-9][0-9]{0,2})\\.(m3u8|vtt))");

    private final Viewers viewers;
    private final Path root;
    private final Path work;
    private final SubtitleRenditions renditions = new SubtitleRenditions();

    /**
     * @param root the served folder, a real path
     * @param work the folder the streams grow in, a real path, or null
     */
    public TrackRoutes(Path root, Path work, Viewers viewers) {
        this.root = root;
        this.work = work;
        this.viewers = viewers;
    }

    @Override
    public boolean handle(Exchange x, String path, Outcome o) throws Refusal, IOException {
        Matcher m = PATH.matcher(path);
        if (!m.matches()) return false;
        Viewer v = viewers.find(m.group(1));
        MediaInfo info = Probes.FILES.of(v.source());
        x.setHeader("Cache-Control", "no-store");
        if (m.group(2).equals("switch")) {
            switchTracks(x, v, info, o);
            return true;
        }
        List<Tracks.Text> texts = Tracks.texts(v.source(), info, root, work);
        if (m.group(2).equals("master.m3u8")) {
            // As the viewer's own playlist does, it starts the stream: a 503 here is what the page waits out.
            if (v.durationSeconds() > 0) v.feed();
            Server.send(x, 200, "application/vnd.apple.mpegurl", SubtitleRenditions.master(texts, v.width(), v.height(),
                    v.bitrate()), o);
            o.note = texts.size() + " subtitle renditions";
            return true;
        }
        int n = Integer.parseInt(m.group(3));
        Tracks.Text t = null;
        for (Tracks.Text each : texts) {
            if (each.number() == n) t = each;
        }
        if (t == null) throw new Refusal(404, "no text subtitles " + n + "; this source has " + numbers(texts));
        if (m.group(4).equals("m3u8")) {
            double seconds = v.durationSeconds();
            if (!(seconds > 0)) throw new Refusal(422, "the source's duration cannot be read, so there is no playlist of it");
            Server.send(x, 200, "application/vnd.apple.mpegurl",
                    SubtitleRenditions.playlist(n, (int) Math.round(seconds * 1000)), o);
            return true;
        }
        String vtt = renditions.text(t);
        if (vtt == null) throw new Refusal(422, "subtitles " + n + " cannot be read as text");
        Server.send(x, 200, "text/vtt; charset=utf-8", vtt, o);
        o.note = "subtitles " + n + " of " + v.source().name();
        return true;
    }

    private static String numbers(List<Tracks.Text> texts) {
        if (texts.isEmpty()) return "none";
        StringBuilder b = new StringBuilder();
        for (Tracks.Text t : texts) b.append(b.length() == 0 ? "" : ", ").append(t.number());
        return b.toString();
    }

    private void switchTracks(Exchange x, Viewer v, MediaInfo info, Outcome o) throws Refusal, IOException {
        Map<String, String> q = StreamRequest.query(x.rawQuery());
        int audio = -1;
        int burn = -1;
        for (Map.Entry<String, String> e : q.entrySet()) {
            switch (e.getKey()) {
                case "audio" -> audio = StreamRequest.track("audio", e.getValue());
                case "burn" -> burn = StreamRequest.track("burn", e.getValue());
                default -> throw new Refusal(400, "unknown parameter " + Source.quote(e.getKey()) + "; switch takes audio and burn");
            }
        }
        StreamRequest r = new StreamRequest(null, -1, -1, -1, -1, audio, burn);
        Source source = Tracks.chosen(v.source().withTracks(-1, -1), r, info);
        Viewer next = viewers.create(source, v.width(), v.height(), v.bitrate());
        String id = Html.query(next.id());
        String json = new Json().put("viewer", next.id()).put("playlist", "/hls/" + id + "/master.m3u8")
                .put("status", "/status?viewer=" + id).put("audio", audio >= 0 ? audio : null)
                .put("burn", burn >= 0 ? burn : null).toString();
        Server.send(x, 200, "application/json", json + "\n", o);
        o.note = "viewer " + next.id() + " of " + source.name() + ", audio " + audio + ", burn " + burn;
    }
}
