// The three pages of the running site against fixtures in the test database, over real sockets.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  addDays,
  dateText,
  elementText,
  linkHref,
  listedArticles,
  loadArticles,
  psql,
  request,
  skipReason,
  startSite,
  unescapeHTML,
  wallClockText,
} from './harness.mjs';

const skip = skipReason();

function assertPage(res, what) {
  assert.equal(res.status, 200, `${what}: ${res.body}`);
  assert.match(res.headers['content-type'], /^text\/html; charset=utf-8$/i, what);
  assert.match(res.body, /^<!DOCTYPE html>\n<html lang="bs">/, what);
  assert.match(res.body, /<\/html>\n?$/, `${what}: the page is whole`);
}

// A listing page with its heading and title, listing `rows` ([href, title, source]) in order;
// returns the listed articles.
function assertListing(res, what, heading, rows) {
  assertPage(res, what);
  assert.equal(elementText(res.body, 'h1'), heading, what);
  // The site's name once: a day's heading already holds it.
  const title = heading.startsWith('Davnopis') ? heading : `${heading} · Davnopis`;
  assert.equal(elementText(res.body, 'title'), title, what);
  const listed = listedArticles(res.body);
  assert.deepEqual(listed.map((a) => [a.href, a.title, a.source]), rows, what);
  return listed;
}

function assertErrorResponse(res, status, what) {
  assert.equal(res.status, status, `${what}: ${res.body}`);
  assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', what);
  assert.equal(res.headers['x-content-type-options'], 'nosniff', what);
  assert.equal(res.headers['cache-control'], 'no-store', `${what}: an error is never cached`);
  assert.equal(res.headers.etag, undefined, what);
  assert.match(res.body, /^[^\n]+\n$/, `${what}: one line`);
}

// The content of the <meta> whose `attr` (name or property) is `key`, or null; and every
// <link rel="canonical"> href. The head is the site's own markup, one element a line.
function meta(html, attr, key) {
  const m = new RegExp(`<meta ${attr}="${key}" content="([^"]*)">`).exec(html);
  return m ? unescapeHTML(m[1]) : null;
}
const canonicals = (html) => [...html.matchAll(/<link rel="canonical" href="([^"]*)">/g)].map((m) => unescapeHTML(m[1]));

// Calls `check(expectedDate)` and retries once when the local date changed meanwhile.
async function atStableDate(offsetSeconds, check) {
  for (let attempt = 0; ; attempt++) {
    const before = dateText(new Date(), offsetSeconds);
    try {
      return await check(before);
    } catch (e) {
      if (attempt > 0 || dateText(new Date(), offsetSeconds) === before) throw e;
    }
  }
}

