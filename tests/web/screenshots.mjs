// Pictures of the web file manager for people to look at: the listing (list and grid), the
// picture viewer and the share dialog, at a desktop and a phone width, against the fixture's
// stand-in cloud and node with a small sample folder.
//   node screenshots.mjs <output folder>     (KESTROM_WEBFIXTURE names the fixture program)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  browserArgs, chromium, drawPicture, longWait, signIn, songWithCover, startFixture, stopFixture, withOrientation,
} from './stack.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node screenshots.mjs <output folder>');
  process.exit(2);
}
mkdirSync(out, { recursive: true });

const sizes = [
  { name: 'desktop', viewport: { width: 1280, height: 800 } },
  { name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
];

async function makeSamples(page, share) {
  const holiday = join(share, 'Holiday 2026');
  const music = join(share, 'Music');
  mkdirSync(holiday, { recursive: true });
  mkdirSync(music, { recursive: true });
  mkdirSync(join(share, 'Projects'), { recursive: true });
  const pictures = [
    ['Beach.jpg', 2400, 1600, 'Beach', 200, false],
    ['Harbour at dusk.jpg', 2400, 1600, 'Harbour', 20, false],
    ['Lighthouse.jpg', 1600, 2400, 'Lighthouse', 260, true], // stored sideways, EXIF says turn right
    ['Market.png', 1800, 1800, 'Market', 120, false],
    ['Old town.jpg', 2400, 1600, 'Old town', 320, false],
  ];
  for (const [name, width, height, label, hue, sideways] of pictures) {
    const type = name.endsWith('.png') ? 'image/png' : 'image/jpeg';
    let bytes = await drawPicture(page, { width, height, label, hue, type, rotate: sideways });
    if (sideways) bytes = withOrientation(bytes, 6);
    writeFileSync(join(holiday, name), bytes);
  }
  writeFileSync(join(holiday, 'Readme.md'), [
    'Holiday 2026',
    '============',
    'Two weeks on the coast: beaches, a lighthouse and the old town.',
    '',
    '## What is here',
    '- the **best** pictures of each day',
    '- a few panoramas (see `Market.png`)',
    '',
    'More at [our blog](https://example.org/holiday).',
  ].join('\n'));
  const cover = await drawPicture(page, { width: 600, height: 600, label: 'Tides', hue: 170 });
  writeFileSync(join(music, 'Tides.mp3'), songWithCover({ title: 'Tides', artist: 'The Harbour Band', album: 'Coastline', cover }));
  writeFileSync(join(music, 'Evening.mp3'), songWithCover({ title: 'Evening', artist: 'The Harbour Band', album: 'Coastline', cover: await drawPicture(page, { width: 600, height: 600, label: 'Evening', hue: 30 }) }));
  writeFileSync(join(share, 'Notes.txt'), 'Shopping: bread, coffee, film for the camera.\n');
  writeFileSync(join(share, 'Budget 2026.ods'), Buffer.alloc(23456, 1));
  writeFileSync(join(share, 'Manual.pdf'), Buffer.alloc(812345, 2));
  writeFileSync(join(share, 'Backup of the family photo archive from the old laptop.zip'), Buffer.alloc(3456789, 3));
  writeFileSync(join(share, 'Readme.md'), [
    '# Documents',
    '',
    'Everything the family keeps on the home computer, reachable from anywhere.',
    '',
    '1. Pictures go into a folder per trip.',
    '2. Music is sorted by album.',
    '',
    '> Ask before deleting anything in *Projects*.',
  ].join('\n'));
}

async function settle(page) {
  // Thumbnails come in a few at a time; wait until none is pending or a while has passed.
  await page.waitForFunction(() => {
    const pending = Array.from(document.querySelectorAll('img.icon')).filter((img) => !img.complete);
    return pending.length === 0;
  }, null, { timeout: 20000 }).catch(() => {});
  await page.waitForTimeout(1500);
}

async function shoot(page, name) {
  const file = join(out, name + '.png');
  await page.screenshot({ path: file });
  console.log(file);
}

const started = startFixture();
let browser;
try {
  const stack = await started.ready;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: browserArgs(stack) });
  const item = (path) => stack.url + '/?item=' + encodeURIComponent(stack.host + '/docs' + path);
  for (const size of sizes) {
    const context = await browser.newContext({
      viewport: size.viewport, isMobile: size.isMobile, hasTouch: size.hasTouch, deviceScaleFactor: 1,
    });
    context.setDefaultTimeout(longWait);
    const page = await context.newPage();
    page.on('dialog', (dialog) => dialog.dismiss());
    await signIn(page, stack);
    await page.waitForSelector('#entries tr');
    if (size.name === 'desktop') await makeSamples(page, stack.share);

    await page.goto(item(''));
    await page.waitForSelector('#entries tr[data-name="Holiday 2026"]');
    await page.click('#listview');
    await settle(page);
    await shoot(page, `listing-list-${size.name}`);
    await page.screenshot({ path: join(out, `listing-list-${size.name}-full.png`), fullPage: true });

    await page.goto(item('/Holiday 2026'));
    await page.waitForSelector('#entries tr, #grid li');
    await page.click('#gridview');
    await settle(page);
    await shoot(page, `listing-grid-${size.name}`);

    await page.goto(item('/Music'));
    await page.waitForSelector('#grid li');
    await settle(page);
    await shoot(page, `listing-grid-music-${size.name}`);
    await page.click('#listview');

    await page.goto(item('/Holiday 2026'));
    await page.waitForSelector('#entries tr[data-name="Lighthouse.jpg"]');
    await page.locator('#entries tr[data-name="Lighthouse.jpg"] a.open').click();
    await page.waitForSelector('#viewer[open]');
    await page.waitForFunction(() => !document.querySelector('.viewerstage').classList.contains('loading'), null,
      { timeout: 20000 }).catch(() => {});
    await page.waitForTimeout(500);
    await shoot(page, `viewer-${size.name}`);
    await page.keyboard.press('Escape');

    await page.goto(item(''));
    await page.waitForSelector('#entries tr[data-name="Notes.txt"]');
    await page.locator('#entries tr[data-name="Notes.txt"] button.more').click();
    await page.locator('#menu button', { hasText: 'Move to' }).click();
    await page.waitForSelector('#destfolders li');
    await shoot(page, `move-${size.name}`);
    await page.click('#destcancel');

    await page.waitForSelector('#entries tr[data-name="Manual.pdf"]');
    await page.locator('#entries tr[data-name="Manual.pdf"] button.more').click();
    await shoot(page, `menu-${size.name}`);
    await page.locator('#menu button', { hasText: 'Share' }).click();
    await page.waitForSelector('#share[open]');
    await shoot(page, `share-${size.name}`);
    await page.click('#sharecreate');
    await page.waitForSelector('#shareurl:visible, #shareerror:visible');
    await page.waitForTimeout(300);
    await shoot(page, `share-made-${size.name}`);
    if (await page.isVisible('#shareremove')) await page.click('#shareremove');

    // What a stranger holding a link to a folder sees.
    await page.goto(item(''));
    await page.locator('#entries tr[data-name="Holiday 2026"] button.more').click();
    await page.locator('#menu button', { hasText: 'Share' }).click();
    await page.click('#sharecreate');
    await page.waitForSelector('#shareurl:visible, #shareerror:visible');
    if (await page.isVisible('#shareurl')) {
      const publicUrl = stack.url + new URL(await page.inputValue('#shareurl')).pathname;
      const stranger = await browser.newContext({ viewport: size.viewport, isMobile: size.isMobile, hasTouch: size.hasTouch });
      const strangerPage = await stranger.newPage();
      await strangerPage.goto(publicUrl);
      await strangerPage.waitForSelector('#entries tr');
      await strangerPage.click('#gridview');
      await settle(strangerPage);
      await shoot(strangerPage, `public-folder-${size.name}`);
      await stranger.close();
      await page.click('#shareremove');
    }
    await context.close();
  }
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  await stopFixture(started.child);
}
