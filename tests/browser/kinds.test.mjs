// The watch page in a real browser with the files people keep beside mp4:
// an MKV, whose duration the server learns by probing it, and a song (sound
// alone, its cover art no picture to play). Each plays, its seek bar knows
// the file's length, and a seek moves the playback to the time asked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';
import { scratch, startServer, makeClip, launch, shown, run, FPS } from './helpers.mjs';

const dir = scratch('kinds');
const root = join(dir, 'root');
const CLIP_SECONDS = 40;
const SEGMENT_SECONDS = 2;
// No size: the server's default fits the clip's 16:9, where its blocks are read.
const WATCH = 'bitrate=1000000';
const PLAY_MS = 60000;
const SEEK_TO = 25;
let server;
let browser;

before(async () => {
  rmSync(root, { recursive: true, force: true });
  mkdirSync(root, { recursive: true });
  const clip = await makeClip(join(dir, 'clip.mp4'), CLIP_SECONDS);
  await run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', clip, '-c', 'copy', join(root, 'film.mkv')],
    { timeout: 60000 });
  const cover = join(dir, 'cover.png');
  await run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=orange:size=300x300',
    '-frames:v', '1', cover], { timeout: 60000 });
  await run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', clip, '-i', cover, '-map', '0:a', '-map', '1:v',
    '-c:a', 'libmp3lame', '-b:a', '128k', '-c:v', 'mjpeg', '-disposition:v', 'attached_pic', '-id3v2_version', '3',
    join(root, 'song.mp3')], { timeout: 60000 });
  const core = String(availableParallelism() - 1);
  server = await startServer(dir, root, { wrap: ['taskset', '-c', core], args: ['--idle-stop', '5'] });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function watch(src) {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.videoErrors = [];
    document.addEventListener('error', (e) => {
      if (e.target instanceof HTMLVideoElement) window.videoErrors.push(e.target.error?.message || 'error');
    }, true);
  });
  const answer = await page.goto(`${server.url}watch?src=${encodeURIComponent(src)}&${WATCH}`);
  assert.equal(answer.status(), 200, `watch ${src}`);
  return page;
}

/** Resolves once playback has passed `seconds`, with pictures shown when `pictures`, with sound decoded when not. */
async function playedPast(page, seconds, pictures) {
  await page.waitForFunction(({ s, pictures }) => {
    const v = document.getElementById('video');
    if (v.seeking || v.currentTime <= s) return false;
    return pictures ? v.getVideoPlaybackQuality().totalVideoFrames > 0 : v.webkitAudioDecodedByteCount > 0;
  }, { s: seconds, pictures }, { timeout: PLAY_MS, polling: 100 });
}

/** The seek bar's end is the file's duration (its last frame's length aside). */
async function spansTheClip(page, what) {
  const max = Number(await page.getAttribute('#seek', 'max'));
  assert.ok(Math.abs(max - CLIP_SECONDS) < 0.5, `the seek bar spans ${what}: ${max} s of ${CLIP_SECONDS}`);
}

async function seekBarTo(page, seconds) {
  await page.$eval('#seek', (s, value) => {
    s.value = String(value);
    s.dispatchEvent(new Event('input'));
    s.dispatchEvent(new Event('change'));
  }, seconds);
}

test('an MKV plays, its seek bar spans its duration, and a seek shows the picture of that time', async () => {
  const page = await watch('film.mkv');
  await playedPast(page, 0.5, true);
  await spansTheClip(page, 'the MKV');
  assert.equal(await page.isDisabled('#seek'), false, 'and can be moved');
  await seekBarTo(page, SEEK_TO);
  await playedPast(page, SEEK_TO + 0.3, true);
  const s = await shown(page);
  assert.ok(s, 'the video has a picture');
  const pictureTime = s.frame / FPS;
  assert.ok(Math.abs(pictureTime - SEEK_TO) <= SEGMENT_SECONDS,
    `the picture after the seek is of ${SEEK_TO} s within a segment: frame ${s.frame} (${pictureTime} s)`);
  assert.deepEqual(await page.evaluate(() => window.videoErrors), []);
  await page.close();
});

test('a song with cover art plays as sound, its seek bar spans it, and a seek plays on from there', async () => {
  const page = await watch('song.mp3');
  await playedPast(page, 0.5, false);
  assert.equal(await page.evaluate(() => document.getElementById('video').videoWidth), 0,
    'no picture: the cover art is not played as video');
  await spansTheClip(page, 'the song');
  await seekBarTo(page, SEEK_TO);
  await playedPast(page, SEEK_TO + 0.3, false);
  const at = await page.evaluate(() => document.getElementById('video').currentTime);
  assert.ok(at >= SEEK_TO && at < SEEK_TO + SEGMENT_SECONDS + 1, `playback is at the seek's time (${at} s)`);
  await playedPast(page, at + 1, false);
  assert.deepEqual(await page.evaluate(() => window.videoErrors), []);
  await page.close();
});
