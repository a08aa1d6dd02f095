// The web file manager in a real browser (Debian's Chromium, headless, through
// playwright-core) against the stand-in cloud and a linked node: what the user does in the
// page, checked on the node's disk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  browserArgs, chromium, drawPicture, launchStranger, longWait, signIn, startFixture, stopFixture,
} from './stack.mjs';

let fixture;
let stack;
let context;
let page;
let profile;
let answer = '';

const docs = () => stack.url + '/?item=' + encodeURIComponent(stack.host + '/docs');
const row = (name) => page.locator(`#entries tr[data-name="${name}"]`);

async function act(name, label) {
  await row(name).locator('button.more').click();
  await page.locator('#menu button', { hasText: label }).click();
}

// Routes the gateway may not have yet answer with the server's bare 404, not a JSON error.
async function gatewayHas(route) {
  const status = await page.evaluate(async (url) => {
    const response = await fetch(url, { method: url.includes('link') ? 'POST' : 'GET' });
    const text = await response.text();
    try { JSON.parse(text); return 'json'; } catch (e) { return String(response.status); }
  }, route);
  return status !== '404';
}

// A request made by the browser itself, which trusts the fixture's key.
async function fetchIn(where, url) {
  const { status, base64 } = await where.evaluate(async (address) => {
    const response = await fetch(address);
    const bytes = new Uint8Array(await response.arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return { status: response.status, base64: btoa(text) };
  }, url);
  return { status, body: Buffer.from(base64, 'base64') };
}

before(async () => {
  const started = startFixture();
  fixture = started.child;
  stack = await started.ready;
  profile = mkdtempSync(join(tmpdir(), 'kestrom-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    args: browserArgs(stack),
  });
  context.setDefaultTimeout(longWait);
  page = context.pages()[0] || await context.newPage();
  page.on('dialog', (dialog) => (dialog.type() === 'prompt' ? dialog.accept(answer) : dialog.accept()));
});

after(async () => {
  if (context) await context.close();
  await stopFixture(fixture);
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
  await signIn(page, stack);
  await row('docs').waitFor();
  assert.equal(await page.locator('#crumbs a').count(), 1);
  assert.equal(await page.inputValue('#device'), stack.host);
  await row('docs').locator('a.open').click();
  await page.waitForURL(/item=webhost%2Fdocs/);
  assert.equal(await page.locator('#crumbs a').count(), 2);
  assert.equal(await page.textContent('#crumbs a[aria-current]'), 'docs');
});

test('a download has the bytes on disk', async () => {
  const content = randomBytes(1300000);
  writeFileSync(join(stack.share, 'big.bin'), content);
  await page.goto(docs());
  const [download] = await Promise.all([page.waitForEvent('download'), row('big.bin').locator('a.open').click()]);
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

test('several files dropped at once each land with a bar of their own and a total', async () => {
  const files = [['one.txt', randomBytes(3000)], ['two.bin', randomBytes(4 * 1024 * 1024 + 7)]];
  // The bars are looked at while the files are still going up.
  await page.evaluate(() => {
    window.__bars = [];
    new MutationObserver(() => {
      for (const bar of document.querySelectorAll('#uploads .upload .label')) {
        if (!window.__bars.includes(bar.textContent)) window.__bars.push(bar.textContent);
      }
    }).observe(document.getElementById('uploads'), { childList: true, subtree: true });
  });
  const transfer = await page.evaluateHandle((list) => {
    const data = new DataTransfer();
    for (const [name, base64] of list) {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      data.items.add(new File([bytes], name));
    }
    return data;
  }, files.map(([name, bytes]) => [name, bytes.toString('base64')]));
  await page.dispatchEvent('main', 'drop', { dataTransfer: transfer });
  await row('two.bin').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#uploads .upload').length === 0);
  for (const [name, bytes] of files) {
    assert.ok(readFileSync(join(stack.share, name)).equals(bytes), name + ' differs on disk');
  }
  const bars = await page.evaluate(() => window.__bars);
  assert.deepEqual(bars.sort(), ['All 2 files', 'one.txt', 'two.bin']);
});

test('a folder is made, renamed and deleted', async () => {
  answer = 'made';
  await page.click('#newfolder');
  await row('made').waitFor();
  assert.ok(statSync(join(stack.share, 'made')).isDirectory());

  answer = 'renamed';
  await act('made', 'Rename');
  await row('renamed').waitFor();
  assert.ok(!existsSync(join(stack.share, 'made')));
  assert.ok(statSync(join(stack.share, 'renamed')).isDirectory());

  await act('renamed', 'Delete');
  await row('renamed').waitFor({ state: 'detached' });
  assert.ok(!existsSync(join(stack.share, 'renamed')));
});

test('the keyboard opens, renames, deletes and goes back up', async () => {
  mkdirSync(join(stack.share, 'keys'));
  writeFileSync(join(stack.share, 'keys', 'a.txt'), 'a');
  writeFileSync(join(stack.share, 'keys', 'b.txt'), 'b');
  await page.goto(docs());
  await row('keys').click({ position: { x: 400, y: 10 } });
  await page.keyboard.press('Enter');
  await row('a.txt').waitFor();
  await page.waitForFunction(() => document.activeElement.dataset.name === 'a.txt');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.name), 'b.txt');
  answer = 'c.txt';
  await page.keyboard.press('F2');
  await row('c.txt').waitFor();
  assert.equal(readFileSync(join(stack.share, 'keys', 'c.txt'), 'utf8'), 'b');
  await page.waitForFunction(() => document.activeElement.dataset.name === 'c.txt');
  await page.keyboard.press('Delete');
  await row('c.txt').waitFor({ state: 'detached' });
  assert.ok(!existsSync(join(stack.share, 'keys', 'c.txt')));
  await page.keyboard.press('Backspace');
  await row('keys').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.name), 'keys');
});

