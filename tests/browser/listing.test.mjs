// The file list as a person uses it: what it shows, getting about with the
// keyboard alone, and what it refuses; the pages' own files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync, writeFileSync, copyFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { scratch, startServer, makeClip, launch, curl } from './helpers.mjs';

const dir = scratch('listing');
const root = join(dir, 'root');
const HOSTILE_NAME = `<img src=x onerror="window.hacked=1">&'.mp4`;
let server;
let browser;

before(async () => {
  rmSync(root, { recursive: true, force: true });
  mkdirSync(join(root, 'shows', 'deeper'), { recursive: true });
  mkdirSync(join(root, '.hidden'));
  const clip = await makeClip(join(dir, 'clip.mp4'), 90);
  copyFileSync(clip, join(root, 'movie.mp4'));
  copyFileSync(clip, join(root, HOSTILE_NAME));
  copyFileSync(clip, join(root, 'shows', 'episode 1.mp4'));
  writeFileSync(join(root, 'notes.txt'), 'not media\n');
  writeFileSync(join(dir, 'secret.mp4'), 'outside the root\n');
  symlinkSync(join(dir, 'secret.mp4'), join(root, 'link-out.mp4'));
  symlinkSync(dir, join(root, 'folder-out'));
  symlinkSync(join(root, 'shows'), join(root, 'shows-again'));
  server = await startServer(dir, root, { work: join(root, 'streams') });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

/** The rows of the listing as shown: name, duration and size, and the link's target. */
async function rows(page) {
  return page.$$eval('#files tbody tr', (trs) => trs.map((tr) => {
    const a = tr.querySelector('a');
    return { name: a.textContent, href: a.getAttribute('href'), kind: tr.className,
      duration: tr.children[1].textContent, size: tr.children[2].textContent };
  }));
}

test('the root: its folders first, then its media files with duration and size; nothing else', async () => {
  const page = await browser.newPage();
  const answer = await page.goto(server.url);
  assert.equal(answer.status(), 200);
  assert.match(answer.headers()['content-type'], /^text\/html; charset=utf-8$/);
  const shown = await rows(page);
  assert.deepEqual(shown.map((r) => [r.kind, r.name]), [
    ['folder', 'shows/'], ['folder', 'shows-again/'], ['file', HOSTILE_NAME], ['file', 'movie.mp4']]);
  const movie = shown.find((r) => r.name === 'movie.mp4');
  assert.equal(movie.duration, '1:30');
  const bytes = statSync(join(root, 'movie.mp4')).size;
  const mb = bytes / 1e6;
  assert.equal(movie.size, `${mb < 10 ? mb.toFixed(1) : mb.toFixed(0)} MB`, `${bytes} bytes`);
  assert.equal(movie.href, '/watch?src=movie.mp4&size=854x480&bitrate=2000000');
  // The hostile name is text: no element made of it ran.
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.equal(await page.$$eval('img', (imgs) => imgs.length), 0);
  await page.close();
});

test('every file offers the library\'s sizes and bitrates, and the form opens the watch page with them', async () => {
  const page = await browser.newPage();
  await page.goto(server.url);
  const row = page.locator('tr.file', { hasText: 'movie.mp4' });
  const sizes = await row.locator('select[name=size] option').allTextContents();
  assert.deepEqual(sizes, ['1280x720', '854x480', '800x480', '720x480', '640x480', '424x240', '320x240']);
  const rates = await row.locator('select[name=bitrate] option').evaluateAll((os) => os.map((o) => Number(o.value)));
  assert.ok(rates.length >= 3 && rates.every((r) => r >= 262144 && r <= 10485760), `bitrates ${rates}`);
  await row.locator('select[name=size]').selectOption('320x240');
  await row.locator('select[name=bitrate]').selectOption('500000');
  // The form's target, without sending it (the watch page itself is for the playback tests).
  const target = await row.locator('form').evaluate((f) => `${f.action}?${new URLSearchParams(new FormData(f))}`);
  assert.equal(target, `${server.url}watch?src=movie.mp4&size=320x240&bitrate=500000`);
  await page.close();
});

test('folders open with the keyboard alone, and the path leads back', async () => {
  const page = await browser.newPage();
  await page.goto(server.url);
  // Tab until the folder's link has the focus, then Enter.
  for (let i = 0; i < 20; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement?.textContent === 'shows/')) break;
  }
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'shows/');
  await Promise.all([page.waitForURL(/\?dir=shows$/), page.keyboard.press('Enter')]);
  assert.deepEqual((await rows(page)).map((r) => [r.name, r.href]), [
    ['deeper/', '/?dir=shows%2Fdeeper'], ['episode 1.mp4', '/watch?src=shows%2Fepisode+1.mp4&size=854x480&bitrate=2000000']]);
  assert.equal(await page.locator('h1').textContent(), 'Files in /shows');
  await page.locator('h1 a', { hasText: '/' }).first().focus();
  await Promise.all([page.waitForURL(server.url), page.keyboard.press('Enter')]);
  assert.equal((await rows(page)).length, 4);
  // A folder reached through a link inside the root lists as the folder does.
  await page.goto(`${server.url}?dir=shows-again`);
  assert.deepEqual((await rows(page)).map((r) => r.name), ['deeper/', 'episode 1.mp4']);
  await page.goto(`${server.url}?dir=shows%2Fdeeper`);
  assert.equal(await page.locator('#empty').textContent(), 'No media files or folders here.');
  await page.close();
});

