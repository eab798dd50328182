package com.oku.transcode.serve.streams;

import com.oku.transcode.MarkerFill;
import com.oku.transcode.serve.Json;
import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/** Where the streams stand, as /status tells it: read under the registry's lock, written after it. */
final class StatusJson {
    private StatusJson() {}

    /** The most recently started stream, and every stream. */
    static String all(Streams r) {
        Worker h;
        List<Worker> all;
        Map<Worker, Integer> watched = new LinkedHashMap<>();
        int known;
        String lastError;
        synchronized (r.lock) {
            known = r.viewers.size();
            h = r.latest;
            all = new ArrayList<>(r.streams.values());
            for (Worker w : all) watched.put(w, r.watchers(w, null));
            lastError = r.lastError;
        }
        Json j = new Json();
        if (h == null) {
            j.put("state", "idle").put("percent", null).put("bytes", 0).put("expected_bytes", null).put("status", null)
                    .put("seek_ms", null).put("src", null).put("size", null).put("bitrate", null);
        } else {
            StreamFeed.Snapshot s = h.snapshot();
            MarkerFill.End end = h.end();
            long expected = h.expectedBytes();
            j.put("state", s.state()).put("percent", s.percent()).put("bytes", s.bytes())
                    .put("expected_bytes", expected >= 0 ? expected : null)
                    .put("status", s.status())
                    .put("seek_ms", h.seekMillis() >= 0 ? h.seekMillis() : null)
                    .put("src", h.source.name()).put("size", h.size()).put("bitrate", h.bitrate)
                    .put("stream_bytes", end != null ? end.dataBytes() : null)
                    .put("restarts", h.restarts()).put("elapsed_ms", h.elapsedMillis()).put("stream", h.id)
                    .put("error", s.error());
        }
        j.put("clients", r.clients.get()).put("viewers", known).put("last_error", lastError);
        List<String> items = new ArrayList<>();
        for (Worker w : all) {
            StreamFeed.Snapshot s = w.snapshot();
            items.add(new Json().put("id", w.id).put("src", w.source.name()).put("size", w.size()).put("bitrate", w.bitrate)
                    .put("state", s.state()).put("percent", s.percent()).put("bytes", s.bytes())
                    .put("seek_ms", w.seekMillis() >= 0 ? w.seekMillis() : null).put("readers", w.readers())
                    .put("viewers", watched.get(w)).put("pid", w.alive() ? w.pid() : null).put("error", s.error())
                    .toString());
        }
        j.putRaw("streams", "[" + String.join(", ", items) + "]");
        long waiting = r.warm.pid();
        j.put("waiting_worker", waiting > 0 ? waiting : null);
        return j.toString();
    }

    /**
     * One viewer's stream ({@code viewerId} given) or one stream: where it
     * stands, for a page. A page that asks is in use.
     *
     * @throws Refusal 404 for a name the server does not know
     */
    static String one(Streams r, String viewerId, String streamId) throws Refusal {
        Watcher v = null;
        Worker w;
        synchronized (r.lock) {
            if (viewerId != null) {
                v = r.viewers.use(viewerId);
                if (v == null) throw new Refusal(404, "no such viewer: " + Source.quote(viewerId));
                v.used = System.nanoTime();
                v.page = true;
                w = v.stream;
            } else {
                w = r.streams.get(streamId);
                if (w == null) throw new Refusal(404, "no such stream: " + Source.quote(streamId));
            }
        }
        Json j = new Json();
        if (v != null) j.put("viewer", v.id);
        StreamFeed.Snapshot s = w != null ? w.snapshot() : null;
        Source src = v != null ? v.source : w.source;
        j.put("stream", w != null ? w.id : null).put("state", s != null ? s.state() : "starting")
                .put("percent", s != null ? s.percent() : 0).put("status", s != null ? s.status() : null)
                .put("error", s != null ? s.error() : null)
                .put("seek_ms", w != null && w.seekMillis() >= 0 ? w.seekMillis() : null)
                .put("duration_s", v != null ? v.duration : w.durationSeconds()).put("src", src.name())
                .put("size", v != null ? v.width + "x" + v.height : w.size()).put("bitrate", v != null ? v.bitrate : w.bitrate)
                .put("bytes", s != null ? s.bytes() : 0);
        if (w != null) j.put("readers", w.readers()).put("pid", w.alive() ? w.pid() : null);
        return j.toString();
    }
}
