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
});
