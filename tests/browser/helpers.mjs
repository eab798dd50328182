// What the browser tests share: the serve mode in a process of its own, a
// clip whose picture carries its own frame number, Debian's chromium, and
// reading that number back from what the page shows.
import { spawn, execFile } from 'node:child_process';
import { mkdirSync, openSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';

const need = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the browser tests through ctest (ctest -L e2e -R browser_)`);
  return v;
};

export const JAVA = need('BROWSER_JAVA');
export const CLASSPATH = need('BROWSER_CLASSPATH');
export const LIBDIR = need('BROWSER_LIBDIR');
export const SCRATCH = need('BROWSER_SCRATCH');
export const CHROMIUM = process.env.BROWSER_CHROMIUM || '/usr/bin/chromium';
export const FPS = 25;

const run = promisify(execFile);
let playwright;
try {
  playwright = await import('playwright-core');
} catch (e) {
  throw new Error(`playwright-core is not installed in tests/browser: run bash scripts/setup.sh (${e.message})`);
}

/** A folder of the test's own under the scratch folder, made anew. */
export function scratch(name) {
  const dir = join(SCRATCH, name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

/** Resolves with fn's answer once it is truthy; rejects after timeoutMs, saying what was awaited. */
export async function until(what, fn, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * `transcode serve` on 127.0.0.1, a free port; resolves once it says where it
 * listens. Its standard error goes to NAME.err in `dir`, its lines are kept.
 */
export async function startServer(dir, root, { name = 'server', fault = null, work = null, wrap = [], args = [] } = {}) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('OKU_')));
  if (fault) env.OKU_TRANSCODER_FAULT = fault;
  env.OKU_LOG_FILE = join(dir, `${name}-library.log`);
  const cmd = [`-Djava.library.path=${LIBDIR}`, '-cp', CLASSPATH, 'com.oku.transcode.cli.TranscodeCli', 'serve',
    '--listen', '127.0.0.1:0', '--root', root, '--work', work || join(dir, `work-${name}`),
    // The default is half the cores: one on a 2-core machine, fewer than most cases run at once.
    ...(args.includes('--max-streams') ? [] : ['--max-streams', '8']), ...args];
  // wrap: a command the server runs under (taskset), its workers with it.
  const [program, ...rest] = [...wrap, JAVA, ...cmd];
  const proc = spawn(program, rest, { env, stdio: ['ignore', 'pipe', openSync(join(dir, `${name}.err`), 'w')] });
  const lines = [];
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the server did not say where it listens within 30 s')), 30000);
    createInterface({ input: proc.stdout }).on('line', (line) => {
      lines.push(line);
      const m = /^serving on (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    exited.then((e) => reject(new Error(`the server exited before it listened (${JSON.stringify(e)})`)));
  });
  return {
    url,
    lines,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 20000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// The frame number in binary, a row of blocks (white for 1), least
// significant bit on the left, over a black band: wide enough to survive two
// lossy encodings at the smallest bitrate. In the clip's 640x360 pixels; the
// tests' transcodings keep its 16:9, so the blocks lie at the same places in
// the picture shown (any other shape is fitted with bars).
export const CLIP_WIDTH = 640;
export const CLIP_HEIGHT = 360;
const CODE_BITS = 12;
const CODE_X = 24;
const CODE_STEP = 48;
const CODE_W = 36;
const CODE_Y = 296;
const CODE_H = 40;

/**
 * A clip of `seconds` at 25 fps, 640x360, whose picture shows its time
 * (testsrc's counter, for people) and its frame number as blocks (for the
 * tests), with a sine as audio.
 */
export async function makeClip(path, seconds, { tone = 440 } = {}) {
  const boxes = [`drawbox=x=8:y=${CODE_Y - 8}:w=${CODE_BITS * CODE_STEP + 8}:h=${CODE_H + 16}:color=black:t=fill`];
  for (let k = 0; k < CODE_BITS; k++) {
    boxes.push(`drawbox=x=${CODE_X + k * CODE_STEP}:y=${CODE_Y}:w=${CODE_W}:h=${CODE_H}:color=white:t=fill`
      + `:enable='mod(floor(n/${2 ** k}),2)'`);
  }
  await run('ffmpeg', ['-nostdin', '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=size=${CLIP_WIDTH}x${CLIP_HEIGHT}:rate=${FPS}`,
    '-f', 'lavfi', '-i', `sine=frequency=${tone}:sample_rate=48000`,
    '-t', String(seconds), '-vf', boxes.join(','), '-c:v', 'libx264', '-preset', 'veryfast', '-g', String(FPS),
    '-c:a', 'aac', '-shortest', path], { timeout: 120000 });
  return path;
}

/** Debian's chromium, headless, allowed to start playing without a gesture. */
export async function launch() {
  return playwright.chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Chromium's sandbox refuses to run as root (as CI does); anyone else keeps it.
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--autoplay-policy=no-user-gesture-required',
      '--mute-audio'],
  });
}

/**
 * What the page's video shows now: the frame number its blocks carry (and
 * so the source time, frame / 25), and the picture's mean brightness. Read
 * by drawing the video into a canvas.
 */
export async function shown(page) {
  return page.evaluate(({ width, height, bits, x, step, w, y, h }) => {
    const v = document.getElementById('video');
    if (!v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = width;
    c.height = height;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0, width, height);
    const luma = (px, py) => {
      const d = g.getImageData(px - 2, py - 2, 5, 5).data;
      let sum = 0;
      for (let i = 0; i < d.length; i += 4) sum += 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2];
      return sum / (d.length / 4);
    };
    let frame = 0;
    for (let k = 0; k < bits; k++) if (luma(x + k * step + w / 2, y + h / 2) > 128) frame += 2 ** k;
    const all = g.getImageData(0, 0, width, height).data;
    let sum = 0;
    for (let i = 0; i < all.length; i += 4) sum += all[i] + all[i + 1] + all[i + 2];
    return { frame, brightness: sum / (all.length / 4) / 3, currentTime: v.currentTime };
  }, { width: CLIP_WIDTH, height: CLIP_HEIGHT, bits: CODE_BITS, x: CODE_X, step: CODE_STEP, w: CODE_W, y: CODE_Y, h: CODE_H });
}

/** curl's answer to a request: status, headers (names in lower case) and the body's length (kept where args say -o). */
export async function curl(url, ...args) {
  const out = args.includes('-o') ? [] : ['-o', '/dev/null'];
  const { stdout } = await run('curl', ['-sS', '--max-time', '60', ...out, '-D', '-',
    '-w', '\n%{size_download}', ...args, url], { timeout: 70000 });
  const blocks = stdout.trimEnd().split('\n');
  const size = Number(blocks.pop());
  const heads = {};
  let status = 0;
  for (const line of blocks) {
    const m = /^HTTP\/[\d.]+ (\d+)/.exec(line);
    if (m) status = Number(m[1]);
    const i = line.indexOf(':');
    if (i > 0) heads[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
  }
  return { status, heads, size };
}

export { run };
