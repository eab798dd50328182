// The watch page's tracks in a real browser: the chosen subtitles' cue is
// shown at its time (hls.js's text track, from the playlist's renditions),
// and another sound track plays on from where the picture was, without the
// picture starting over. The sound is told by its tone, measured in the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { scratch, startServer, makeClip, launch, shown, run, FPS } from './helpers.mjs';

const dir = scratch('tracks');
const root = join(dir, 'root');
const CLIP_SECONDS = 40;
// Long enough that its stream still runs, holding the one place, when the sound is switched.
const LONG_SECONDS = 240;
const SEGMENT_SECONDS = 2;
const TONES = [440, 880];
// The source's cues (SubRip), in seconds of the source.
const CUES = [
  { start: 3, end: 6, text: 'The first cue' },
  { start: 9, end: 13, text: 'The second cue' },
];
const WATCH = 'size=854x480&bitrate=1000000';
const PLAY_MS = 60000;
// hls.js's media time against the source's: its first shown picture lies a few pictures in.
const TIME_SLACK = 0.25;
let server;
let browser;

function srt(cues) {
  const t = (s) => `00:00:${String(Math.floor(s)).padStart(2, '0')},${String(Math.round((s % 1) * 1000)).padStart(3, '0')}`;
  return cues.map((c, i) => `${i + 1}\n${t(c.start)} --> ${t(c.end)}\n${c.text}\n`).join('\n');
}

before(async () => {
  rmSync(root, { recursive: true, force: true });
  mkdirSync(root, { recursive: true });
  const clip = await makeClip(join(dir, 'clip.mp4'), LONG_SECONDS, { tone: TONES[0] });
  writeFileSync(join(dir, 'cues.srt'), srt(CUES));
  // Two sound tracks (the clip's tone, then a higher one) and the cues as a SubRip track.
  for (const [name, seconds] of [['subtitles.mkv', CLIP_SECONDS], ['sound.mkv', CLIP_SECONDS], ['long.mkv', LONG_SECONDS]]) {
    await run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', clip, '-f', 'lavfi', '-i',
      `sine=frequency=${TONES[1]}:sample_rate=48000`, '-i', join(dir, 'cues.srt'), '-t', String(seconds),
      '-map', '0:v', '-map', '0:a', '-map', '1:a', '-map', '2', '-c:v', 'copy', '-c:a:0', 'copy', '-c:a:1', 'aac',
      '-c:s', 'srt', '-metadata:s:s:0', 'language=eng', join(root, name)], { timeout: 120000 });
  }
  server = await startServer(dir, root, { args: ['--segment-seconds', String(SEGMENT_SECONDS)] });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function watch(src) {
  const page = await browser.newPage();
  const answer = await page.goto(`${server.url}watch?src=${encodeURIComponent(src)}&${WATCH}`);
  assert.equal(answer.status(), 200, `watch ${src}`);
  return page;
}

async function playedPast(page, seconds) {
  await page.waitForFunction((s) => {
    const v = document.getElementById('video');
    return !v.seeking && v.currentTime > s && v.getVideoPlaybackQuality().totalVideoFrames > 0;
  }, seconds, { timeout: PLAY_MS, polling: 100 });
}

test('the page lists the tracks; the chosen subtitles\' cue is shown at its time', async () => {
  const page = await watch('subtitles.mkv');
  const sounds = await page.$$eval('#audio option', (os) => os.map((o) => o.textContent));
  assert.deepEqual(sounds.map((s) => /aac/.test(s)), [true, true], `two sound tracks listed: ${sounds}`);
  const texts = await page.$$eval('#subtitles option', (os) => os.map((o) => o.value));
  assert.deepEqual(texts, ['', '0'], 'subtitles: off (chosen at first), and the SubRip track');
  assert.equal(await page.inputValue('#subtitles'), '', 'subtitles are off by default');
  await playedPast(page, 0.5);
  await page.selectOption('#subtitles', '0');
  for (const cue of CUES) {
    const seen = await page.waitForFunction((text) => {
      const v = document.getElementById('video');
      for (const t of v.textTracks) {
        if (t.mode !== 'showing' || !t.activeCues) continue;
        for (const c of t.activeCues) {
          if (c.text === text) return { start: c.startTime, end: c.endTime, now: v.currentTime };
        }
      }
      return null;
    }, cue.text, { timeout: PLAY_MS, polling: 'raf' });
    const s = await seen.jsonValue();
    const p = await shown(page);
    assert.ok(Math.abs(s.start - cue.start) < TIME_SLACK && Math.abs(s.end - cue.end) < TIME_SLACK,
      `"${cue.text}" is timed ${s.start}..${s.end} s in the page, ${cue.start}..${cue.end} s in the source`);
    const pictureTime = p.frame / FPS;
    assert.ok(pictureTime >= cue.start - TIME_SLACK && pictureTime <= cue.end + TIME_SLACK,
      `"${cue.text}" is shown over the picture of ${pictureTime} s, within its ${cue.start}..${cue.end} s`);
  }
  await page.close();
});

