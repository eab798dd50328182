package com.oku.transcode.serve.http;

import com.oku.transcode.MediaInfo;
import com.oku.transcode.serve.Tracks;
import com.oku.transcode.serve.hls.SubtitleRenditions;
import com.oku.transcode.serve.streams.Viewer;

import java.nio.file.Path;
import java.util.List;

/**
 * The watch page's track choices: the sound tracks (switched while it
 * plays), the subtitles given as text (the playlist's renditions, off unless
 * the source flags one default or forced) and the subtitle tracks that can
 * be drawn into the picture (all of the source's, and only so those of
 * pictures). {@code tracks.js} drives them.
 */
final class TrackPage {
    private TrackPage() {}

    /** The block, or empty when the source has no tracks to choose or no playlist to play. */
    static String html(Viewer v, MediaInfo info, Path root, Path work) {
        if (info == null || !(v.durationSeconds() > 0)) return "";
        List<MediaInfo.Stream> sounds = info.audioTracks();
        List<MediaInfo.Stream> subs = info.subtitleTracks();
        List<Tracks.Text> texts = Tracks.texts(v.source(), info, root, work);
        if (sounds.isEmpty() && subs.isEmpty() && texts.isEmpty()) return "";
        String id = Html.query(v.id());
        int audio = v.source().audio() >= 0 ? v.source().audio() : info.defaultAudioTrack();
        // Without subtitles to read, the page plays the viewer's own playlist, as a page without tracks does.
        StringBuilder b = new StringBuilder("<section id=\"tracks\"");
        if (!texts.isEmpty()) b.append(" data-master=\"").append(Html.escape("/hls/" + id + "/master.m3u8")).append('"');
        b.append(" data-switch=\"").append(Html.escape("/hls/" + id + "/switch")).append("\">\n");
        if (!sounds.isEmpty()) {
            b.append("<div class=\"bar\"><label for=\"audio\">Sound</label><select id=\"audio\"")
                    .append(sounds.size() < 2 ? " disabled" : "").append(">");
            for (int i = 0; i < sounds.size(); i++) {
                b.append("<option value=\"").append(i).append('"').append(i == audio ? " selected" : "").append('>')
                        .append(Html.escape(Tracks.label(i, sounds.get(i)))).append("</option>");
            }
            b.append("</select></div>\n");
        }
        if (!texts.isEmpty()) {
            b.append("<div class=\"bar\"><label for=\"subtitles\">Subtitles</label><select id=\"subtitles\">")
                    .append("<option value=\"\">Off</option>");
            for (Tracks.Text t : texts) {
                String language = t.language() != null && !t.language().isEmpty() ? ", " + t.language() : "";
                b.append("<option value=\"").append(t.number()).append("\" data-playlist=\"")
                        .append(SubtitleRenditions.playlistName(t.number())).append("\">")
                        .append(Html.escape((t.number() + 1) + ", " + t.name() + (t.name().equals(t.language()) ? "" : language)
                                + (t.forced() ? " (forced)" : "") + (t.number() >= subs.size() ? " (file)" : "")))
                        .append("</option>");
            }
            b.append("</select></div>\n");
        }
        if (!subs.isEmpty()) {
            b.append("<div class=\"bar\"><label for=\"burn\">Drawn in</label><select id=\"burn\">")
                    .append("<option value=\"\">None</option>");
            for (int i = 0; i < subs.size(); i++) {
                MediaInfo.Stream s = subs.get(i);
                String kind = s.isPictureSubtitle() ? "pictures" : s.isTextSubtitle() ? "text" : "subtitles";
                b.append("<option value=\"").append(i).append('"').append(i == v.source().burn() ? " selected" : "").append('>')
                        .append(Html.escape(Tracks.label(i, s, kind))).append("</option>");
            }
            b.append("</select></div>\n");
        }
        b.append("</section>\n");
        return b.toString();
    }
}