test('a file is copied and moved into a folder picked in the dialog', async () => {
  mkdirSync(join(stack.share, 'target'));
  writeFileSync(join(stack.share, 'travel.txt'), 'travelling bytes');
  await page.goto(docs());
  await act('travel.txt', 'Copy to');
  await page.locator('#destfolders button', { hasText: 'target' }).click();
  await page.waitForFunction(() => document.querySelector('#destcrumbs').textContent.endsWith('target'));
  await page.click('#destok');
  await page.locator('#dest').waitFor({ state: 'hidden' });
  assert.equal(readFileSync(join(stack.share, 'target', 'travel.txt'), 'utf8'), 'travelling bytes');
  assert.ok(existsSync(join(stack.share, 'travel.txt')));

  rmSync(join(stack.share, 'target', 'travel.txt'));
  await act('travel.txt', 'Move to');
  await page.locator('#destfolders button', { hasText: 'target' }).click();
  await page.waitForFunction(() => document.querySelector('#destcrumbs').textContent.endsWith('target'));
  await page.click('#destok');
  await row('travel.txt').waitFor({ state: 'detached' });
  assert.equal(readFileSync(join(stack.share, 'target', 'travel.txt'), 'utf8'), 'travelling bytes');
  assert.ok(!existsSync(join(stack.share, 'travel.txt')));
});

test('the node\'s error text is shown as it is', async () => {
  writeFileSync(join(stack.share, 'clash.txt'), 'x');
  await page.goto(docs());
  // A click before the folder is listed would ask for the folder in no folder at all.
  await row('clash.txt').waitFor();
  answer = 'clash.txt';
  await page.click('#newfolder');
  await page.waitForSelector('#error:not([hidden])');
  assert.equal(await page.textContent('#errortext'), 'Can\'t create: clash.txt');
});

test('a readme is shown rendered, and nothing in it runs', async () => {
  const folder = join(stack.share, 'readme');
  mkdirSync(folder);
  writeFileSync(join(folder, 'Readme.md'), [
    '# Holiday <b>pictures</b>',
    '',
    'Some **bold** words and a [site](https://example.org/) and a [trap](javascript:window.__readmeRan=1).',
    '<script>window.__readmeRan = 2</script>',
    '<img src="nowhere.png" onerror="window.__readmeRan = 3">',
    '',
    '- one <svg onload="window.__readmeRan = 4">',
    '- two',
  ].join('\n'));
  await page.goto(stack.url + '/?item=' + encodeURIComponent(stack.host + '/docs/readme'));
  await page.waitForSelector('#readme:not([hidden]) .markdown h2');
  const readme = page.locator('#readme .markdown');
  assert.equal(await readme.locator('h2').textContent(), 'Holiday <b>pictures</b>');
  assert.equal(await readme.locator('strong').textContent(), 'bold');
  assert.equal(await readme.locator('a').count(), 1, 'only the http link is a link');
  assert.equal(await readme.locator('a').getAttribute('href'), 'https://example.org/');
  assert.equal(await readme.locator('li').count(), 2);
  assert.equal(await readme.locator('script, img, svg, b').count(), 0);
  assert.match(await readme.textContent(), /<script>window.__readmeRan = 2<\/script>/);
  await readme.locator('text=trap').click();
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => window.__readmeRan), undefined);
});

