// The site in headless Chromium: a reader walks the archive and the articles by their links,
// every kind of page is photographed on two phones and a desktop screen and on paper, axe-core
// audits each kind at WCAG 2.1 AA in the light and the dark colour scheme, the Nu HTML checker
// reads each kind, and Lighthouse (mobile) scores the three kinds of page.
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

import { spawn, spawnSync } from 'node:child_process';
import https from 'node:https';

import { addDays, dateText, loadArticles, request, SiteURL, skipReason, startSite } from '../e2e/harness.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const baseURL = process.env.BASE_URL?.replace(/\/$/, '');
const screenshotDir = process.env.SCREENSHOT_DIR || path.join(os.tmpdir(), 'davnopis-screenshots');
const viewports = [
  { name: 'phone', width: 390, height: 844 },
  { name: 'phone-320', width: 320, height: 640 },
  { name: 'desktop', width: 1440, height: 900 },
];
const chromiumPath = process.env.CHROME_PATH || '/usr/bin/chromium';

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
// table wider than a phone, a heading of the first level and an embedded video. Its images
// come from a server of this test, on a port of its own.
let imageHost;
const richId = 1040;
const wideTable =
  '<table><caption>Rezultati po opcinama</caption>\n<thead><tr><th>Opcina</th>' +
  ['Januar', 'Februar', 'Mart', 'April', 'Maj', 'Juni', 'Juli', 'August'].map((m) => `<th>${m}</th>`).join('') +
  '</tr></thead>\n<tbody><tr><td>Novo&nbsp;Sarajevo</td>' +
  [1204, 1330, 1467, 1502, 1611, 1720, 1801, 1912].map((n) => `<td>${n}&nbsp;glasova</td>`).join('') +
  '</tr></tbody></table>\n';
const richBody = () =>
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
  wideTable +
  '<h3>Sta dalje</h3>\n<p>Kraj clanka, s <a href="https://example.com/plan">planom</a>.</p>';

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
// The third day back lists twelve: a long list has its day links above it too.
function fixtures() {
  const now = Date.now();
  const midnight = Date.parse(`${dateText(new Date())}T00:00:00Z`);
  const rows = [];
  for (let back = 3; back >= 0; back--) {
    if (back === 2) continue;
    for (let i = 0; i < (back === 3 ? 12 : 3); i++) {
      const id = 1000 + (3 - back) * 10 + i;
      const createdAt =
        back === 0
          ? new Date(Math.max(midnight + 1000 * (i + 1), now - (3 - i) * 17 * 60000))
          : new Date(midnight - back * 86400000 + (7 + i) * 3600000);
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
    content: richBody(),
    createdAt: new Date(Math.max(midnight + 5000, now - 60000)),
    originalUrl: `https://example.com/vijesti/${richId}`,
  });
  return rows;
}

