// What a viewer sees where the server cannot serve at once or at all: a page
// beyond --max-streams, or whose seek needs a stream beyond it, says why and
// plays once the stream ahead of it is left; a source whose duration cannot be read is said to be one in the
// listing and on its watch page, which offer the stream a player can read.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, copyFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { join } from 'node:path';
import { scratch, startServer, makeClip, launch, run, until, shown, FPS } from './helpers.mjs';

const dir = scratch('limits');
const root = join(dir, 'root');
// Shorter than what the page buffers ahead (20 s), so a playing page's stream may stop too: nothing here
// depends on it staying.
const IDLE_STOP_SECONDS = 2;
// At 1280x720 on the one core it is given, a worker takes a while over the clip: the first page's stream
// still runs when the second page asks.
const WATCH = 'size=1280x720&bitrate=2000000';
const WAIT_MS = 30000;
// Long enough that the first page's stream stays well short of the second page's seek.
const CLIP_SECONDS = 120;
let server;
let browser;

before(async () => {
  rmSync(root, { recursive: true, force: true });
  mkdirSync(root, { recursive: true });
  const clip = await makeClip(join(dir, 'clip.mp4'), CLIP_SECONDS);
  for (const name of ['first.mp4', 'second.mp4']) copyFileSync(clip, join(root, name));
  // The same clip in a Matroska file written as a live stream: no duration in it, for ffprobe or the probe.
  await run('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', clip, '-c', 'copy', '-live', '1', join(root, 'unknown.mkv')],
    { timeout: 60000 });
  const core = String(availableParallelism() - 1);
  server = await startServer(dir, root, { wrap: ['taskset', '-c', core], args: ['--max-streams', '1', '--idle-stop', String(IDLE_STOP_SECONDS)] });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function streams() {
  const r = await fetch(`${server.url}status`);
  assert.equal(r.status, 200);
  return (await r.json()).streams;
}

const running = (list) => list.filter((s) => s.pid !== null);

async function playedPast(page, seconds) {
  await page.waitForFunction((s) => {
    const v = document.getElementById('video');
    return !v.seeking && v.currentTime > s && v.getVideoPlaybackQuality().totalVideoFrames > 0;
  }, seconds, { timeout: WAIT_MS, polling: 100 });
}

test('a page beyond --max-streams says in words why it waits, and plays once the other page is left', async () => {
  const first = await browser.newPage();
  await first.goto(`${server.url}watch?src=first.mp4&${WATCH}`);
  await playedPast(first, 0.5);
  assert.equal(running(await streams()).length, 1);
  const second = await browser.newPage();
  await second.goto(`${server.url}watch?src=second.mp4&${WATCH}`);
  const said = await second.waitForFunction(() => {
    const t = document.getElementById('playback').textContent;
    return /^Waiting for the server: .+--max-streams 1.+ asks again every \d+ s\.$/.test(t) && t;
  }, null, { timeout: WAIT_MS, polling: 100 });
  assert.ok(await said.jsonValue());
  await first.close();
  // The first stream, read by nobody now, stops after the idle time; the second page then gets its own.
  await playedPast(second, 1);
  assert.equal(await second.textContent('#playback'), '');
  const now = running(await streams());
  assert.ok(now.length <= 1 && now.every((s) => s.src === 'second.mp4'), `the workers: ${JSON.stringify(now)}`);
  await second.close();
});

test('at --max-streams 1, a seek in one of two pages of a source says why it waits; the other plays on', async () => {
  await until('no worker running', async () => running(await streams()).length === 0);
  const first = await browser.newPage();
  await first.goto(`${server.url}watch?src=first.mp4&${WATCH}`);
  await playedPast(first, 0.5);
  const second = await browser.newPage();
  await second.goto(`${server.url}watch?src=first.mp4&${WATCH}`);
  await playedPast(second, 0.5);
  // Far ahead of the transcoding, and the stream is watched by the other page: this one needs its own.
  const target = 110;
  await second.$eval('#seek', (s, t) => {
    s.value = String(t);
    s.dispatchEvent(new Event('input'));
    s.dispatchEvent(new Event('change'));
  }, target);
  const said = await second.waitForFunction(() => {
    const t = document.getElementById('playback').textContent;
    return /^Waiting for the server: it has no stream free for this position/.test(t) && t;
  }, null, { timeout: WAIT_MS, polling: 100 });
  assert.ok(await said.jsonValue());
  const at = await first.evaluate(() => document.getElementById('video').currentTime);
  await playedPast(first, at + 1);
  await first.close();
  // Alone on the stream now, the page's next ask moves it in place.
  await playedPast(second, target + 0.5);
  const p = await shown(second);
  assert.ok(Math.abs(p.frame / FPS - p.currentTime) < 1, `the picture is of its time: frame ${p.frame} at ${p.currentTime}`);
  assert.equal(await second.textContent('#playback'), '');
  await second.close();
});

test('a source whose duration cannot be read: the listing and its watch page say so and give its stream', async () => {
  const page = await browser.newPage();
  await page.goto(server.url);
  const row = page.locator('#files tr', { hasText: 'unknown.mkv' });
  assert.equal(await row.locator('td.duration').textContent(), 'unknown');
  assert.match(await row.locator('.note').textContent(), /duration cannot be read: the browser cannot play it/);
  assert.equal(await page.locator('#files tr', { hasText: 'first.mp4' }).locator('.note').count(), 0);
  // By id, not by count: the housekeeper may forget the earlier tests' streams meanwhile.
  const before = new Set((await streams()).map((s) => s.id));
  await row.getByRole('button', { name: 'Watch unknown.mkv' }).click();
  await page.waitForURL(/\/watch\?src=unknown\.mkv/);
  assert.match(await page.textContent('#playback'), /^The duration of this file cannot be read, so the browser cannot play it/);
  const link = await page.getAttribute('#playback a', 'href');
  assert.match(link, /^\/stream\.ts\?src=unknown\.mkv&size=854x480&bitrate=2000000$/);
  assert.equal(await page.textContent('#state'), 'not started');
  assert.equal(await page.isDisabled('#seek'), true);
  // Its viewer's status is JSON (the duration null), and no worker was started for nothing.
  const viewer = await page.getAttribute('#watch', 'data-viewer');
  const s = await (await fetch(`${server.url}status?viewer=${encodeURIComponent(viewer)}`)).json();
  assert.equal(s.duration_s, null);
  assert.equal(s.stream, null);
  assert.deepEqual((await streams()).filter((s) => !before.has(s.id)), [], 'no stream started');
  // What the page offers instead plays: a player's stream from the start (once the one stream allowed is free).
  await until('no worker running', async () => running(await streams()).length === 0);
  const head = await fetch(new URL(link, server.url), { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.headers.get('content-type'), 'video/mp2t');
  await page.close();
});
