package com.oku.transcode.serve.http;

import com.oku.transcode.serve.Refusal;
import com.oku.transcode.serve.streams.Viewers;

import java.io.IOException;
import java.nio.file.Path;

/**
 * The pages people use: {@code GET /}, the listing ({@link ListingPage});
 * {@code GET /watch?src=...}, a file's watch page ({@link WatchPage});
 * {@code /assets/...}, the pages' own files ({@link WebAssets}). Every page
 * goes out with the same policy headers.
 */
public final class PageRoutes implements Routes {
    // Scripts and styles come from /assets only; hls.js runs its worker from a blob and feeds the video one.
    private static final String POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; "
            + "media-src 'self' blob:; worker-src 'self' blob:; connect-src 'self'; img-src 'self' data:; "
            + "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

    private final ListingPage listing;
    private final WatchPage watch;
    private final WebAssets assets = new WebAssets();

    /**
     * @param root    the served folder, a real path
     * @param work    the folder the streams grow in, a real path (never listed), or null
     * @param viewers where {@code /watch} makes its viewers
     */
    public PageRoutes(Path root, Path work, Viewers viewers) {
        this.listing = new ListingPage(root, work);
        this.watch = new WatchPage(root, work, viewers);
    }

    @Override
    public boolean handle(Exchange x, String path, Outcome o) throws Refusal, IOException {
        if (path.equals("/")) {
            listing.send(x, o);
        } else if (path.equals("/watch")) {
            watch.send(x, o);
        } else if (path.startsWith(WebAssets.PREFIX)) {
            assets.send(x, path, o);
        } else {
            return false;
        }
        return true;
    }

    /** Whether the listing takes a file of this name for media (by its extension). */
    public static boolean isMedia(String name) {
        int dot = name.lastIndexOf('.');
        return dot >= 0 && ListingPage.MEDIA.contains(name.substring(dot + 1).toLowerCase(java.util.Locale.ROOT));
    }

    /** A page, with the headers every page has. */
    static void sendPage(Exchange x, String html, Outcome o) throws IOException {
        x.setHeader("Cache-Control", "no-store");
        x.setHeader("Content-Security-Policy", POLICY);
        x.setHeader("X-Content-Type-Options", "nosniff");
        x.setHeader("Referrer-Policy", "same-origin");
        Server.send(x, 200, "text/html; charset=utf-8", html, o);
    }
}