describe('the site in a browser', { skip: baseURL ? false : skipReason() }, () => {
  let site;
  let context;
  let page;
  let imageServer;
  let base = baseURL;
  const images = { '/panorama.png': png(2400, 700), '/most.png': png(1200, 800) };
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-chromium-'));

  before(async () => {
    fs.mkdirSync(screenshotDir, { recursive: true });
    if (!base) {
      imageServer = https.createServer(imageCertificate(userDataDir), (req, res) => {
        const body = images[req.url];
        res.writeHead(body ? 200 : 404, { 'Content-Type': body ? 'image/png' : 'text/plain', 'Cache-Control': 'max-age=3600' });
        res.end(body ?? 'no such image');
      });
      await new Promise((resolve) => imageServer.listen(0, '127.0.0.1', resolve));
      // A portal's images: over HTTPS, under a name of their own (the cleaner drops images from
      // IP literals and localhost), which the browsers map to this server (imageHostArgs).
      imageHost = `https://${imageHostName}:${imageServer.address().port}`;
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
      ...imageHostArgs,
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: chromiumPath,
      headless: true,
      args,
      viewport: viewports[0],
      reducedMotion: 'reduce', // no colour transitions under the audit
    });
    page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(15000);
  });

  after(async () => {
    await context?.close();
    await site?.stop();
    imageServer?.close();
    // Chromium's helper processes may still be writing its profile when it has exited.
    fs.rmSync(userDataDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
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
    // On paper, as a dark-mode reader would print it: the print styles win.
    await page.setViewportSize({ width: 800, height: 1100 });
    await page.emulateMedia({ media: 'print', colorScheme: 'dark' });
    await page.screenshot({ path: path.join(screenshotDir, `${kind}-print.png`), fullPage: true, animations: 'disabled' });
    await page.emulateMedia({ media: 'screen', colorScheme: 'light' });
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
    assert.equal(await page.locator('.content table').first().locator('td').count(), 8);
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

  describe('reading', { skip: !!baseURL }, () => {
    const sizes = async (selector) =>
      page.locator(selector).evaluateAll((els) => els.map((e) => parseFloat(getComputedStyle(e).fontSize)));

    test('headings inside a body stay below the headline on every screen', async () => {
      for (const [target, inner] of [[`/${richId}/vijest-${richId}`, '.content :is(h2, h3, h4, h5, h6)'], ['/', '.articles h2']]) {
        await page.goto(`${base}${target}`);
        for (const vp of viewports) {
          await page.setViewportSize({ width: vp.width, height: vp.height });
          const [headline] = await sizes('h1');
          const below = await sizes(inner);
          assert.ok(below.length > 0, `${target}: ${inner} on the page`);
          for (const px of below) assert.ok(px < headline, `${target} ${vp.name}: a ${px}px heading under a ${headline}px headline`);
        }
      }
    });

    test('a wide table scrolls inside the body, not the page, at 320 px', async () => {
      await page.setViewportSize({ width: 320, height: 640 });
      await page.goto(`${base}/${richId}/vijest-${richId}`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
      const box = page.locator('.content .table-scroll').last();
      const { scrollWidth, clientWidth } = await box.evaluate((e) => ({ scrollWidth: e.scrollWidth, clientWidth: e.clientWidth }));
      assert.ok(scrollWidth > clientWidth, `the wide table scrolls in its box (${scrollWidth} > ${clientWidth})`);
      // A keyboard reaches it and scrolls it.
      await box.focus();
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction((e) => e.scrollLeft > 0, await box.elementHandle());
      await box.scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(screenshotDir, 'article-rich-table-320.png'), animations: 'disabled' });
    });

    test('the first image of an article loads at once and first, the rest lazily', async () => {
      await page.setViewportSize(viewports[0]);
      const requested = [];
      const onRequest = (r) => r.url().startsWith(imageHost) && requested.push(new URL(r.url()).pathname);
      page.on('request', onRequest);
      await page.goto(`${base}/${richId}/vijest-${richId}`, { waitUntil: 'load' });
      page.off('request', onRequest);
      const first = page.locator('.content img').first();
      assert.equal(await first.getAttribute('loading'), 'eager');
      assert.equal(await first.getAttribute('fetchpriority'), 'high');
      assert.ok(await first.evaluate((img) => img.complete && img.naturalWidth > 0), 'loaded by the load event');
      assert.equal(requested[0], '/panorama.png', `the first image is asked for first: ${requested}`);
      assert.equal(await page.locator('.content img[loading="lazy"]').count(), (await page.locator('.content img').count()) - 1);
    });

    test('on paper: no navigation chrome, and the address of every outside link', async (t) => {
      await page.goto(`${base}/${richId}/vijest-${richId}`);
      await page.emulateMedia({ media: 'print' });
      t.after(() => page.emulateMedia({ media: 'screen' }));
      const hidden = await page.evaluate(() =>
        ['.skip', '.pager', '.site-footer', '.tagline'].map((sel) => [sel, [...document.querySelectorAll(sel)].every((e) => getComputedStyle(e).display === 'none')]),
      );
      for (const [sel, none] of hidden) assert.ok(none, `${sel} is not printed`);
      const links = await page.locator('.content a[href^="http"], .original a').evaluateAll((els) =>
        els.map((a) => [a.getAttribute('href'), getComputedStyle(a, '::after').content]),
      );
      assert.ok(links.length >= 3, 'outside links in the body and the original');
      for (const [href, after] of links) assert.equal(after, `" (${href})"`, href);
      const colours = await page.evaluate(() => [getComputedStyle(document.body).color, getComputedStyle(document.body).backgroundColor]);
      assert.deepEqual(colours, ['rgb(0, 0, 0)', 'rgb(255, 255, 255)'], 'dark on white');
      // Paper does not scroll: the wide table fits an A4 page's width (about 720 px).
      await page.setViewportSize({ width: 720, height: 1000 });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the printed page is ${overflow}px wider than the paper`);
    });

    test('a long day has its day links above the list as well as below it', async () => {
      const today = dateText(new Date());
      for (const [back, count, navs] of [[3, 12, 2], [1, 3, 1]]) {
        await page.goto(`${base}/dan/${addDays(today, -back)}`);
        assert.equal(await page.locator('ol.articles li').count(), count);
        const pagers = page.locator('nav.pager');
        assert.equal(await pagers.count(), navs, `${count} articles`);
        const list = await page.locator('ol.articles').boundingBox();
        const top = await pagers.first().boundingBox();
        assert.equal(top.y < list.y, navs === 2, `${count} articles: links above the list`);
        for (let i = 0; i < navs; i++) {
          assert.equal(await pagers.nth(i).locator('a[rel="prev"]').getAttribute('href'), `/dan/${addDays(today, -back - 1)}`);
        }
        if (navs === 2) await photograph('day-long');
      }
      await audit('day-long');
    });
  });

  // The HTML of every kind of page, as served, through the Nu HTML checker.
  test('the Nu HTML checker finds no error on any kind of page', { skip: !!baseURL || javaMissing() }, async () => {
    const today = dateText(new Date());
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-nu-'));
    const kinds = { front: '/', day: `/dan/${addDays(today, -1)}`, 'day-empty': `/dan/${addDays(today, -2)}`, 'day-long': `/dan/${addDays(today, -3)}`, article: '/1020/vijest-1020', 'article-rich': `/${richId}/vijest-${richId}` };
    const files = [];
    for (const [kind, target] of Object.entries(kinds)) {
      const res = await request(target);
      assert.equal(res.status, 200, target);
      files.push(path.join(dir, `${kind}.html`));
      fs.writeFileSync(files.at(-1), res.body);
    }
    const jar = require.resolve('vnu-jar/build/dist/vnu.jar');
    const r = spawnSync('java', ['-jar', jar, '--format', 'json', '--also-check-css', ...files], { encoding: 'utf8', timeout: 120000 });
    fs.rmSync(dir, { recursive: true, force: true });
    const { messages } = JSON.parse(r.stderr || '{"messages": []}');
    const problems = messages
      .filter((m) => m.type === 'error' || (m.type === 'info' && m.subType === 'warning'))
      .map((m) => `${path.basename(m.url ?? '')}:${m.lastLine ?? ''}: ${m.type}${m.subType ? `/${m.subType}` : ''}: ${m.message} ${m.extract ?? ''}`);
    assert.equal(r.status === 0 || problems.length > 0, true, `vnu did not run: ${r.error ?? r.stderr}`);
    assert.deepEqual(problems, [], problems.join('\n'));
  });

  // Lighthouse's mobile run on each kind of page. SEO, best practices and accessibility are
  // judged audit by audit; performance depends on how busy the machine is, so it is reported.
  test('Lighthouse: SEO, best practices and accessibility on every kind of page', { skip: !!baseURL, timeout: 240000 }, async (t) => {
    const { default: lighthouse } = await import('lighthouse');
    const today = dateText(new Date());
    const chrome = await startChromium();
    const summary = [];
    try {
      const kinds = [
        ['front', '/'],
        ['day', `/dan/${addDays(today, -1)}`],
        ['article', '/1020/vijest-1020'],
        // Two photos in the first screen, from a host of their own: the second, lazy, is the largest.
        ['article-rich', `/${richId}/vijest-${richId}`],
      ];
      for (const [kind, target] of kinds) {
        const result = await lighthouse(`${base}${target}`, {
          port: chrome.port,
          output: 'json',
          logLevel: 'error',
          onlyCategories: ['performance', 'accessibility', 'best-practices', 'seo'],
        });
        const { categories, audits } = result.lhr;
        const scores = Object.fromEntries(Object.entries(categories).map(([id, c]) => [id, Math.round(c.score * 100)]));
        summary.push(`${kind} ${target}: ${JSON.stringify(scores)} LCP ${Math.round(audits['largest-contentful-paint'].numericValue)} ms`);
        fs.writeFileSync(path.join(screenshotDir, `lighthouse-${kind}.json`), result.report);
        const failed = [];
        for (const id of ['accessibility', 'best-practices', 'seo']) {
          for (const ref of categories[id].auditRefs) {
            const a = audits[ref.id];
            if (ref.weight === 0 || a.score === null || a.score === 1) continue;
            // The canonical link is a path on purpose: a page never names the host it was asked under.
            if (ref.id === 'canonical' && /absolute/i.test(a.explanation ?? '')) {
              summary.push(`${kind}: canonical is root-relative (${a.explanation})`);
              continue;
            }
            failed.push(`${kind} ${id}: ${ref.id} ${a.score} ${a.explanation ?? a.title}`);
          }
        }
        assert.deepEqual(failed, [], failed.join('\n'));
      }
    } finally {
      await chrome.stop();
      fs.writeFileSync(path.join(screenshotDir, 'lighthouse.txt'), summary.join('\n') + '\n');
      for (const line of summary) t.diagnostic(line);
    }
  });
});

// The image host's name, and what lets both browsers reach it: the name mapped to this machine,
// and its certificate, made for this run only, taken as valid.
const imageHostName = 'slike.example';
const imageHostArgs = [`--host-resolver-rules=MAP ${imageHostName} 127.0.0.1`, '--ignore-certificate-errors'];

function imageCertificate(dir) {
  const key = path.join(dir, 'image-host.key');
  const cert = path.join(dir, 'image-host.crt');
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', `/CN=${imageHostName}`,
    '-addext', `subjectAltName=DNS:${imageHostName}`], { encoding: 'utf8', timeout: 30000 });
  if (r.status !== 0) throw new Error(`openssl could not make the image host's certificate: ${r.stderr}`);
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

function javaMissing() {
  const r = spawnSync('java', ['-version'], { encoding: 'utf8' });
  return r.status === 0 ? false : 'java is not installed (./dev install brings default-jre-headless)';
}

// A headless Chromium with its DevTools port open, for Lighthouse.
async function startChromium() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-lighthouse-'));
  const args = ['--headless=new', '--remote-debugging-port=0', `--user-data-dir=${dir}`, '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-gpu', ...imageHostArgs, 'about:blank'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const child = spawn(chromiumPath, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const port = await new Promise((resolve, reject) => {
    let err = '';
    const timer = setTimeout(() => reject(new Error(`Chromium did not open its DevTools port: ${err}`)), 20000);
    child.stderr.on('data', (d) => {
      err += d;
      const m = /DevTools listening on ws:\/\/[^:]+:(\d+)\//.exec(err);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.once('exit', (code) => reject(new Error(`Chromium exited (${code}): ${err}`)));
  });
  return {
    port,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      // Its helper processes may still be writing the profile when it has exited.
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}
