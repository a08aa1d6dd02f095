// What the browser tests and the screenshot script share: the fixture process (the stand-in
// cloud with a linked node), a headless Chromium that trusts only the fixture's key, and
// sample files made without any image or audio library.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const { chromium } = require('playwright-core');

export const longWait = 60000;

// Starts the fixture; resolves with what it prints (url, user, password, host, share, spki).
export function startFixture() {
  const binary = process.env.KESTROM_WEBFIXTURE;
  assert.ok(binary && existsSync(binary), 'KESTROM_WEBFIXTURE names the fixture program');
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ready = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error('the fixture ended early with ' + code)));
  });
  return { child, ready };
}

export async function stopFixture(child) {
  if (!child) return;
  child.stdin.end();
  await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
}

export function browserArgs(stack) {
  return ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--font-render-hinting=none',
    // The stand-in's CA is made for this run: the browser trusts the server's key, and only it.
    '--ignore-certificate-errors-spki-list=' + stack.spki];
}

// A browser with no cookies of anyone: what a stranger holding a public link has.
export async function launchStranger(stack) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: browserArgs(stack) });
  const context = await browser.newContext({ acceptDownloads: true });
  context.setDefaultTimeout(longWait);
  return { browser, context };
}

export async function signIn(page, stack) {
  await page.goto(stack.url + '/');
  await page.fill('#user', stack.user);
  await page.fill('#password', stack.password);
  await page.click('#signin');
}

// A picture drawn by the browser's own canvas: a gradient, a frame and a label, so that
// scaling and rotation show. `rotate` draws it turned a quarter to the left, for a file that
// says (in EXIF) it must be turned a quarter to the right to be seen upright.
export async function drawPicture(page, { width, height, label, type = 'image/jpeg', hue = 210, rotate = false }) {
  const dataUrl = await page.evaluate(({ width, height, label, type, hue, rotate }) => {
    const canvas = document.createElement('canvas');
    canvas.width = rotate ? height : width;
    canvas.height = rotate ? width : height;
    const g = canvas.getContext('2d');
    if (rotate) { g.translate(0, width); g.rotate(-Math.PI / 2); }
    const sky = g.createLinearGradient(0, 0, 0, height);
    sky.addColorStop(0, `hsl(${hue}, 70%, 72%)`);
    sky.addColorStop(1, `hsl(${(hue + 40) % 360}, 60%, 42%)`);
    g.fillStyle = sky;
    g.fillRect(0, 0, width, height);
    g.fillStyle = `hsl(${(hue + 180) % 360}, 55%, 35%)`;
    g.beginPath();
    g.moveTo(0, height);
    g.lineTo(width * 0.3, height * 0.45);
    g.lineTo(width * 0.55, height * 0.75);
    g.lineTo(width * 0.75, height * 0.35);
    g.lineTo(width, height);
    g.fill();
    g.fillStyle = 'rgba(255,255,255,.9)';
    g.beginPath();
    g.arc(width * 0.8, height * 0.2, Math.min(width, height) * 0.08, 0, 2 * Math.PI);
    g.fill();
    g.fillStyle = 'white';
    g.font = `bold ${Math.round(height / 9)}px sans-serif`;
    g.textAlign = 'center';
    g.fillText(label, width / 2, height * 0.58);
    g.font = `${Math.round(height / 22)}px sans-serif`;
    g.fillText('↑ up', width / 2, height * 0.12);
    return canvas.toDataURL(type, 0.9);
  }, { width, height, label, type, hue, rotate });
  return Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64');
}

// The JPEG with an EXIF block that holds one tag: Orientation.
export function withOrientation(jpeg, orientation) {
  assert.ok(jpeg[0] === 0xff && jpeg[1] === 0xd8, 'a JPEG starts with its start-of-image marker');
  const exif = Buffer.from([
    0xff, 0xe1, 0x00, 0x22, // APP1 and its length (34, itself included)
    0x45, 0x78, 0x69, 0x66, 0x00, 0x00, // "Exif\0\0"
    0x4d, 0x4d, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x08, // big-endian TIFF header, first IFD at 8
    0x00, 0x01, // one entry
    0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, orientation, 0x00, 0x00, // Orientation, SHORT, 1
    0x00, 0x00, 0x00, 0x00, // no next IFD
  ]);
  return Buffer.concat([jpeg.subarray(0, 2), exif, jpeg.subarray(2)]);
}

// An MP3 of a second of silence with an ID3v2.3 tag: title, artist, album and a cover.
export function songWithCover({ title, artist, album, cover }) {
  const text = (id, value) => frame(id, Buffer.concat([Buffer.from([0]), Buffer.from(value, 'latin1')]));
  const picture = frame('APIC', Buffer.concat([
    Buffer.from([0]), Buffer.from('image/jpeg\0', 'latin1'), Buffer.from([3]), Buffer.from([0]), cover]));
  const frames = Buffer.concat([text('TIT2', title), text('TPE1', artist), text('TALB', album), picture]);
  const size = frames.length;
  const header = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0,
    (size >> 21) & 0x7f, (size >> 14) & 0x7f, (size >> 7) & 0x7f, size & 0x7f]);
  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417-byte frames.
  const audioFrame = Buffer.alloc(417);
  audioFrame.set([0xff, 0xfb, 0x90, 0x64]);
  const audio = Buffer.concat(Array.from({ length: 38 }, () => audioFrame));
  return Buffer.concat([header, frames, audio]);
}

function frame(id, body) {
  const head = Buffer.alloc(10);
  head.write(id, 0, 'latin1');
  head.writeUInt32BE(body.length, 4);
  return Buffer.concat([head, body]);
}
