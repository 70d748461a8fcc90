// The site in headless Chromium: a reader walks the archive and the articles by their links,
// every kind of page is photographed on a phone and a desktop screen, and axe-core audits each
// kind at WCAG 2.1 AA in the light and the dark colour scheme.
//
// BASE_URL: a site that is already running (its data must have the days and articles walked
// here); otherwise the site binary is started with fixtures through the end-to-end harness.
// SCREENSHOT_DIR: where the screenshots go.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import zlib from 'node:zlib';

import { addDays, dateText, loadArticles, SiteURL, skipReason, startSite } from '../e2e/harness.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const baseURL = process.env.BASE_URL?.replace(/\/$/, '');
const screenshotDir = process.env.SCREENSHOT_DIR || path.join(os.tmpdir(), 'davnopis-screenshots');
const viewports = [
  { name: 'phone', width: 390, height: 844 },
  { name: 'desktop', width: 1440, height: 900 },
];

const titles = [
  'Vijece Mostara usvojilo plan obnove Starog mosta',
  'Ljekari iz Tuzle zatrazili rekonstrukciju bolnice i nove aparate za dijagnostiku',
  'Navijaci Zeljeznicara docekali prvenstvo u malom fudbalu',
  'Opcina Bihac pokrenula projekat zelenih povrsina uz rijeku Unu',
];
const body =
  'Sastanak je odrzan u cetvrtak u prepunoj sali, a rasprava je trajala do kasno u noc.\n' +
  'Kako su naveli, prvi radovi trebali bi poceti vec na proljece, ako vrijeme dozvoli. ' +
  'Gradjani su uglavnom podrzali prijedlog, ali traze da se rokovi postuju.\n\n' +
  'Iz nadleznog ministarstva poruceno je da su sredstva osigurana i da nema razloga za brigu.';

// An article as the portals write them: a wide photo, a figure with its caption, a table, a
// heading of the first level and an embedded video. Its images come from a host that the
// browser reaches through a route of its own.
const imageHost = 'https://slike.example';
const richId = 1040;
const richBody =
  '<p>Uvod: <b>Vijece</b> je usvojilo plan, a gradjani su dobili priliku da ga vide.</p>\n' +
  `<img src="${imageHost}/panorama.png" alt="Panorama grada s rijekom" width="2400" height="700">\n` +
  '<h1>Sta plan donosi</h1>\n' +
  '<p>Radovi pocinju na proljece.\nDrugi red istog pasusa.</p>\n' +
  `<figure><img src="${imageHost}/most.png" alt="Stari most u suton" width="1200"\n` +
  'height="800"><figcaption>Stari most u suton, pogled s istocne obale.</figcaption></figure>\n' +
  '<table><caption>Glasanje u vijecu</caption>\n' +
  '<thead><tr><th>Klub</th><th>Za</th><th>Protiv</th><th>Suzdrzani</th></tr></thead>\n' +
  '<tbody><tr><td>Klub vijecnika Zeleni grad i nezavisni</td><td>14</td><td>3</td><td>2</td></tr>\n' +
  '<tr><td>Ostali</td><td>5</td><td>1</td><td>0</td></tr></tbody></table>\n' +
  '<iframe src="https://video.example/embed/plan" width="560" height="315"></iframe>\n' +
  '<p>Kraj clanka.</p>';

