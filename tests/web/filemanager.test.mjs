// The web file manager in a real browser (Debian's Chromium, headless, through
// playwright-core) against the stand-in cloud and a linked node: what the user does in the
// page, checked on the node's disk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const longWait = 60000;
let fixture;
let stack;
let context;
let page;
let profile;
let answer = '';

function startFixture() {
  const binary = process.env.KESTROM_WEBFIXTURE;
  assert.ok(binary && existsSync(binary), 'KESTROM_WEBFIXTURE names the fixture program');
  fixture = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: fixture.stdout });
    lines.once('line', (line) => resolve(JSON.parse(line)));
    fixture.once('exit', (code) => reject(new Error('the fixture ended early with ' + code)));
  });
}

async function signIn() {
  await page.goto(stack.url + '/');
  await page.fill('#user', stack.user);
  await page.fill('#password', stack.password);
  await page.click('#signin');
}

const row = (name) => page.locator(`#entries tr[data-name="${name}"]`);

before(async () => {
  stack = await startFixture();
  profile = mkdtempSync(join(tmpdir(), 'kestrom-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // The stand-in's CA is made for this run: the browser trusts the server's key, and only it.
      '--ignore-certificate-errors-spki-list=' + stack.spki],
  });
  context.setDefaultTimeout(longWait);
  page = context.pages()[0] || await context.newPage();
  page.on('dialog', (dialog) => (dialog.type() === 'prompt' ? dialog.accept(answer) : dialog.accept()));
});

after(async () => {
  if (context) await context.close();
  if (fixture) {
    fixture.stdin.end();
    await new Promise((resolve) => (fixture.exitCode !== null ? resolve() : fixture.once('exit', resolve)));
  }
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test('a wrong password keeps the sign-in page and says so', async () => {
  await page.goto(stack.url + '/');
  await page.fill('#user', stack.user);
  await page.fill('#password', 'wrong');
  await page.click('#signin');
  await page.waitForSelector('#error');
  assert.equal(await page.textContent('#error'), 'Wrong user name or password');
});

test('signing in shows the device and its share', async () => {
  await signIn();
  await row('docs').waitFor();
  assert.equal(await page.textContent('#crumbs'), stack.host);
  await row('docs').locator('a').click();
  await page.waitForURL(/item=webhost%2Fdocs/);
});

test('a download has the bytes on disk', async () => {
  const content = randomBytes(1300000);
  writeFileSync(join(stack.share, 'big.bin'), content);
  await page.goto(stack.url + '/?item=' + encodeURIComponent(stack.host + '/docs'));
  const [download] = await Promise.all([page.waitForEvent('download'), row('big.bin').locator('a').click()]);
  const saved = readFileSync(await download.path());
  assert.equal(saved.length, content.length);
  assert.ok(saved.equals(content), 'downloaded bytes differ');
});

test('an upload lands on disk byte for byte', async () => {
  // Larger than one upload slice of the page.
  const content = randomBytes(5 * 1024 * 1024 + 12345);
  const source = join(profile, 'upload.bin');
  writeFileSync(source, content);
  await page.setInputFiles('#picker', source);
  await row('upload.bin').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#uploads .upload').length === 0);
  const landed = readFileSync(join(stack.share, 'upload.bin'));
  assert.equal(landed.length, content.length);
  assert.ok(landed.equals(content), 'uploaded bytes differ');
});

test('a folder is made, renamed and deleted', async () => {
  answer = 'made';
  await page.click('#newfolder');
  await row('made').waitFor();
  assert.ok(statSync(join(stack.share, 'made')).isDirectory());

  answer = 'renamed';
  await row('made').locator('button', { hasText: 'Rename' }).click();
  await row('renamed').waitFor();
  assert.ok(!existsSync(join(stack.share, 'made')));
  assert.ok(statSync(join(stack.share, 'renamed')).isDirectory());

  await row('renamed').locator('button', { hasText: 'Delete' }).click();
  await row('renamed').waitFor({ state: 'detached' });
  assert.ok(!existsSync(join(stack.share, 'renamed')));
});

test('the node\'s error text is shown as it is', async () => {
  writeFileSync(join(stack.share, 'clash.txt'), 'x');
  answer = 'clash.txt';
  await page.click('#newfolder');
  await page.waitForSelector('#error:not([hidden])');
  assert.equal(await page.textContent('#error'), 'Can\'t create: clash.txt');
});
