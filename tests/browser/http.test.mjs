// What a TV or a DLNA player asks of the server, with curl: a watch page's
// segment as a file (HEAD, Content-Length, Range 206 and 416, the DLNA
// headers), and a time seek by TimeSeekRange.dlna.org on the stream itself.
// The playlist, every segment and ffmpeg decoding the playlist are
// serve_hls_segments'; the rest of /stream.ts is serve_http's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { scratch, startServer, makeClip, curl, run } from './helpers.mjs';

const dir = scratch('http');
const root = join(dir, 'root');
let server;
let segment0;

before(async () => {
  rmSync(root, { recursive: true, force: true });
  mkdirSync(root, { recursive: true });
  await makeClip(join(root, 'movie.mp4'), 20);
  server = await startServer(dir, root);
  // The viewer a watch page makes, and its first segment's address.
  const page = await fetch(`${server.url}watch?src=movie.mp4&size=424x240&bitrate=500000`);
  assert.equal(page.status, 200);
  const viewer = /data-viewer="([^"]+)"/.exec(await page.text())[1];
  segment0 = `${server.url}hls/${encodeURIComponent(viewer)}/seg0.ts`;
});

after(async () => {
  await server?.stop();
});

test('a segment is a file: Content-Length, byte ranges (206, 416), the DLNA headers; HEAD as GET', async () => {
  // Asked for while it is made, it comes as it grows (chunked, no ranges); its body ends once it is whole.
  const first = await curl(segment0);
  assert.equal(first.status, 200);
  if (first.heads['content-length'] === undefined) assert.equal(first.heads['accept-ranges'], 'none');
  const whole = await curl(segment0);
  assert.equal(whole.status, 200);
  assert.equal(whole.heads['content-type'], 'video/mp2t');
  assert.equal(whole.heads['accept-ranges'], 'bytes');
  const length = Number(whole.heads['content-length']);
  assert.ok(length > 0 && length % 188 === 0, `whole TS packets (${length} bytes)`);
  assert.equal(whole.size, length);
  assert.equal(whole.heads['transfermode.dlna.org'], 'Streaming');
  assert.match(whole.heads['contentfeatures.dlna.org'], /^DLNA\.ORG_PN=AVC_TS_\w+_ISO;DLNA\.ORG_OP=\d\d;/);
  const head = await curl(segment0, '-I');
  assert.equal(head.status, 200);
  assert.equal(head.heads['content-length'], whole.heads['content-length']);
  const RANGES = [
    ['bytes=0-187', 206, 'bytes 0-187/' + length, 188],
    [`bytes=${length - 188}-`, 206, `bytes ${length - 188}-${length - 1}/${length}`, 188],
    ['bytes=-376', 206, `bytes ${length - 376}-${length - 1}/${length}`, 376],
    [`bytes=${length}-`, 416, `bytes */${length}`, null],
  ];
  for (const [range, status, contentRange, size] of RANGES) {
    const r = await curl(segment0, '-H', `Range: ${range}`);
    assert.equal(r.status, status, range);
    assert.equal(r.heads['content-range'], contentRange, range);
    if (size !== null) {
      assert.equal(r.size, size, range);
      assert.equal(Number(r.heads['content-length']), size, range);
    }
  }
});

test('a TV\'s time seek on the stream itself: TimeSeekRange.dlna.org answered with the range and the duration', async () => {
  const saved = join(dir, 'time-seek.ts');
  const url = `${server.url}stream.ts?src=movie.mp4&size=424x240&bitrate=500000`;
  const r = await curl(url, '-H', 'TimeSeekRange.dlna.org: npt=10-', '-o', saved);
  assert.equal(r.status, 200);
  assert.equal(r.heads['timeseekrange.dlna.org'], 'npt=10.000-20.000/20.000');
  assert.equal(r.heads['x-content-duration'], '20.000');
  assert.equal(r.heads['transfermode.dlna.org'], 'Streaming');
  const { stdout } = await run('ffprobe', ['-v', 'error', '-select_streams', 'v', '-read_intervals', '%+#1',
    '-show_entries', 'packet=pts_time', '-of', 'csv=p=0', saved], { timeout: 60000 });
  const first = parseFloat(stdout.trim().split('\n')[0]);
  assert.ok(first >= 9 && first <= 12, `the stream starts near 10 s of the source (${first} s)`);
});
