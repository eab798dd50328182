// The watch page in a real browser: it plays, its seek bar moves the picture
// to the time asked (beyond what is transcoded), two pages play at once and
// one's seek leaves the other alone, and an engine fault is said on the page.
// What is shown is read from the picture itself: the clips carry their frame
// number as blocks (helpers.mjs).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, copyFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';
import { scratch, startServer, makeClip, launch, shown, FPS } from './helpers.mjs';

const dir = scratch('playback');
const root = join(dir, 'root');
const CLIP_SECONDS = 90;
const SEGMENT_SECONDS = 2;
// At 1280x720 the worker transcodes a few times faster than real time on the
// one core it is given: slow enough that 70 % lies ahead of it at the seek.
const WATCH = 'size=1280x720&bitrate=2000000';
const PLAY_MS = 60000;
// The shown picture against currentTime: a frame or two behind, where it was read.
const TIME_SLACK = 1.0;
let server;
let browser;

before(async () => {
  rmSync(root, { recursive: true, force: true });
  mkdirSync(root, { recursive: true });
  // A source per test, so that no test's stream is another's.
  const first = await makeClip(join(dir, 'first.mp4'), CLIP_SECONDS, { tone: 440 });
  const second = await makeClip(join(dir, 'second.mp4'), CLIP_SECONDS, { tone: 660 });
  for (const name of ['plays.mp4', 'seek.mp4', 'one.mp4', 'fault.mp4']) copyFileSync(first, join(root, name));
  for (const name of ['other.mp4', 'no-status.mp4']) copyFileSync(second, join(root, name));
  const core = String(availableParallelism() - 1);
  server = await startServer(dir, root, { wrap: ['taskset', '-c', core], args: ['--max-streams', '8', '--idle-stop', '5'] });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

/** A watch page of `src`, with every error its video reports kept in window.videoErrors. */
async function watch(src, { context = browser } = {}) {
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.videoErrors = [];
    document.addEventListener('error', (e) => {
      if (e.target instanceof HTMLVideoElement) window.videoErrors.push(e.target.error?.message || 'error');
    }, true);
  });
  const answer = await page.goto(`${server.url}watch?src=${encodeURIComponent(src)}&${WATCH}`);
  assert.equal(answer.status(), 200, `watch ${src}`);
  const viewer = await page.getAttribute('#watch', 'data-viewer');
  assert.match(viewer, /^\S{8,}$/, 'the page names its viewer');
  return { page, viewer };
}

/** Resolves once the video has played past `seconds` and shows frames. */
async function playedPast(page, seconds, timeout = PLAY_MS) {
  await page.waitForFunction((s) => {
    const v = document.getElementById('video');
    return !v.seeking && v.currentTime > s && v.getVideoPlaybackQuality().totalVideoFrames > 0;
  }, seconds, { timeout, polling: 100 });
}

async function status(viewer) {
  const r = await fetch(`${server.url}status?viewer=${encodeURIComponent(viewer)}`);
  assert.equal(r.status, 200, `status of viewer ${viewer}`);
  return r.json();
}

/** The shown picture's time from its blocks, with the video's own time beside it. */
async function picture(page) {
  const s = await shown(page);
  assert.ok(s, 'the video has a picture');
  return { ...s, pictureTime: s.frame / FPS };
}

test('the page plays: time advances, frames are shown, the picture is its time, the progress is shown', async () => {
  const { page, viewer } = await watch('plays.mp4');
  await playedPast(page, 3);
  const q1 = await page.evaluate(() => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames);
  const p = await picture(page);
  assert.ok(p.brightness > 30, `the picture is not black (mean brightness ${p.brightness.toFixed(1)})`);
  assert.ok(Math.abs(p.pictureTime - p.currentTime) < TIME_SLACK,
    `the picture shows its time: frame ${p.frame} (${p.pictureTime} s) at currentTime ${p.currentTime}`);
  await page.screenshot({ path: join(dir, 'playing.png') });
  await playedPast(page, p.currentTime + 2);
  const q2 = await page.evaluate(() => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames);
  assert.ok(q2 > q1, `totalVideoFrames grows (${q1}, then ${q2})`);
  // The transcoding's progress as the page shows it, against /status.
  const text = await page.waitForFunction(() => /^\d+ %$/.exec(document.getElementById('percent').textContent),
    null, { timeout: 10000 });
  assert.ok(await text.jsonValue());
  const s = await status(viewer);
  assert.ok(['running', 'done'].includes(s.state), `state ${s.state}`);
  assert.equal(s.src, 'plays.mp4');
  assert.ok(['running', 'done'].includes(await page.textContent('#state')));
  assert.deepEqual(await page.evaluate(() => window.videoErrors), []);
  assert.equal(await page.textContent('#playback'), '');
  await page.close();
});