test('a watch page shows a hostile name as text, and names its playlist and status by its viewer', async () => {
  const page = await browser.newPage();
  const answer = await page.goto(`${server.url}watch?src=${encodeURIComponent(HOSTILE_NAME)}&size=424x240&bitrate=500000`);
  assert.equal(answer.status(), 200);
  assert.match(answer.headers()['content-security-policy'], /script-src 'self'/);
  assert.equal(await page.textContent('h1'), HOSTILE_NAME);
  assert.equal(await page.title(), HOSTILE_NAME);
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.equal(await page.$$eval('img', (imgs) => imgs.length), 0);
  const viewer = await page.getAttribute('#watch', 'data-viewer');
  assert.equal(await page.getAttribute('#watch', 'data-playlist'), `/hls/${encodeURIComponent(viewer)}/index.m3u8`);
  assert.equal(await page.getAttribute('#watch', 'data-status'), `/status?viewer=${encodeURIComponent(viewer)}`);
  // The seek bar spans the source, labelled, before the video has said its duration.
  assert.equal(await page.getAttribute('#seek', 'max'), '90.000');
  assert.equal(await page.textContent('label[for=seek]'), 'Position');
  assert.equal(await page.textContent('.meta a'), 'Back to the files');
  await page.close();
});

const HOSTILE_DIRS = [
  ['..', 403], ['%2e%2e', 403], ['shows/../..', 403], ['folder-out', 403], ['/etc', 403],
  ['streams', 403], ['shows/../streams', 403], ['missing', 404], ['movie.mp4', 400], ['a%00b', 400], ['x'.repeat(2000), 414],
  ['<script>alert(1)</script>', 404],
];

test('a dir outside the root, in the streams\' folder, missing or not a folder is refused with a reason', async () => {
  const page = await browser.newPage();
  for (const [d, status] of HOSTILE_DIRS) {
    const q = d.includes('%') ? d : encodeURIComponent(d);
    const answer = await page.goto(`${server.url}?dir=${q}`);
    assert.equal(answer.status(), status, `dir=${d}`);
    assert.match(answer.headers()['content-type'], /^text\/plain/, `dir=${d}: a plain text reason, never a page`);
    assert.match(await answer.text(), new RegExp(`^${status} \\S`), `dir=${d}`);
  }
  const other = await page.goto(`${server.url}?dir=shows&evil=1`);
  assert.equal(other.status(), 400);
  await page.close();
});

const HOSTILE_WATCH = [
  ['src=../secret.mp4', 403], ['src=link-out.mp4', 403], ['src=missing.mp4', 404],
  ['src=shows', 415], ['src=movie.mp4&size=1x1', 400], ['src=movie.mp4&bitrate=1', 400], ['size=640x480', 400],
  ['src=movie.mp4&t=5', 400], ['src=movie.mp4&src=movie.mp4', 400],
];

test('a watch page for what cannot be served is refused before any viewer is made', async () => {
  for (const [q, status] of HOSTILE_WATCH) {
    const r = await curl(`${server.url}watch?${q}`);
    assert.equal(r.status, status, `watch?${q}`);
    assert.match(r.heads['content-type'], /^text\/plain/, `watch?${q}`);
  }
});

test('the pages\' files: types, HEAD as GET, and a 304 for what the browser has', async () => {
  const types = { 'hls.min.js': /^text\/javascript/, 'watch.js': /^text\/javascript/, 'watch.css': /^text\/css/,
    'LICENSE.hls.js': /^text\/plain/ };
  for (const [name, type] of Object.entries(types)) {
    const get = await curl(`${server.url}assets/${name}`);
    const head = await curl(`${server.url}assets/${name}`, '-I');
    assert.equal(get.status, 200, name);
    assert.match(get.heads['content-type'], type, name);
    assert.equal(Number(get.heads['content-length']), get.size, name);
    assert.ok(get.size > 100, `${name}: ${get.size} bytes`);
    assert.equal(head.status, 200, `HEAD ${name}`);
    assert.equal(head.heads['content-length'], get.heads['content-length'], `HEAD ${name}`);
    assert.equal(head.heads.etag, get.heads.etag, `HEAD ${name}`);
    const again = await curl(`${server.url}assets/${name}`, '-H', `If-None-Match: ${get.heads.etag}`);
    assert.equal(again.status, 304, `${name} revalidated`);
    assert.equal(again.size, 0, `${name} revalidated`);
  }
  assert.equal((await curl(`${server.url}assets/../watch.js`, '--path-as-is')).status, 404);
  assert.equal((await curl(`${server.url}assets/nothing.js`)).status, 404);
  const list = await curl(server.url, '-I');
  assert.equal(list.status, 200);
  assert.match(list.heads['content-security-policy'], /script-src 'self'/);
});
