// The watch page's tracks: the sound track and the subtitles drawn in are
// switched by a new viewer of the same source (the server's /switch), whose
// playlist the player goes on with from where it is; the subtitles to read
// are the playlist's renditions, switched in the player.
'use strict';
(function () {
  const page = document.getElementById('watch');
  const box = document.getElementById('tracks');
  const video = document.getElementById('video');
  const playback = document.getElementById('playback');
  const audio = document.getElementById('audio');
  const subtitles = document.getElementById('subtitles');
  const burn = document.getElementById('burn');
  if (!box || !page.dataset.playlist) return;
  const hls = window.watchPage ? window.watchPage.hls : null;
  const Hls = window.Hls;
  let switchUrl = box.dataset.switch;
  let switching = false;
  const RETRY_MS = 5000;

  // The rendition a choice names: its playlist's name ends hls.js's track url.
  function renditionIndex(choice) {
    if (!hls || choice === '') return -1;
    const option = subtitles.querySelector(`option[value="${choice}"]`);
    const name = option ? option.dataset.playlist : null;
    return hls.subtitleTracks.findIndex((t) => name && t.url.split('?')[0].endsWith('/' + name));
  }

  function showSubtitles() {
    if (!subtitles) return;
    if (hls) {
      hls.subtitleDisplay = true;
      hls.subtitleTrack = renditionIndex(subtitles.value);
      return;
    }
    // The browser's own HLS: its text tracks, by the renditions' names.
    const chosen = subtitles.value === '' ? null : subtitles.selectedOptions[0].textContent;
    for (const t of video.textTracks) t.mode = chosen && chosen.includes(t.label) ? 'showing' : 'disabled';
  }

  if (hls && subtitles) {
    // What the playlist turns on by itself (a track flagged default or forced) shows in the choice.
    hls.on(Hls.Events.SUBTITLE_TRACK_SWITCH, (event, data) => {
      if (switching) return;
      const t = hls.subtitleTracks[data.id];
      const option = t ? [...subtitles.options].find((o) => o.dataset.playlist && t.url.split('?')[0].endsWith('/' + o.dataset.playlist)) : null;
      subtitles.value = option ? option.value : '';
    });
  }
  if (subtitles) subtitles.addEventListener('change', showSubtitles);

  // Another sound, or subtitles drawn in: a new viewer, played on from the current position.
  async function switchTracks() {
    const q = new URLSearchParams();
    if (audio && audio.value !== '') q.set('audio', audio.value);
    if (burn && burn.value !== '') q.set('burn', burn.value);
    let r;
    try {
      r = await fetch(`${switchUrl}?${q}`, { cache: 'no-store' });
    } catch (e) {
      playback.textContent = 'The server cannot be reached: the tracks are as they were.';
      return;
    }
    if (!r.ok) {
      playback.textContent = `The tracks cannot be switched: ${(await r.text()).trim().replace(/^\d{3} /, '')}.`;
      return;
    }
    const next = await r.json();
    const at = video.currentTime;
    page.dataset.viewer = next.viewer;
    page.dataset.status = next.status;
    switchUrl = next.playlist.replace(/master\.m3u8$/, 'switch');
    if (!hls) {
      video.src = next.playlist;
      video.addEventListener('loadedmetadata', () => { video.currentTime = at; showSubtitles(); }, { once: true });
      video.play().catch(() => {});
      return;
    }
    // The old stream is read no more, so that it can give its place to the new one; what is buffered plays on.
    hls.stopLoad();
    ask(next.playlist, at);
  }

  // The new viewer's playlist, asked until it is given (503: as many streams run as the server allows),
  // then played from `at`.
  async function ask(playlist, at) {
    let r;
    try {
      r = await fetch(playlist, { cache: 'no-store' });
    } catch (e) {
      playback.textContent = 'The server cannot be reached; trying again.';
      setTimeout(() => ask(playlist, at), RETRY_MS);
      return;
    }
    if (r.status === 503) {
      const after = Math.min(Math.max(Number(r.headers.get('Retry-After')) || 0, 1), 30);
      playback.textContent = `Waiting for the server: ${(await r.text()).trim().replace(/^\d{3} /, '')}. `
        + `This page asks again every ${after} s.`;
      setTimeout(() => ask(playlist, at), after * 1000);
      return;
    }
    if (!r.ok) {
      playback.textContent = `The tracks cannot be switched: ${(await r.text()).trim().replace(/^\d{3} /, '')}.`;
      return;
    }
    playback.textContent = '';
    const from = Math.max(at, video.currentTime);
    switching = true;
    hls.once(Hls.Events.MANIFEST_PARSED, () => {
      switching = false;
      showSubtitles();
    });
    // The old buffer goes first, so that what plays next is the new stream's.
    hls.once(Hls.Events.BUFFER_FLUSHED, () => {
      hls.config.startPosition = from;
      hls.loadSource(playlist);
    });
    hls.trigger(Hls.Events.BUFFER_FLUSHING, { startOffset: 0, endOffset: Number.POSITIVE_INFINITY, type: null });
  }
  if (audio) audio.addEventListener('change', switchTracks);
  if (burn) burn.addEventListener('change', switchTracks);
})();
