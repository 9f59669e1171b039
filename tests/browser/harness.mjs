// Test harness: a real acesso in a temporary directory and Debian's Chromium driven by
// Playwright. Every wait here is bounded, so a hung server or browser fails the run.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { inflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const kStartTimeoutMs = 20_000;
const kStopTimeoutMs = 15_000;
const kPageTimeoutMs = 15_000;

// The acesso executable under test: $BIN, as the Makefile passes it.
export function acessoBinary() {
  const bin = process.env.BIN;
  if (!bin) throw new Error('BIN is not set: run through `make test BIN=<path of acesso>`');
  return path.resolve(bin);
}

// Where screenshots go: the build tree next to the executable, never the source tree.
export function screenshotDir() {
  const dir = process.env.SCREENSHOT_DIR ?? path.join(path.dirname(acessoBinary()), 'screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// A TCP port that was free a moment ago.
async function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '0.0.0.0', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// A self-signed ECDSA P-256 certificate for 127.0.0.1 and localhost in `dir`, made by the
// openssl command: { cert, key } paths, the key mode 0600.
function makeCertificate(dir) {
  const cert = path.join(dir, 'server.crt');
  const key = path.join(dir, 'server.key');
  const made = spawnSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '30', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
  ], { timeout: kStartTimeoutMs, encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`openssl req: status ${made.status}\n${made.stderr}`);
  chmodSync(key, 0o600);
  return { cert, key };
}

// Copies acesso into a fresh directory with port.ini asking for a free port, adds `users`
// ([{name, password}]) with `acesso user add`, starts it and waits for "HTTP Port: N". With
// `tls` it also serves HTTPS on a free port with a certificate made for it, and `url` is the
// https:// one once "HTTPS Port: N" is logged.
// Resolves to { url, port, sslPort, dir, output(), stop() }; stop() sends SIGTERM and
// resolves to the exit code.
export async function startAcesso({ users = [], tls = false } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'acesso-browser-'));
  const exe = path.join(dir, 'acesso');
  copyFileSync(acessoBinary(), exe);
  chmodSync(exe, 0o755);
  writeFileSync(path.join(dir, 'port.ini'), '[PORTS]\nPort=0\n');
  for (const { name, password } of users) {
    const added = spawnSync(exe, ['user', 'add', name], {
      cwd: dir, input: `${password}\n`, timeout: kStartTimeoutMs, encoding: 'utf8',
    });
    if (added.status !== 0) {
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`acesso user add ${name}: status ${added.status} ${added.signal ?? ''}\n` +
                      `${added.stdout}${added.stderr}`);
    }
  }

  const args = [];
  let sslPort = 0;
  if (tls) {
    const { cert, key } = makeCertificate(dir);
    sslPort = await freePort();
    args.push('--ssl-port', String(sslPort), '--tls-cert', cert, '--tls-key', key);
  }
  const child = spawn(exe, args, { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });

  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`no "HTTP Port:" line within ${kStartTimeoutMs} ms; output:\n${output}`));
    }, kStartTimeoutMs);
    const look = () => {
      const match = /^HTTP Port: (\d+)\r?$/m.exec(output);
      if (match && (!tls || /^HTTPS Port: \d+\r?$/m.test(output))) {
        clearTimeout(timer);
        child.stdout.off('data', look);
        resolve(Number(match[1]));
      }
    };
    child.stdout.on('data', look);
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`acesso ended before listening (${code ?? signal}); output:\n${output}`));
    });
  });

  let stopped = null;
  const stop = () => {
    stopped ??= (async () => {
      child.kill('SIGTERM');
      let timer;
      const result = await Promise.race([
        exited,
        new Promise((resolve) => { timer = setTimeout(() => resolve(null), kStopTimeoutMs); }),
      ]);
      clearTimeout(timer);
      if (result === null) {
        child.kill('SIGKILL');
        await exited;
        throw new Error(`acesso did not stop within ${kStopTimeoutMs} ms of SIGTERM`);
      }
      rmSync(dir, { recursive: true, force: true });
      return result.code ?? result.signal;
    })();
    return stopped;
  };
  const url = tls ? `https://127.0.0.1:${sslPort}/` : `http://127.0.0.1:${port}/`;
  return { url, port, sslPort, dir, output: () => output, stop };
}