test('a picture gets its thumbnail, and the viewer steps through the pictures with the keys', async (t) => {
  const folder = join(stack.share, 'pictures');
  mkdirSync(folder);
  writeFileSync(join(folder, 'a-first.jpg'), await drawPicture(page, { width: 640, height: 480, label: 'first' }));
  writeFileSync(join(folder, 'b-second.png'), await drawPicture(page, { width: 480, height: 640, label: 'second', type: 'image/png' }));
  writeFileSync(join(folder, 'notes.txt'), 'not a picture');
  await page.goto(stack.url + '/?item=' + encodeURIComponent(stack.host + '/docs/pictures'));
  await row('a-first.jpg').waitFor();
  if (!await gatewayHas('/api/preview?path=x&q=css')) { t.skip('the gateway has no /api/preview yet'); return; }

  const thumbnail = row('a-first.jpg').locator('img.thumbnail');
  await thumbnail.waitFor();
  // The node scales it to fit 256 pixels; the file itself is 640 wide.
  assert.equal(await thumbnail.evaluate((img) => img.naturalWidth), 256);
  assert.equal(await row('notes.txt').locator('img.thumbnail').count(), 0);

  await row('a-first.jpg').locator('a.open').click();
  await page.waitForSelector('#viewer[open]');
  await page.waitForFunction(() => document.getElementById('viewerimage').complete
    && document.getElementById('viewerimage').naturalWidth > 0);
  assert.equal(await page.textContent('#viewercount'), '1 / 2');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.textContent('#viewercount'), '2 / 2');
  assert.equal(await page.textContent('#viewername'), 'b-second.png');
  await page.waitForFunction(() => document.getElementById('viewerimage').complete
    && document.getElementById('viewerimage').naturalHeight === 640);
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.textContent('#viewercount'), '2 / 2');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.textContent('#viewercount'), '1 / 2');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#viewer', { state: 'hidden' });
});

test('a public link made in the share dialog works without signing in, and not once removed', async (t) => {
  const content = randomBytes(200000);
  writeFileSync(join(stack.share, 'public.bin'), content);
  await page.goto(docs());
  await row('public.bin').waitFor();
  if (!await gatewayHas('/api/link?path=x')) { t.skip('the gateway has no /api/link yet'); return; }

  await act('public.bin', 'Share');
  await page.waitForSelector('#share[open]');
  await page.click('#sharecreate');
  await page.waitForSelector('#shareurl:visible');
  const url = await page.inputValue('#shareurl');
  assert.match(url, /\/shared\/[^/]+$/);
  const publicUrl = stack.url + new URL(url).pathname;

  const stranger = await launchStranger(stack);
  try {
    const strangerPage = await stranger.context.newPage();
    await strangerPage.goto(publicUrl);
    assert.match(await strangerPage.textContent('body'), /public\.bin/);
    const fetched = await fetchIn(strangerPage, publicUrl + '/file');
    assert.equal(fetched.status, 200);
    assert.ok(fetched.body.equals(content), 'the public download differs');

    await page.click('#shareremove');
    await page.waitForSelector('#share', { state: 'hidden' });
    const refused = await fetchIn(strangerPage, publicUrl + '/file');
    assert.ok([404, 410].includes(refused.status), 'a removed link still answers ' + refused.status);
  } finally {
    await stranger.browser.close();
  }
});

