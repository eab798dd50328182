// The watch page: plays the viewer's playlist, moves the source position by
// the seek bar, and shows how far the transcoding is and how it ended.
'use strict';
(function () {
  const page = document.getElementById('watch');
  const video = document.getElementById('video');
  const seek = document.getElementById('seek');
  const clock = document.getElementById('clock');
  const done = document.getElementById('done');
  const percent = document.getElementById('percent');
  const state = document.getElementById('state');
  const playback = document.getElementById('playback');
  const POLL_MS = 1000;
  const SEEK_SETTLE_MS = 250;   // keys held down seek once, where they stop
  const RETRY_MS = 5000;  // a playlist or segment refused for now is asked again after this
  // hls.js counts media time from the first segment's first decoding time,
  // the encoder's reordering delay (two or three pictures) before its first
  // shown picture; so every segment's key frame shows that long after the
  // segment's start. A seek that close to a start would sit in that gap (or
  // ask for the segment before); it goes just past the first picture instead.
  const START_GAP_S = 0.1;
  const GROWING_LOT_BYTES = 16 * 1024;

  let duration = Number(page.dataset.duration) || 0;
  let moving = false;           // the seek bar is being moved: playback does not move it back
  let seekTimer = null;

  function hms(s) {
    s = Math.max(0, Math.round(s));
    const h = Math.floor(s / 3600);
    const m = Math.floor(s / 60) % 60;
    const ss = String(s % 60).padStart(2, '0');
    return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
  }

  function showPosition(t) {
    const total = duration > 0 ? ` / ${hms(duration)}` : '';
    clock.textContent = hms(t) + total;
    seek.setAttribute('aria-valuetext', duration > 0 ? `${hms(t)} of ${hms(duration)}` : hms(t));
  }

  function learnDuration(d) {
    if (!(d > 0) || !Number.isFinite(d) || duration > 0) return;
    duration = d;
    seek.max = String(d);
    seek.disabled = false;
    showPosition(video.currentTime);
  }

  function say(text) {
    playback.textContent = text;
  }

  // Playback: hls.js over Media Source Extensions, else the browser's own HLS. A source without a
  // playlist (its duration unknown) is not started: the page says why and where it plays instead.
  // With track choices (tracks.js), the master playlist: the same stream with its subtitles as renditions.
  const tracks = document.getElementById('tracks');
  const playlist = (tracks && page.dataset.playlist && tracks.dataset.master) || page.dataset.playlist;
  let hls = null;
  if (!playlist) {
    state.textContent = 'not started';
    state.dataset.state = 'unknown';
    done.hidden = true;
    return;
  }
  if (window.Hls && window.Hls.isSupported()) {
    hls = new window.Hls({
      // A segment still being made comes as it grows: its first pictures play before its end is there.
      progressive: true,
      maxBufferLength: 20,
      backBufferLength: 30,
      // A segment ahead of the transcoding is answered once it is made; a seek's takes a moment more.
      fragLoadPolicy: {
        default: {
          maxTimeToFirstByteMs: 30000,
          maxLoadTimeMs: 60000,
          timeoutRetry: { maxNumRetry: 2, retryDelayMs: 0, maxRetryDelayMs: 0 },
          errorRetry: { maxNumRetry: 4, retryDelayMs: 1000, maxRetryDelayMs: 4000 },
        },
      },
    });
    // hls.js hands a segment that comes as it grows to its demuxer 128 KiB at a time (half a second of
    // picture at 2 Mbit/s); smaller lots let the first picture of a start or a seek show as soon as it lands.
    // Its own fetch loader does the loading, as progressive loading needs.
    if (hls.config.progressive && !hls.config.fLoader) {
      const Fetch = hls.config.loader;
      hls.config.fLoader = class extends Fetch {
        load(context, config, callbacks) {
          super.load(context, Object.assign({}, config, { highWaterMark: Math.min(config.highWaterMark, GROWING_LOT_BYTES) }), callbacks);
        }
      };
    }
    let recovered = false;
    hls.on(window.Hls.Events.MANIFEST_PARSED, () => {
      video.play().catch(() => say('Press play to start.'));
    });
    // A playlist refused is said in the server's own words (hls.js keeps only the status); one refused
    // for now (503: as many streams run as the server allows) is asked again until it is given.
    const askPlaylist = async () => {
      let r;
      let words;
      try {
        r = await fetch(playlist, { cache: 'no-store' });
        words = (await r.text()).trim().replace(/^\d{3} /, '');
      } catch (e) {
        say('The server cannot be reached; trying again.');
        setTimeout(askPlaylist, RETRY_MS);
        return;
      }
      if (r.ok) {
        say('');
        hls.loadSource(playlist);
      } else if (r.status === 503) {
        const after = Math.min(Math.max(Number(r.headers.get('Retry-After')) || 0, 1), 30);
        say(`Waiting for the server: ${words}. This page asks again every ${after} s.`);
        setTimeout(askPlaylist, after * 1000);
      } else {
        say(`This cannot be played here: ${words}.`);
      }
    };
    // A segment refused for now (503: a seek that needs a stream of its own, and as many run as the
    // server allows) is said, and asked again for as long as the page is open: a stream may come free.
    let busy = false;
    const given = () => {
      if (!busy) return;
      busy = false;
      say('');
    };
    hls.on(window.Hls.Events.FRAG_LOADED, given);
    // A segment that comes as it grows plays before it has loaded whole.
    hls.on(window.Hls.Events.BUFFER_APPENDED, given);
    hls.on(window.Hls.Events.ERROR, (event, data) => {
      if (data.details === window.Hls.ErrorDetails.FRAG_LOAD_ERROR && data.response && data.response.code === 503) {
        busy = true;
        say('Waiting for the server: it has no stream free for this position (as many run as it allows). '
          + `This page asks again every ${RETRY_MS / 1000} s.`);
        if (data.fatal) setTimeout(() => hls.startLoad(video.currentTime), RETRY_MS);
        return;
      }
      if (!data.fatal) return;
      if (data.details === window.Hls.ErrorDetails.MANIFEST_LOAD_ERROR) {
        askPlaylist();
        return;
      }
      if (data.type === window.Hls.ErrorTypes.MEDIA_ERROR && !recovered) {
        recovered = true;
        hls.recoverMediaError();
        return;
      }
      const http = data.response && data.response.code ? ` (HTTP ${data.response.code})` : '';
      say(`Playback stopped: ${data.details}${http}.`);
    });
    hls.loadSource(playlist);
    hls.attachMedia(video);
    window.watchPage = { hls };
  } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
    video.src = playlist;
  } else {
    say('This browser plays neither HLS nor Media Source Extensions.');
  }

  video.addEventListener('error', () => {
    const e = video.error;
    if (e) say(`Playback error ${e.code}${e.message ? ': ' + e.message : ''}.`);
  });
  video.addEventListener('loadedmetadata', () => learnDuration(video.duration));
  video.addEventListener('timeupdate', () => {
    if (moving) return;
    seek.value = String(video.currentTime);
    showPosition(video.currentTime);
  });

  // Where a seek to `t` goes: past a segment's first picture when it lies in
  // the gap before it. The segments' starts are taken from the playlist's
  // grid (the length most segments have): hls.js moves its own fragment
  // starts by what it parses, which says little of where the pictures lie.
  function seekTarget(t) {
    const level = hls && hls.levels ? hls.levels[Math.max(0, hls.currentLevel)] : null;
    const fragments = level && level.details ? level.details.fragments : [];
    if (fragments.length === 0) return t;
    const lengths = fragments.map((f) => f.duration).sort((a, b) => a - b);
    const length = lengths[Math.floor(lengths.length / 2)];
    if (!(length > START_GAP_S)) return t;
    const start = Math.round(t / length) * length;
    return Math.abs(t - start) < START_GAP_S ? Math.max(t, start + START_GAP_S) : t;
  }

  // The seek bar: dragging or keys move it; the video follows where it settles.
  seek.addEventListener('input', () => {
    moving = true;
    showPosition(Number(seek.value));
  });
  seek.addEventListener('change', () => {
    moving = true;
    clearTimeout(seekTimer);
    seekTimer = setTimeout(() => {
      video.currentTime = seekTarget(Number(seek.value));
      moving = false;
    }, SEEK_SETTLE_MS);
  });

  // The transcoding: polled; a server without /status?viewer= leaves it unknown.
  function describe(s) {
    switch (s.state) {
      case 'done': return 'done';
      case 'failed':
        if (s.status && s.error) return `failed: ${s.status} (${s.error})`;
        return `failed: ${s.status || s.error || 'for a reason not known'}`;
      case 'stopped': return s.error ? `stopped: ${s.error}` : 'stopped';
      case 'running': return 'running';
      default: return s.state || 'starting';
    }
  }

  function showStatus(s) {
    learnDuration(Number(s.duration_s));
    state.textContent = describe(s);
    state.dataset.state = s.state || '';
    const p = Number(s.percent);
    if (p >= 0) {
      done.value = p;
      percent.textContent = `${p} %`;
    } else {
      done.removeAttribute('value');
      percent.textContent = '';
    }
  }

  async function poll() {
    try {
      const r = await fetch(page.dataset.status, { cache: 'no-store' });
      if (r.status === 404) {
        state.textContent = 'not told by this server';
        state.dataset.state = 'unknown';
        done.hidden = true;
        return;
      }
      if (r.ok) showStatus(await r.json());
    } catch (e) {
      state.textContent = 'the server cannot be reached';
    }
    setTimeout(poll, POLL_MS);
  }

  showPosition(0);
  poll();
})();