describe('the pages of the site', { skip }, () => {
  let site;
  before(async () => {
    site = await startSite({ tz: 'UTC' });
  });
  after(async () => {
    await site?.stop();
  });

  test('front page lists today\'s articles, highest id first, with links and age texts', async () => {
    const now = Date.now();
    loadArticles([
      { id: 5, title: 'Vlada usvojila budzet', sourceId: 2, createdAt: new Date(now - 2000) },
      { id: 7, title: 'Rudari iz Kaknja najavili strajk', sourceId: 4, createdAt: new Date(now - 5000), slug: 'rudari-kakanj' },
      { id: 6, title: 'Prekratko', content: 'kratko', createdAt: new Date(now - 1000) },
      { id: 3, title: 'Jucerasnja vijest', createdAt: new Date(now - 2 * 86400000) },
    ]);
    await atStableDate(0, async (today) => {
      const res = await request('/');
      const listed = assertListing(res, '/', 'Pocetna', [
        ['/7/rudari-kakanj', 'Rudari iz Kaknja najavili strajk', 'avaz'],
        ['/5/clanak-5', 'Vlada usvojila budzet', 'srpskainfo'],
      ]);
      for (const a of listed) {
        assert.match(a.age, /^Prije 0 minuta\.$/);
        assert.ok(Math.abs(Date.parse(a.datetime) - now) < 60000, a.datetime);
      }
      assert.equal(linkHref(res.body, 'prev'), `/dan/${addDays(today, -1)}`);
      assert.equal(linkHref(res.body, 'next'), '/');
    });
  });

  test('front page without articles says so and keeps its links', async () => {
    loadArticles([{ id: 1, createdAt: new Date(Date.now() - 3 * 86400000) }]);
    const res = await request('/');
    assertPage(res, '/');
    assert.deepEqual(listedArticles(res.body), []);
    assert.match(res.body, /<p class="empty">[^<]+<\/p>/);
    assert.match(linkHref(res.body, 'prev'), /^\/dan\/\d{4}-\d\d-\d\d$/);
    assert.equal(linkHref(res.body, 'next'), '/');
  });

  test('day page lists that day with the full creation time', async () => {
    loadArticles([
      { id: 100, title: 'Jutarnja vijest', createdAt: '2022-03-05T08:15:07Z', sourceId: 3 },
      { id: 101, title: 'Ranija ali novija', createdAt: '2022-03-05T06:00:00Z' },
      { id: 102, content: 'kratko', createdAt: '2022-03-05T10:00:00Z' },
      { id: 103, createdAt: '2022-03-06T12:00:00Z' },
      { id: 99, createdAt: '2022-03-04T12:00:00Z' },
    ]);
    for (const target of ['/dan/2022-03-05', '/dan/2022%2D03%2D05']) {
      const res = await request(target);
      const listed = assertListing(res, target, 'Davnopis na dan 2022-03-05', [
        ['/101/clanak-101', 'Ranija ali novija', 'klix'],
        ['/100/clanak-100', 'Jutarnja vijest', 'bljesak'],
      ]);
      assert.equal(Date.parse(listed[1].datetime), Date.parse('2022-03-05T08:15:07Z'));
      assert.equal(listed[1].age, wallClockText(listed[1].datetime));
      assert.equal(linkHref(res.body, 'prev'), '/dan/2022-03-04');
      assert.equal(linkHref(res.body, 'next'), '/dan/2022-03-06');
    }
  });

  test('day links across month and year ends, leap days and the future', async () => {
    loadArticles([]);
    const cases = [
      ['2022-01-01', '/dan/2021-12-31', '/dan/2022-01-02'],
      ['2021-12-31', '/dan/2021-12-30', '/dan/2022-01-01'],
      ['2022-02-28', '/dan/2022-02-27', '/dan/2022-03-01'],
      ['2023-02-28', '/dan/2023-02-27', '/dan/2023-03-01'],
      ['2024-02-28', '/dan/2024-02-27', '/dan/2024-02-29'],
      ['2024-02-29', '/dan/2024-02-28', '/dan/2024-03-01'],
      ['2024-03-01', '/dan/2024-02-29', '/dan/2024-03-02'],
      ['2022-04-30', '/dan/2022-04-29', '/dan/2022-05-01'],
      ['2099-06-30', '/dan/2099-06-29', '/dan/2099-07-01'],
    ];
    for (const [day, previous, next] of cases) {
      const res = await request(`/dan/${day}`);
      assertPage(res, day);
      assert.equal(linkHref(res.body, 'prev'), previous, day);
      assert.equal(linkHref(res.body, 'next'), next, day);
    }
  });

  test('the day before today leads back to the front page', async () => {
    await atStableDate(0, async (today) => {
      const cases = [
        [addDays(today, -1), '/'],
        [today, `/dan/${addDays(today, 1)}`],
        [addDays(today, -2), `/dan/${addDays(today, -1)}`],
      ];
      for (const [day, next] of cases) {
        const res = await request(`/dan/${day}`);
        assertPage(res, day);
        assert.equal(linkHref(res.body, 'next'), next, day);
      }
    });
  });

  test('a refused date is a 404 naming the text and the reason', async () => {
    const cases = [
      ['2022-3-5', '2022-3-5', /month/],
      ['22-03-05', '22-03-05', /year/],
      ['2022.03.05', '2022.03.05', /"-"/],
      ['abc', 'abc', /year/],
      ['2022-03-05x', '2022-03-05x', /extra text "x"/],
      ['2022-03-05%0A', '2022-03-05\\n', /extra text "\\n"/],
      ['2023-02-29', '2023-02-29', /day out of range/],
      ['2022-04-31', '2022-04-31', /day out of range/],
      ['2022-13-01', '2022-13-01', /month out of range/],
      ['2022-00-10', '2022-00-10', /month out of range/],
      ['%22%3Cb%3E', '\\"<b>', /year/],
    ];
    for (const [segment, quoted, reason] of cases) {
      const res = await request(`/dan/${segment}`);
      assertErrorResponse(res, 404, segment);
      assert.ok(res.body.includes(`"${quoted}"`), `${segment}: ${res.body}`);
      assert.match(res.body, reason, segment);
      assert.notEqual(res.body, '404 page not found\n');
    }
  });

  describe('article pages', () => {
    before(() => {
      loadArticles([
        { id: 10, slug: 'prvi-clanak', title: 'Prvi clanak' },
        {
          id: 12,
          slug: 'drugi-clanak',
          title: 'Drugi clanak o gradskom vijecu',
          content: 'Prvi red teksta.\nDrugi red\r\nTreci red sa <em>naglaskom</em>.',
          originalUrl: 'https://www.example.ba/vijesti/drugi?a=1&b=2',
          sourceId: 3,
          createdAt: '2022-03-05T09:05:03Z',
        },
        { id: 15, slug: 'treci-clanak', title: 'Treci clanak' },
        { id: 42, slug: 'a b', title: 'Razmak u adresi' },
      ]);
    });

    test('an article with its body, source, original link and neighbours', async () => {
      for (const target of ['/12/drugi-clanak', '/012/drugi-clanak', '/0000012/drugi-clanak']) {
        const res = await request(target);
        assertPage(res, target);
        assert.equal(elementText(res.body, 'h1'), 'Drugi clanak o gradskom vijecu');
        assert.equal(elementText(res.body, 'title'), 'Drugi clanak o gradskom vijecu · Davnopis');
        assert.ok(
          res.body.includes('Prvi red teksta.<br>\nDrugi red\r<br>\nTreci red sa <em>naglaskom</em>.'),
          'content keeps its markup and gets line breaks',
        );
        assert.match(res.body, /<span class="source">bljesak<\/span>/);
        assert.match(res.body, /<a href="https:\/\/www\.example\.ba\/vijesti\/drugi\?a=1&amp;b=2">/);
        const time = /<time datetime="([^"]+)">([^<]+)<\/time>/.exec(res.body);
        assert.equal(Date.parse(unescapeHTML(time[1])), Date.parse('2022-03-05T09:05:03Z'));
        assert.equal(time[2], wallClockText(unescapeHTML(time[1])));
        assert.equal(linkHref(res.body, 'prev'), '/10/prvi-clanak', target);
        assert.equal(linkHref(res.body, 'next'), '/15/treci-clanak', target);
      }
    });

    test('the oldest and the newest article link only to the neighbour they have', async () => {
      const oldest = await request('/10/prvi-clanak');
      assertPage(oldest, 'oldest');
      assert.equal(linkHref(oldest.body, 'prev'), null);
      assert.equal(linkHref(oldest.body, 'next'), '/12/drugi-clanak');
      const newest = await request('/42/a%20b');
      assertPage(newest, 'newest');
      assert.equal(elementText(newest.body, 'h1'), 'Razmak u adresi');
      assert.equal(linkHref(newest.body, 'prev'), '/15/treci-clanak');
      assert.equal(linkHref(newest.body, 'next'), null);
      assert.doesNotMatch(newest.body, /href="#"/);
    });

    test('no article for that id and slug is a 404 with the lookup\'s error', async () => {
      for (const target of [
        '/12/Drugi-Clanak',
        '/12/other-slug',
        '/13/drugi-clanak',
        '/99999999999999999999/drugi-clanak',
        '/42/a+b',
      ]) {
        const res = await request(target);
        assertErrorResponse(res, 404, target);
        assert.equal(res.body, 'sql: no rows in result set\n', target);
      }
    });
  });

  test('every page names one canonical path, never the Host it was asked under', async () => {
    const today = dateText(new Date());
    loadArticles([
      { id: 1300, slug: 'vijest', title: 'Vijest dana', createdAt: '2022-03-05T09:00:00Z' },
      { id: 1301, slug: 'a b?c', title: 'Cudna adresa', createdAt: '2022-03-05T10:00:00Z' },
      { id: 1302, title: 'Danasnja', createdAt: new Date() },
    ]);
    const cases = [
      ['/', '/'],
      ['/?page=2', '/'],
      [`/dan/${today}`, '/'],
      ['/dan/2022-03-05', '/dan/2022-03-05'],
      ['/dan/2022%2D03%2D05?x=1', '/dan/2022-03-05'],
      ['/1300/vijest', '/1300/vijest'],
      ['/01300/vijest?utm_source=x', '/1300/vijest'],
      ['/1301/a%20b%3Fc', '/1301/a%20b%3Fc'],
    ];
    for (const [target, want] of cases) {
      for (const host of ['127.0.0.1:8080', 'napadac.example']) {
        const res = await request(target, { headers: { Host: host } });
        assertPage(res, target);
        assert.deepEqual(canonicals(res.body), [want], `${target} as ${host}`);
        assert.ok(!res.body.includes('napadac'), `${target}: the page never holds the Host`);
      }
    }
  });

  test('an empty day is kept out of search indexes, a day with articles is not', async () => {
    await atStableDate(0, async (today) => {
      loadArticles([{ id: 5, createdAt: '2022-03-05T09:00:00Z' }]);
      const cases = [
        ['/dan/2022-03-05', null],
        ['/dan/2022-03-04', 'noindex'],
        ['/dan/0001-01-01', 'noindex'],
        ['/dan/9999-12-31', 'noindex'],
        // Today may still fill, and the front page is always the front page.
        [`/dan/${today}`, null],
        ['/', null],
      ];
      for (const [target, robots] of cases) {
        const res = await request(target);
        assertPage(res, target);
        assert.equal(meta(res.body, 'name', 'robots'), robots, target);
      }
    });
  });

  test('pages describe themselves to search engines and link previews', async () => {
    const body =
      '<p>Vlada je u <b>cetvrtak</b> usvojila plan &amp; budzet za iducu godinu, a rasprava je trajala do kasno u noc.</p>\n' +
      '<img src="https://slike.example/plan.jpg?w=1&amp;h=2" alt="Plan">\n' +
      '<p>Opozicija je najavila da ce traziti izmjene na sljedecoj sjednici, jer smatra da sredstva nisu dobro rasporedjena.</p>' +
      '<img src="https://slike.example/druga.jpg" alt="Druga">';
    loadArticles([
      { id: 77, slug: 'plan', title: 'Vlada usvojila "plan"', content: body, sourceId: 2, createdAt: '2022-03-05T09:05:03Z' },
      { id: 78, slug: 'bez-slike', title: 'Samo slika', content: '<img src="//slike.example/x.png">', createdAt: '2022-03-05T10:00:00Z' },
      { id: 79, slug: 'bez-ikakve-slike', title: 'Bez slike', content: 'Samo tekst, bez ijedne slike u tijelu clanka.', createdAt: '2022-03-05T11:00:00Z' },
    ]);
    const page = await request('/77/plan');
    assertPage(page, '/77/plan');
    const bare = await request('/78/bez-slike');
    assertPage(bare, '/78/bez-slike');
    const description = meta(page.body, 'name', 'description');
    assert.ok(description.startsWith('Vlada je u cetvrtak usvojila plan & budzet za iducu godinu'), description);
    assert.ok([...description].length <= 155, `${[...description].length} characters: ${description}`);
    assert.match(description, /[a-z]…$/, 'cut at a word');
    assert.ok(body.replace(/<[^>]*>/g, ' ').replace(/&amp;/g, '&').replace(/\s+/g, ' ').includes(description.slice(0, -1)), 'the words of the body, in order');
    const want = [
      ['property', 'og:site_name', 'Davnopis'],
      ['property', 'og:title', 'Vlada usvojila "plan"'],
      ['property', 'og:type', 'article'],
      ['property', 'og:description', description],
      ['property', 'og:image', 'https://slike.example/plan.jpg?w=1&h=2'],
      ['name', 'twitter:card', 'summary'],
    ];
    for (const [attr, key, value] of want) assert.equal(meta(page.body, attr, key), value, key);
    const published = meta(page.body, 'property', 'article:published_time');
    assert.match(published, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
    assert.equal(Date.parse(published), Date.parse('2022-03-05T09:05:03Z'));
    // Structured data for news results, read as JSON.
    const scripts = [...page.body.matchAll(/<script type="application\/ld\+json">([^<]*)<\/script>/g)];
    assert.equal(scripts.length, 1);
    const ld = JSON.parse(scripts[0][1]);
    assert.deepEqual(
      { ...ld, datePublished: Date.parse(ld.datePublished) },
      {
        '@context': 'https://schema.org',
        '@type': 'NewsArticle',
        headline: 'Vlada usvojila "plan"',
        description,
        datePublished: Date.parse('2022-03-05T09:05:03Z'),
        image: ['https://slike.example/plan.jpg?w=1&h=2'],
        publisher: { '@type': 'Organization', name: 'srpskainfo' },
      },
    );
    assert.equal(ld.datePublished, published, 'RFC 3339, as in the Open Graph tag');
    const plain = await request('/79/bez-ikakve-slike');
    assert.equal(JSON.parse(/<script type="application\/ld\+json">([^<]*)<\/script>/.exec(plain.body)[1]).image, undefined);
    assert.equal(meta(plain.body, 'property', 'og:image'), null);
    // The first image of the body comes first and at once; the others when they are near.
    const imgs = [...page.body.matchAll(/<img [^>]*>/g)].map((m) => m[0]);
    assert.equal(imgs.length, 2);
    assert.match(imgs[0], / loading="eager" fetchpriority="high"/);
    assert.match(imgs[1], / loading="lazy"/);
    assert.doesNotMatch(imgs[1], /fetchpriority/);

    // A body without text is described by its title; a protocol-relative image gets https.
    assert.equal(meta(bare.body, 'name', 'description'), 'Samo slika');
    assert.equal(meta(bare.body, 'property', 'og:image'), 'https://slike.example/x.png');

    for (const [target, words] of [['/', /Danasnje vijesti, \d{4}-\d\d-\d\d/], ['/dan/2022-03-05', /Vijesti na dan 2022-03-05/]]) {
      const res = await request(target);
      assert.match(meta(res.body, 'name', 'description'), words, target);
      assert.equal(meta(res.body, 'property', 'og:type'), 'website', target);
      assert.equal(meta(res.body, 'property', 'article:published_time'), null, target);
      assert.equal(meta(res.body, 'name', 'twitter:card'), null, target);
    }
    // The icon needs no request of its own.
    assert.match(page.body, /<link rel="icon" href="data:image\/svg\+xml,%3Csvg[^"]*%3C\/svg%3E">/);
  });

  test('a page carries a strong ETag, and a request naming it gets 304 without a body', async () => {
    loadArticles([{ id: 5, slug: 'pet', createdAt: '2022-03-05T09:00:00Z' }]);
    for (const target of ['/', '/dan/2022-03-05', '/5/pet']) {
      const page = await request(target);
      assertPage(page, target);
      const tag = page.headers.etag;
      assert.match(tag ?? '', /^"[0-9a-f]{32}"$/, `${target}: a strong tag`);
      assert.equal(page.headers['cache-control'], 'max-age=0, s-maxage=1', target);
      assert.equal((await request(target)).headers.etag, tag, `${target}: the same page, the same tag`);
      for (const [method, condition, status] of [
        ['GET', tag, 304],
        ['HEAD', tag, 304],
        ['GET', `"0", W/${tag}`, 304],
        ['GET', '*', 304],
        ['GET', '"0"', 200],
        ['POST', tag, 412],
      ]) {
        const res = await request(target, { method, headers: { 'If-None-Match': condition } });
        const what = `${method} ${target} If-None-Match: ${condition}`;
        assert.equal(res.status, status, what);
        if (status === 304) {
          assert.equal(res.body, '', what);
          assert.equal(res.headers.etag, tag, what);
          assert.equal(res.headers['cache-control'], 'max-age=0, s-maxage=1', what);
          assert.equal(res.headers['content-length'], undefined, what);
        }
        if (status === 412) assertErrorResponse(res, 412, what);
      }
    }
    // A changed page is a new tag.
    const before = (await request('/5/pet')).headers.etag;
    psql("update articles set title = 'Promijenjen naslov' where id = 5;");
    assert.notEqual((await request('/5/pet')).headers.etag, before);
    // Failures are answered whatever the tag, and never cached.
    for (const target of ['/nema/ovoga', '/5/drugi', '/dan/2022-02-30']) {
      const res = await request(target, { headers: { 'If-None-Match': '*' } });
      assertErrorResponse(res, 404, target);
    }
  });

  test('hostile article data comes out escaped', async () => {
    const now = Date.now();
    loadArticles([
      {
        id: 66,
        title: '<script>alert("x")</script> & \'navodnici\'',
        slug: 'a b"c',
        originalUrl: 'javascript:alert(1)',
        createdAt: new Date(now - 3000),
      },
      { id: 67, slug: 'susjed', originalUrl: ' JavaScript:alert(2)', createdAt: new Date(now - 2000) },
    ]);
    const front = await request('/');
    assertPage(front, '/');
    assert.doesNotMatch(front.body, /<script/i);
    assert.ok(front.body.includes('&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;navodnici&#39;'));
    const hostile = listedArticles(front.body).find((a) => a.title.startsWith('<script>'));
    assert.equal(hostile?.href, '/66/a%20b%22c');

    const page = await request(hostile.href);
    assertPage(page, hostile.href);
    // The one script is the page's structured data; the title is a JSON string inside it.
    assert.deepEqual([...page.body.matchAll(/<script[^>]*>/gi)].map((m) => m[0]), ['<script type="application/ld+json">']);
    assert.equal((page.body.match(/<\/script/gi) ?? []).length, 1);
    const ld = JSON.parse(/<script type="application\/ld\+json">([^<]*)<\/script>/.exec(page.body)[1]);
    assert.equal(ld.headline, '<script>alert("x")</script> & \'navodnici\'');
    assert.equal(elementText(page.body, 'h1'), '<script>alert("x")</script> & \'navodnici\'');
    assert.match(page.body, /<a href="#ZgotmplZ">/);
    assert.doesNotMatch(page.body, /javascript:/i);
    assert.equal(linkHref(page.body, 'next'), '/67/susjed');

    const neighbour = await request('/67/susjed');
    assertPage(neighbour, '/67/susjed');
    assert.equal(linkHref(neighbour.body, 'prev'), '/66/a%20b%22c');
    assert.doesNotMatch(neighbour.body, /javascript:/i);
  });
});
