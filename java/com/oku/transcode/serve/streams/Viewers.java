package com.oku.transcode.serve.streams;

import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.Source;

/** The server's viewers, by name. */
public interface Viewers {
    /** A new viewer of a source at a size and bitrate; its stream starts at its first {@link Viewer#feed()}. */
    Viewer create(Source source, int width, int height, int bitrate) throws Refusal;

    /**
     * @throws Refusal 404 for a name the server does not know (or no longer: a viewer idle past the idle stop)
     */
    Viewer find(String id) throws Refusal;
}