test('the seek bar, by keyboard, to 70 % of the clip beyond what is transcoded shows that time and plays on', async (t) => {
  const { page, viewer } = await watch('seek.mp4');
  await playedPast(page, 0.5);
  const target = Math.round(CLIP_SECONDS * 0.7);
  const before = await status(viewer);
  assert.ok(before.percent < 70, `70 % is not transcoded yet when the seek is made (${before.percent} %)`);
  await page.focus('#seek');
  await page.keyboard.press('Home');
  // A key a second. Where two presses come further apart than the page's settle time (a loaded machine), the
  // page seeks on the way and the bar then shows where the video landed: the presses go on from what it shows.
  const bar = () => page.$eval('#seek', (s) => [Number(s.value), s.getAttribute('aria-valuetext')]);
  let at = await bar();
  let rounds = 0;
  for (; at[0] !== target && rounds < 10; rounds++) {
    const key = at[0] < target ? 'ArrowRight' : 'ArrowLeft';
    for (let i = Math.abs(target - at[0]); i > 0; i--) await page.keyboard.press(key);
    at = await bar();
  }
  t.diagnostic(`the bar reached ${target} s after ${rounds} rounds of presses`);
  assert.deepEqual(at, [target, '1:03 of 1:30']);
  await playedPast(page, target + 0.3);
  const p = await picture(page);
  assert.ok(Math.abs(p.pictureTime - target) <= SEGMENT_SECONDS,
    `the picture after the seek is of ${target} s within a segment: frame ${p.frame} (${p.pictureTime} s)`);
  assert.ok(p.brightness > 30, `not black (${p.brightness.toFixed(1)})`);
  await playedPast(page, p.currentTime + 2);
  const later = await picture(page);
  assert.ok(later.frame > p.frame, `it plays on: frame ${p.frame}, then ${later.frame}`);
  assert.ok(Math.abs(later.pictureTime - later.currentTime) < TIME_SLACK,
    `the picture keeps to the time: ${later.pictureTime} s at currentTime ${later.currentTime}`);
  const s = await status(viewer);
  assert.ok(s.seek_ms >= (target - SEGMENT_SECONDS) * 1000 && s.seek_ms <= target * 1000,
    `the viewer's stream was sought near ${target} s (seek_ms ${s.seek_ms})`);
  assert.deepEqual(await page.evaluate(() => window.videoErrors), []);
  await page.close();
});

test('two pages of two sources play at once; a seek in one leaves the other playing its own time', async () => {
  const a = await watch('one.mp4');
  const b = await watch('other.mp4');
  await Promise.all([playedPast(a.page, 2), playedPast(b.page, 2)]);
  const [sa, sb] = await Promise.all([status(a.viewer), status(b.viewer)]);
  assert.notEqual(sa.stream, sb.stream, 'each source has a stream of its own');
  const bBefore = await picture(b.page);
  // A seek by setting the bar's value, as a pointer would.
  await a.page.$eval('#seek', (s) => {
    s.value = '45';
    s.dispatchEvent(new Event('input'));
    s.dispatchEvent(new Event('change'));
  });
  await playedPast(a.page, 45.3);
  const pa = await picture(a.page);
  assert.ok(Math.abs(pa.pictureTime - 45) <= SEGMENT_SECONDS, `the sought page shows 45 s (${pa.pictureTime} s)`);
  await playedPast(b.page, bBefore.currentTime + 1);
  const pb = await picture(b.page);
  assert.ok(pb.currentTime > bBefore.currentTime, `the other plays on (${bBefore.currentTime} s, then ${pb.currentTime} s)`);
  assert.ok(Math.abs(pb.pictureTime - pb.currentTime) < TIME_SLACK && pb.currentTime < 45 - SEGMENT_SECONDS,
    `the other shows its own time, not the seek's: ${pb.pictureTime} s at ${pb.currentTime}`);
  assert.equal((await status(b.viewer)).seek_ms, sb.seek_ms, 'the other viewer\'s stream was not sought');
  for (const p of [a.page, b.page]) assert.deepEqual(await p.evaluate(() => window.videoErrors), []);
  await Promise.all([a.page.close(), b.page.close()]);
});

test('without /status for its viewer (a server that has none) the page still plays and says so', async () => {
  const context = await browser.newContext();
  await context.route(/\/status\?viewer=/, (route) => route.fulfill({ status: 404, body: '404 no such page\n' }));
  const { page } = await watch('no-status.mp4', { context });
  await playedPast(page, 1);
  assert.equal(await page.textContent('#state'), 'not told by this server');
  assert.equal(await page.isHidden('#done'), true);
  await context.close();
});

const FAULTS = [
  ['after:20:100:-4100', 'failed: MARKER_STATUS_UNKNOWN_ERROR'],
  ['open:2:-4011', 'failed: MARKER_STATUS_CODEC_ALLOC'],
];

for (const [fault, said] of FAULTS) {
  test(`an engine fault (${fault}) is said on the page: "${said}"`, async () => {
    const name = `fault-${fault.split(':')[0]}`;
    const faulty = await startServer(dir, root, { name, fault });
    const page = await browser.newPage();
    try {
      const answer = await page.goto(`${faulty.url}watch?src=fault.mp4&${WATCH}`);
      assert.equal(answer.status(), 200);
      const state = await page.waitForFunction(() => {
        const s = document.getElementById('state');
        return s.dataset.state === 'failed' && s.textContent;
      }, null, { timeout: PLAY_MS });
      assert.equal((await state.jsonValue()).split(' (')[0], said);
      assert.equal(await page.getAttribute('#state', 'role'), 'status');
    } finally {
      await page.close();
      await faulty.stop();
    }
  });
}