/** Puts a tone meter on the page's video (its sound through an analyser; the output itself is muted). */
async function meter(page) {
  await page.evaluate(() => {
    const v = document.getElementById('video');
    const ctx = new AudioContext();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 8192;
    ctx.createMediaElementSource(v).connect(analyser);
    analyser.connect(ctx.destination);
    window.tone = () => {
      const bins = new Float32Array(analyser.frequencyBinCount);
      analyser.getFloatFrequencyData(bins);
      let best = 0;
      for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
      return bins[best] > -70 ? best * ctx.sampleRate / analyser.fftSize : 0;
    };
    ctx.resume();
  });
  return async (hz) => (await page.waitForFunction((want) => {
    const f = window.tone();
    return Math.abs(f - want) < want * 0.05 ? f : null;
  }, hz, { timeout: PLAY_MS, polling: 100 })).jsonValue();
}

/** Switches the page's sound to track 1 once it has played a while; answers where the video was then. */
async function switchSound(page, heard) {
  await playedPast(page, 2 * SEGMENT_SECONDS + 1);
  await heard(TONES[0]);
  const viewer = await page.getAttribute('#watch', 'data-viewer');
  // From the choice on, the video's time is watched: it must never go back to the start.
  const from = await page.evaluate(() => {
    const v = document.getElementById('video');
    window.lowest = v.currentTime;
    const keep = () => { window.lowest = Math.min(window.lowest, v.currentTime); };
    v.addEventListener('timeupdate', keep);
    v.addEventListener('seeking', keep);
    return v.currentTime;
  });
  await page.selectOption('#audio', '1');
  await page.waitForFunction((old) => document.getElementById('watch').dataset.viewer !== old, viewer,
    { timeout: PLAY_MS });
  return from;
}

async function playsOnWithTone(page, heard, from) {
  await heard(TONES[1]);
  await playedPast(page, from + 1);
  const lowest = await page.evaluate(() => window.lowest);
  assert.ok(lowest >= from - SEGMENT_SECONDS,
    `the video went on from ${from} s (its time never fell below ${lowest} s after the switch)`);
  const p = await shown(page);
  const now = await page.evaluate(() => document.getElementById('video').currentTime);
  assert.ok(Math.abs(p.frame / FPS - now) < 1, `the picture (${p.frame / FPS} s) is of the video's time (${now} s)`);
}

test('another sound track plays on from where the picture was', async () => {
  const page = await watch('sound.mkv');
  const heard = await meter(page);
  const from = await switchSound(page, heard);
  await playsOnWithTone(page, heard, from);
  await page.close();
});

test('at --max-streams 1 the switch waits for the old stream\'s place, says so, and plays on', async () => {
  const one = await startServer(dir, root, { name: 'one', args: ['--segment-seconds', String(SEGMENT_SECONDS), '--max-streams', '1'] });
  try {
    const page = await browser.newPage();
    const answer = await page.goto(`${one.url}watch?src=long.mkv&${WATCH}`);
    assert.equal(answer.status(), 200, 'watch long.mkv');
    const heard = await meter(page);
    const from = await switchSound(page, heard);
    await page.waitForFunction(() => /Waiting for the server/.test(document.getElementById('playback').textContent),
      null, { timeout: PLAY_MS });
    await playsOnWithTone(page, heard, from);
    assert.equal(await page.textContent('#playback'), '', 'the page says nothing once the new stream plays');
    await page.close();
  } finally {
    await one.stop();
  }
});