test('a public folder link shows the page without an account, and its files download', async (t) => {
  const folder = join(stack.share, 'open');
  mkdirSync(folder);
  const content = randomBytes(70000);
  writeFileSync(join(folder, 'inside.bin'), content);
  await page.goto(docs());
  await row('open').waitFor();
  if (!await gatewayHas('/api/link?path=x')) { t.skip('the gateway has no /api/link yet'); return; }
  await act('open', 'Share');
  await page.click('#sharecreate');
  await page.waitForSelector('#shareurl:visible');
  const publicUrl = stack.url + new URL(await page.inputValue('#shareurl')).pathname;
  await page.click('#shareclose');

  const stranger = await launchStranger(stack);
  try {
    const strangerPage = await stranger.context.newPage();
    await strangerPage.goto(publicUrl);
    const item = strangerPage.locator('#entries tr[data-name="inside.bin"]');
    await item.waitFor();
    assert.equal(await strangerPage.locator('#signoutform').isVisible(), false);
    assert.equal(await strangerPage.locator('#changes').isVisible(), false, 'a read-only link offers no upload');
    const [download] = await Promise.all([strangerPage.waitForEvent('download'), item.locator('a.open').click()]);
    assert.ok(readFileSync(await download.path()).equals(content), 'the public folder download differs');
  } finally {
    await stranger.browser.close();
  }
  await act('open', 'Share');
  await page.click('#shareremove');
  await page.waitForSelector('#share', { state: 'hidden' });
});

test('the theme\'s colours reach the page', async () => {
  // The fixture's theme folder sits beside its share.
  const colors = join(stack.share, '..', 'theme', 'colors');
  writeFileSync(colors, 'primary = #aa3300\nbackground = #fafaf0\nnonsense line\ntext = url(javascript:alert(1))\n');
  try {
    await page.goto(docs());
    await page.waitForFunction(() => getComputedStyle(document.getElementById('top')).backgroundColor === 'rgb(170, 51, 0)');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(250, 250, 240)');
    assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue('--text')), '');
  } finally {
    rmSync(colors, { force: true });
  }
});

test('a device that is offline is offered as offline, not as an error', async () => {
  // The fixture's account has a second device that is not linked; without one, the
  // gateway's answer is given one.
  let offline = stack.offlineHost;
  if (!offline) {
    offline = 'sleepy';
    const session = await page.evaluate(() => fetch('/api/session').then((response) => response.json()));
    session.devices.push({ host: offline, name: offline, online: false });
    await page.route('**/api/session', (route) => route.fulfill({ json: session }));
  }
  try {
    await page.goto(docs());
    await row('big.bin').waitFor();
    const option = page.locator(`#device option[value="${offline}"]`);
    assert.match(await option.textContent(), new RegExp('^' + offline + '.* — offline$'));
    assert.equal(await option.isDisabled(), true);
    assert.equal(await page.inputValue('#device'), stack.host);
    assert.equal(await page.isVisible('#error'), false);
  } finally {
    await page.unroute('**/api/session');
  }
});

test('a writable public folder link with a key and an expiry takes a stranger\'s upload', async (t) => {
  mkdirSync(join(stack.share, 'inbox'));
  await page.goto(docs());
  await row('inbox').waitFor();
  if (!await gatewayHas('/api/link?path=x')) { t.skip('the gateway has no /api/link yet'); return; }
  await act('inbox', 'Share');
  const nextYear = new Date().getFullYear() + 1;
  await page.fill('#shareexpires', nextYear + '-06-30');
  await page.check('#sharewritable');
  await page.fill('#sharekey', 'inbox-' + nextYear);
  await page.click('#sharecreate');
  await page.waitForSelector('#shareurl:visible');
  const details = await page.textContent('#sharedetails');
  assert.match(details, new RegExp('Expires .*' + nextYear));
  assert.match(details, /others may upload/);
  const publicUrl = stack.url + new URL(await page.inputValue('#shareurl')).pathname;
  await page.click('#shareclose');
  await row('inbox').locator('.badge').waitFor();

  const stranger = await launchStranger(stack);
  try {
    const strangerPage = await stranger.context.newPage();
    await strangerPage.goto(publicUrl);
    await strangerPage.waitForSelector('#empty:visible');
    const content = randomBytes(90000);
    const source = join(profile, 'from-a-stranger.bin');
    writeFileSync(source, content);
    await strangerPage.setInputFiles('#picker', source);
    await strangerPage.locator('#entries tr[data-name="from-a-stranger.bin"]').waitFor();
    assert.ok(readFileSync(join(stack.share, 'inbox', 'from-a-stranger.bin')).equals(content), 'the upload differs on disk');
  } finally {
    await stranger.browser.close();
  }
  await act('inbox', 'Share');
  assert.equal(await page.inputValue('#shareurl'), publicUrl);
  await page.click('#shareremove');
  await row('inbox').locator('.badge').waitFor({ state: 'detached' });
});
