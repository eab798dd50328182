// One page load of the watch page in Debian's chromium (headless, driven by
// playwright-core), timed from the frames the page shows: from the
// navigation's start to the first frame, then for each seek target, from the
// moment the page moves the video there to the first frame at that
// position. Prints one JSON line.
//
//   node measure.mjs --page URL --targets S1,S2,... [--timeout-ms N]
//
// The seek goes through the page's seek bar, as the keyboard moves it: its
// value, then its input and change events; the page moves the video after
// its settling pause, and the clock of a seek starts when the video begins
// seeking (the pause is reported apart). A frame is at the position when its
// media time is within --near seconds of the target. The frames' times come
// from requestVideoFrameCallback (expectedDisplayTime, on the page's clock,
// whose 0 is the navigation's start).
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// playwright-core as the browser tests pin and install it (scripts/install-browser.sh).
const modules = process.env.OKU_PLAYWRIGHT_DIR || path.join(here, '..', '..', 'tests', 'browser');
const require = createRequire(path.join(modules, 'package.json'));
const { chromium } = require('playwright-core');

function options(argv) {
  const o = { timeoutMs: 60000, near: 0.5, playOn: 1.0 };
  for (let i = 2; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--page') o.page = value;
    else if (name === '--targets') o.targets = value.split(',').filter(Boolean).map(Number);
    else if (name === '--timeout-ms') o.timeoutMs = Number(value);
    else if (name === '--near') o.near = Number(value);
    else throw new Error(`unknown option ${name}`);
  }
  if (!o.page || !o.targets) throw new Error('usage: measure.mjs --page URL --targets S1,S2,...');
  return o;
}

// In the page, before its own scripts: every frame shown, and the video's
// seeks, on the page's clock.
function recordFrames() {
  window.__bench = { frames: [], seeks: [], errors: [] };
  performance.setResourceTimingBufferSize(100000);
  document.addEventListener('DOMContentLoaded', () => {
    const video = document.getElementById('video');
    if (!video) return;
    const shown = (now, meta) => {
      window.__bench.frames.push({ at: meta.expectedDisplayTime, media: meta.mediaTime });
      video.requestVideoFrameCallback(shown);
    };
    video.requestVideoFrameCallback(shown);
    video.addEventListener('seeking', () => window.__bench.seeks.push({ at: performance.now(), to: video.currentTime }));
    video.addEventListener('error', () => window.__bench.errors.push(`video error ${video.error && video.error.code}`));
  });
}

async function main() {
  const o = options(process.argv);
  const browser = await chromium.launch({
    executablePath: process.env.OKU_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--autoplay-policy=no-user-gesture-required', '--no-sandbox', '--mute-audio'],
  });
  const result = { first_frame_ms: null, seeks: [], errors: [] };
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => result.errors.push(`page: ${e.message}`));
    await page.addInitScript(recordFrames);
    await page.goto(o.page, { waitUntil: 'commit' });
    const first = await page.waitForFunction(() => window.__bench && window.__bench.frames[0],
      null, { timeout: o.timeoutMs, polling: 'raf' });
    result.first_frame_ms = (await first.jsonValue()).at;
    // A segment answered as it grows shows its first frame before its
    // response ends, and the response's timing entry only comes at its end.
    await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => /seg[0-9]+\.ts/.test(e.name)),
      null, { timeout: 15000, polling: 100 }).catch(() => {});
    result.first_phases = await page.evaluate((frameAt) => {
      const segment = performance.getEntriesByType('resource').find((e) => /seg[0-9]+\.ts/.test(e.name));
      if (!segment) return null;
      return {
        segment: segment.name.replace(/.*\//, ''),
        to_request_ms: segment.startTime,
        server_ms: segment.responseStart - segment.startTime,
        transfer_ms: segment.responseEnd - segment.responseStart,
        to_frame_ms: frameAt - segment.responseEnd,
        // The page and every request until the frame: [name, start, first byte, end], ms after the navigation.
        requests: [performance.getEntriesByType('navigation')[0], ...performance.getEntriesByType('resource')]
          .filter((e) => e.startTime <= frameAt)
          .map((e) => [e.name.replace(/^https?:\/\/[^/]+/, '').replace(/\?.*/, ''), Math.round(e.startTime),
            Math.round(e.responseStart), Math.round(e.responseEnd)]),
      };
    }, result.first_frame_ms);
    for (const target of o.targets) {
      const asked = await page.evaluate((t) => {
        const seek = document.getElementById('seek');
        const before = window.__bench.seeks.length;
        const at = performance.now();
        seek.value = String(t);
        seek.dispatchEvent(new Event('input', { bubbles: true }));
        seek.dispatchEvent(new Event('change', { bubbles: true }));
        return { at, before, value: Number(seek.value) };
      }, target);
      const shown = await page.waitForFunction(([a, near]) => {
        const b = window.__bench;
        const s = b.seeks[a.before];
        if (!s) return null;
        const f = b.frames.find((x) => x.at > s.at && Math.abs(x.media - a.value) <= near);
        // Seeks the player made on its own on the way (over a hole before the first frame buffered).
        const nudges = f ? b.seeks.slice(a.before + 1).filter((x) => x.at < f.at).map((x) => x.to) : [];
        return f ? { seekAt: s.at, frameAt: f.at, media: f.media, nudges } : null;
      }, [asked, o.near], { timeout: o.timeoutMs, polling: 'raf' });
      const s = await shown.jsonValue();
      // It plays on from there.
      const playedOn = await page.waitForFunction(([t, a]) =>
        window.__bench.frames.some((x) => x.at > a && x.media >= t),
      [asked.value + o.playOn, s.frameAt], { timeout: 15000, polling: 100 }).then(() => true, () => false);
      // Where the time went: the request for the segment that holds the
      // position, from the first one made after the seek began (looked at
      // once it has played on: a segment that grew ends after its frame).
      const phases = await page.evaluate(([seekAt, frameAt]) => {
        const made = performance.getEntriesByType('resource')
          .filter((e) => e.startTime >= seekAt && e.startTime <= frameAt && /seg[0-9]+\.ts/.test(e.name));
        const segment = made.find((e) => e.responseEnd > 0);
        if (!segment) return null;
        return {
          segment: segment.name.replace(/.*\//, ''),
          to_request_ms: segment.startTime - seekAt,
          server_ms: segment.responseStart - segment.startTime,
          transfer_ms: segment.responseEnd - segment.responseStart,
          // Every segment asked for until the frame, and when (ms after the seek).
          requests: made.map((e) => [e.name.replace(/.*\//, ''), Math.round(e.startTime - seekAt),
            Math.round(e.responseEnd - seekAt)]),
        };
      }, [s.seekAt, s.frameAt]);
      if (phases) {
        phases.to_frame_ms = s.frameAt - s.seekAt - phases.to_request_ms - phases.server_ms - phases.transfer_ms;
      }
      result.seeks.push({
        target: asked.value,
        ms: s.frameAt - s.seekAt,
        settle_ms: s.seekAt - asked.at,
        media: s.media,
        played_on: playedOn,
        nudged_to: s.nudges,
        phases,
      });
    }
    result.errors.push(...await page.evaluate(() => window.__bench.errors));
    const said = await page.evaluate(() => (document.getElementById('playback') || {}).textContent || '');
    if (said) result.errors.push(`page says: ${said}`);
  } catch (e) {
    result.errors.push(String(e.message || e).split('\n')[0]);
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ first_frame_ms: null, seeks: [], errors: [String(e)] }) + '\n');
});