// Debian's Chromium ($CHROMIUM, else the one on PATH); never a downloaded browser.
export async function launchChromium() {
  let executablePath = process.env.CHROMIUM;
  if (!executablePath) {
    const which = spawnSync('which', ['chromium'], { encoding: 'utf8' });
    executablePath = which.stdout.trim();
    if (which.status !== 0 || !executablePath) throw new Error('chromium is not on PATH');
  }
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath, args, headless: true, timeout: kStartTimeoutMs });
}

// A new browser context and page with `viewport`; every dialog is recorded in `dialogs`
// (as its message) and dismissed, and every POST the page sends is recorded in `posts`.
// `ignoreHTTPSErrors` takes a self-signed certificate (startAcesso's with `tls`).
export async function openPage(browser, { viewport = { width: 1024, height: 768 },
                                          ignoreHTTPSErrors = false } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1, ignoreHTTPSErrors });
  context.setDefaultTimeout(kPageTimeoutMs);
  context.setDefaultNavigationTimeout(kPageTimeoutMs);
  const page = await context.newPage();
  const dialogs = [];
  const posts = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on('request', (request) => { if (request.method() === 'POST') posts.push(request); });
  return { context, page, dialogs, posts };
}

// Opens the start address and waits for the login page that follows the window measuring.
export async function openLogin(page, url) {
  await page.goto(url);
  await page.locator('input[name=edtUsuario]').waitFor({ state: 'visible' });
  await page.waitForLoadState('load');
}

// Waits until `count` dialogs have been recorded (bounded by kPageTimeoutMs).
export async function waitForDialogs(dialogs, count) {
  const deadline = Date.now() + kPageTimeoutMs;
  while (dialogs.length < count) {
    if (Date.now() > deadline) {
      throw new Error(`expected ${count} dialogs, saw ${JSON.stringify(dialogs)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Decodes a PNG (8-bit greyscale, RGB, grey+alpha or RGBA, not interlaced), as Chromium
// writes its screenshots. Returns { width, height, pixel(x, y) -> "#RRGGBB" }.
export function decodePng(buffer) {
  const signature = '89504e470d0a1a0a';
  if (buffer.subarray(0, 8).toString('hex') !== signature) throw new Error('not a PNG');
  let offset = 8;
  let header = null;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8],
                 colour: body[9], interlace: body[12] };
    } else if (type === 'IDAT') {
      data.push(body);
    } else if (type === 'IEND') {
      break;
    }
    offset += 12 + length;
  }
  const channelsByColour = { 0: 1, 2: 3, 4: 2, 6: 4 };
  const channels = channelsByColour[header?.colour];
  if (!header || header.depth !== 8 || !channels || header.interlace !== 0) {
    throw new Error(`unsupported PNG ${JSON.stringify(header)}`);
  }
  const { width, height } = header;
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; ++i) {
      const left = i >= channels ? pixels[y * stride + i - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const upLeft = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels] : 0;
      let predictor;
      switch (filter) {
        case 0: predictor = 0; break;
        case 1: predictor = left; break;
        case 2: predictor = up; break;
        case 3: predictor = (left + up) >> 1; break;
        case 4: {
          const p = left + up - upLeft;
          const pa = Math.abs(p - left), pb = Math.abs(p - up), pc = Math.abs(p - upLeft);
          predictor = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
          break;
        }
        default: throw new Error(`bad PNG filter ${filter}`);
      }
      pixels[y * stride + i] = (line[i] + predictor) & 0xff;
    }
  }
  const hex = (v) => v.toString(16).toUpperCase().padStart(2, '0');
  return {
    width,
    height,
    pixel(x, y) {
      const at = y * stride + x * channels;
      const rgb = channels >= 3 ? [pixels[at], pixels[at + 1], pixels[at + 2]]
                                : [pixels[at], pixels[at], pixels[at]];
      return `#${rgb.map(hex).join('')}`;
    },
  };
}

// Runs `action` (a click that submits the page) and waits for the POST's response and the
// load of the page it brings. Resolves to that response.
export async function submit(page, action) {
  const response = page.waitForResponse((r) => r.request().method() === 'POST');
  const loaded = page.waitForEvent('load');
  response.catch(() => {});
  loaded.catch(() => {});
  await action();
  const [result] = await Promise.all([response, loaded]);
  return result;
}

// The Set-Cookie lines of `response`, in the order received.
export async function setCookieLines(response) {
  return (await response.headersArray())
    .filter(({ name }) => name.toLowerCase() === 'set-cookie')
    .map(({ value }) => value);
}