// A PNG of `width` x `height` pixels: a colour gradient, so that a screenshot shows it whole.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      rows[row + 1 + x * 3] = (x * 255) / width;
      rows[row + 2 + x * 3] = (y * 255) / height;
      rows[row + 3 + x * 3] = 160;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Three articles on each of today and the three days before (in UTC, the site's zone here);
// the second day back has none, so the walk also meets an empty day.
function fixtures() {
  const now = Date.now();
  const midnight = Date.parse(`${dateText(new Date())}T00:00:00Z`);
  const rows = [];
  for (let back = 3; back >= 0; back--) {
    if (back === 2) continue;
    for (let i = 0; i < 3; i++) {
      const id = 1000 + (3 - back) * 10 + i;
      const createdAt =
        back === 0
          ? new Date(Math.max(midnight + 1000 * (i + 1), now - (3 - i) * 17 * 60000))
          : new Date(midnight - back * 86400000 + (7 + i * 4) * 3600000);
      rows.push({
        id,
        title: titles[(back * 3 + i) % titles.length],
        slug: `vijest-${id}`,
        sourceId: 1 + (id % 5),
        content: body,
        createdAt,
        originalUrl: `https://example.com/vijesti/${id}`,
      });
    }
  }
  rows.push({
    id: richId,
    title: 'Vijece predstavilo plan obnove s fotografijama i tabelom glasanja',
    slug: `vijest-${richId}`,
    sourceId: 3,
    content: richBody,
    createdAt: new Date(Math.max(midnight + 5000, now - 60000)),
    originalUrl: `https://example.com/vijesti/${richId}`,
  });
  return rows;
}

describe('the site in a browser', { skip: baseURL ? false : skipReason() }, () => {
  let site;
  let context;
  let page;
  let base = baseURL;
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-chromium-'));

  before(async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    if (!base) {
      loadArticles(fixtures());
      site = await startSite({ tz: 'UTC' });
      base = SiteURL;
    }
    const args = [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args,
      viewport: viewports[0],
      reducedMotion: 'reduce', // no colour transitions under the audit
    });
    const images = { '/panorama.png': png(2400, 700), '/most.png': png(1200, 800) };
    await context.route(`${imageHost}/**`, (route) => {
      const body = images[new URL(route.request().url()).pathname];
      return body ? route.fulfill({ status: 200, contentType: 'image/png', body }) : route.abort();
    });
    page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(15000);
  });

  after(async () => {
    await context?.close();
    await site?.stop();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  });

  const heading = () => page.locator('h1').innerText();
  const path_ = () => new URL(page.url()).pathname;

  async function follow(rel) {
    await Promise.all([page.waitForNavigation(), page.locator(`a[rel="${rel}"]`).first().click()]);
    assert.equal((await page.evaluate(() => document.readyState)) !== 'loading', true);
  }

  // Screenshots of the current page on every screen, in the light and the dark scheme.
  async function photograph(kind) {
    for (const vp of viewports) {
      await page.setViewportSize({ width: vp.width, height: vp.height });
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.screenshot({ path: path.join(screenshotDir, `${kind}-${vp.name}-${scheme}.png`), fullPage: true, animations: 'disabled' });
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
  }

  async function audit(kind) {
    const report = [];
    for (const vp of viewports) {
      await page.setViewportSize({ width: vp.width, height: vp.height });
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.addScriptTag({ content: axeSource });
        const result = await page.evaluate(() =>
          // eslint-disable-next-line no-undef
          axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } }),
        );
        for (const v of result.violations) {
          report.push(`${kind} ${vp.name} ${scheme}: ${v.id} (${v.impact}) ${v.help}: ` +
            v.nodes.map((n) => n.target.join(' ')).join(', '));
        }
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    assert.deepEqual(report, [], report.join('\n'));
  }

  test('walks three days back and forward again to the front page', async () => {
    await page.goto(`${base}/`);
    assert.equal(await heading(), 'Pocetna');
    assert.equal(await page.title(), 'Pocetna · Davnopis');
    assert.equal(await page.locator('html').getAttribute('lang'), 'bs');
    await photograph('front');
    await audit('front');

    const today = dateText(new Date());
    for (let back = 1; back <= 3; back++) {
      await follow('prev');
      const day = addDays(today, -back);
      assert.equal(path_(), `/dan/${day}`);
      assert.equal(await heading(), `Davnopis na dan ${day}`);
      if (back === 1) {
        await photograph('day');
        await audit('day');
      }
      if (back === 2 && !baseURL) {
        assert.equal(await page.locator('ol.articles li').count(), 0);
        assert.ok(await page.locator('.empty').isVisible());
        await photograph('day-empty');
      }
    }
    for (let back = 2; back >= 1; back--) {
      await follow('next');
      assert.equal(path_(), `/dan/${addDays(today, -back)}`);
    }
    await follow('next');
    assert.equal(path_(), '/');
    assert.equal(await heading(), 'Pocetna');
  });

  test('opens an article and walks to its neighbours', async () => {
    await page.goto(`${base}/dan/${addDays(dateText(new Date()), -1)}`);
    const first = page.locator('ol.articles li h2 a').nth(1);
    const title = await first.innerText();
    const href = await first.getAttribute('href');
    await Promise.all([page.waitForNavigation(), first.click()]);
    assert.equal(path_(), href);
    assert.equal(await heading(), title);
    assert.ok((await page.locator('.content br').count()) > 0, 'line breaks are kept');
    await photograph('article');
    await audit('article');

    await follow('prev');
    const older = path_();
    assert.notEqual(older, href);
    assert.match(older, /^\/\d+\//);
    await follow('next');
    assert.equal(path_(), href);
    await follow('next');
    const newer = path_();
    assert.ok(Number(newer.split('/')[1]) > Number(href.split('/')[1]), `${newer} is newer than ${href}`);
    await follow('prev');
    assert.equal(path_(), href);
  });

  test('shows an article with images, a figure and a table on every screen', { skip: !!baseURL }, async () => {
    const requests = [];
    page.on('request', (r) => requests.push(r));
    await page.goto(`${base}/${richId}/vijest-${richId}`);
    assert.equal(await page.locator('h1').count(), 1, 'the page keeps its one h1');
    assert.equal(await page.locator('.content h2').innerText(), 'Sta plan donosi');
    const imgs = page.locator('.content img');
    assert.equal(await imgs.count(), 2);
    // The first image comes at once and first; the rest as they come near.
    for (const [name, want] of [
      ['loading', ['eager', 'lazy']],
      ['fetchpriority', ['high', null]],
      ['decoding', ['async', 'async']],
      ['referrerpolicy', ['no-referrer', 'no-referrer']],
    ]) {
      assert.deepEqual(await imgs.evaluateAll((els, n) => els.map((e) => e.getAttribute(n)), name), want, name);
    }
    assert.equal(await page.locator('.content figure figcaption').innerText(), 'Stari most u suton, pogled s istocne obale.');
    assert.equal(await page.locator('.content table td').count(), 8);
    assert.equal(await page.locator('.content iframe').count(), 0);
    assert.equal(await page.locator('.content a[href="https://video.example/embed/plan"]').innerText(), 'https://video.example/embed/plan');
    assert.equal(await page.locator('.content p br').count(), 1, 'the line feed in a paragraph is a break');
    assert.equal(await page.locator('.content table br').count(), 0, 'line feeds between rows are not');
    assert.equal(await page.locator('.content figure img').getAttribute('height'), '800', 'a line feed in a tag is white space');

    for (const vp of viewports) {
      await page.setViewportSize({ width: vp.width, height: vp.height });
      // Lazy images load as they come into view; bring each there and wait for it.
      const shown = await imgs.evaluateAll((els) => Promise.all(els.map(async (img) => {
        img.scrollIntoView();
        await img.decode();
        const box = img.getBoundingClientRect();
        const content = img.closest('.content').getBoundingClientRect();
        return { natural: img.naturalWidth, width: box.width, height: box.height, room: content.width };
      })));
      await page.evaluate(() => window.scrollTo(0, 0));
      for (const s of shown) {
        assert.ok(s.natural > 0, `${vp.name}: the image loaded`);
        assert.ok(s.width <= s.room + 0.5, `${vp.name}: an image ${s.width}px wide fits the ${s.room}px column`);
        assert.ok(Math.abs(s.width / s.height - s.natural / (s.natural === 2400 ? 700 : 800)) < 0.02, `${vp.name}: the image keeps its shape`);
      }
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${vp.name}: nothing is wider than the screen (${overflow}px over)`);
    }
    const imageRequests = requests.filter((r) => r.url().startsWith(imageHost));
    assert.ok(imageRequests.length >= 2);
    for (const r of imageRequests) assert.equal((await r.allHeaders()).referer, undefined, 'images are fetched without a referrer');
    await photograph('article-rich');
    await audit('article-rich');
  });
});
