'use strict';
// Hostile text in every column of the articles table must come out of all three pages as text:
// parsed as a browser parses them, the pages hold exactly the elements and attributes of the
// same pages with harmless data, and no link with a scheme the data brought in.

const test = require('node:test');
const assert = require('node:assert/strict');
const parse5 = require('parse5');
const site = require('./site');

const payloads = [
  '<script>alert(1)</script>',
  '"><img src=x onerror=alert(1)>',
  "'><svg onload=alert(1)>",
  '</title><script>alert(1)</script>',
  '</textarea><script>alert(1)</script>',
  '<!--<script>alert(1)//-->',
  '<a href="javascript:alert(1)">klik</a>',
  '" onmouseover="alert(1)" x="',
  "' onfocus='alert(1)' autofocus x='",
  '<style>body{background:url(javascript:alert(1))}</style>',
  '<iframe srcdoc="<script>alert(1)</script>"></iframe>',
  '<meta http-equiv="refresh" content="0;url=javascript:alert(1)">',
  '<base href="javascript:alert(1)//">',
  '<math><mi xlink:href="javascript:alert(1)">x</mi></math>',
  '&lt;script&gt;alert(1)&lt;/script&gt; &amp; &#106;',
  '{{.Title}} {{template "homeHTML" .}} ${alert(1)}',
  '`-alert(1)-` <scr\u0130pt>alert(1)</scr\u0130pt> \u2028\u2029',
];

const hostileUrls = [
  'javascript:alert(1)',
  'JaVaScRiPt:alert(1)',
  ' \tjavascript:alert(1)',
  'java\tscript:alert(1)',
  'java\nscript:alert(1)',
  'data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==',
  'vbscript:msgbox(1)',
  '&#106;avascript:alert(1)',
  'https://example.ba/"><script>alert(1)</script>',
  "https://example.ba/' onmouseover='alert(1)",
  '//evil.example/x',
];

// Slugs travel in the request path, so they hold no "/" and no dot segments.
const hostileSlugs = [
  '"><svg onload=alert(1)>',
  'javascript:alert(1)',
  "x' onfocus='alert(1)' autofocus='",
  '<img src=x onerror=alert(1)>',
  '%3Cscript%3Ealert(1)',
  '{{.Content}}',
];

// URL-bearing attributes, after the HTML standard and the escaper's list.
const urlAttributes = new Set(['action', 'archive', 'background', 'cite', 'classid', 'codebase',
  'data', 'formaction', 'href', 'icon', 'longdesc', 'manifest', 'poster', 'profile', 'src',
  'usemap', 'xmlns', 'srcdoc', 'ping', 'xlink:href']);
const allowedSchemes = new Set(['http', 'https', 'mailto']);

function articles({ title, content, slug, url }) {
  return payloads.map((p, i) => ({
    id: 8000 + i,
    title: title(p, i),
    content: content(p, i),
    slug: slug(i),
    original_url: url(i),
    source_id: 1 + (i % 6),
  }));
}

const harmless = {
  title: (p, i) => `Naslov članka ${i}`,
  content: (p, i) => `Tekst članka broj ${i}, dovoljno dug.\nDrugi red.`,
  slug: (i) => `clanak-${i}`,
  url: (i) => `https://example.ba/clanak/${i}`,
};
const hostilePlain = {
  ...harmless,
  title: (p) => p,
  slug: (i) => hostileSlugs[i % hostileSlugs.length],
  url: (i) => hostileUrls[i % hostileUrls.length],
};
const hostileContent = { ...harmless, content: (p) => `${p} dovoljno dug.\nDrugi red.` };

function* elements(node) {
  for (const child of node.childNodes || []) {
    if (child.tagName) yield child;
    yield* elements(child.tagName === 'template' ? child.content : child);
  }
}

function textOf(node) {
  if (node.nodeName === '#text') return node.value;
  return (node.childNodes || []).map(textOf).join('');
}

const isBody = (e) => e.tagName === 'div' && e.attrs.some((a) => a.name === 'class' && a.value === 'content');

// The markup skeleton of a page: each element with its attribute names, in document order, with
// an article body's own markup left out (bodyMarkup checks that).
function skeleton(doc) {
  const out = [];
  const walk = (node) => {
    for (const child of node.childNodes || []) {
      if (!child.tagName) continue;
      out.push(`${child.tagName}[${child.attrs.map((a) => a.name).sort()}]`);
      if (!isBody(child)) walk(child.tagName === 'template' ? child.content : child);
    }
  };
  walk(doc);
  return out;
}

// Article bodies are HTML: the elements and attributes they bring must be on the cleaner's
// allow-list, never scripts, frames, styles or event handlers.
const bodyElements = new Set(['p', 'br', 'b', 'strong', 'i', 'em', 'u', 's', 'small', 'sub', 'sup',
  'blockquote', 'q', 'cite', 'abbr', 'ul', 'ol', 'li', 'dl', 'dt', 'dd', 'h2', 'h3', 'h4', 'h5', 'h6',
  'pre', 'code', 'span', 'div', 'figure', 'figcaption', 'hr', 'a', 'table', 'thead', 'tbody', 'tr',
  'th', 'td', 'caption', 'img']);
const bodyAttributes = new Set(['href', 'title', 'cite', 'colspan', 'rowspan', 'rel', 'src', 'alt',
  'width', 'height', 'loading', 'decoding', 'referrerpolicy']);
function bodyMarkup(doc) {
  const bad = [];
  for (const body of [...elements(doc)].filter(isBody)) {
    for (const e of elements(body)) {
      if (!bodyElements.has(e.tagName)) bad.push(`<${e.tagName}>`);
      for (const a of e.attrs) if (!bodyAttributes.has(a.name)) bad.push(`<${e.tagName} ${a.name}>`);
    }
  }
  return bad;
}

// URL values whose scheme, read as a browser reads it, is not a safe one.
function unsafeUrls(doc) {
  const found = [];
  for (const e of elements(doc)) {
    // The site's own icon is a static data: URL in its head, which no value reaches.
    const ownIcon = e.tagName === 'link' && e.attrs.some((a) => a.name === 'rel' && a.value === 'icon');
    for (const a of e.attrs) {
      if (!urlAttributes.has(a.name)) continue;
      if (ownIcon && a.name === 'href' && a.value.startsWith('data:image/svg+xml,')) continue;
      const v = a.value.replace(/[\t\n\r]/g, '').replace(/^[\x00-\x20]+/, '');
      const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(v);
      if (m && !allowedSchemes.has(m[1].toLowerCase())) found.push(`<${e.tagName} ${a.name}="${a.value}">`);
    }
  }
  return found;
}

async function render(fixture) {
  const rows = articles(fixture);
  await site.loadArticles(rows);
  const targets = ['/', `/dan/${site.todayText()}`,
    ...rows.map((a) => `/${a.id}/${encodeURIComponent(a.slug)}`)];
  const pages = [];
  for (const target of targets) {
    const r = await site.get(target);
    assert.equal(r.status, 200, `GET ${target}: ${r.body}`);
    const article = rows.find((a) => target.startsWith(`/${a.id}/`));
    pages.push({ target, article, doc: parse5.parse(r.body) });
  }
  return { rows, pages };
}

test('hostile article data stays text on every page', {
  skip: !site.haveDatabase() && 'DAVNOPIS_TEST_PSQL is not set',
}, async (t) => {
  const web = await site.startSite();
  t.after(() => web.stop());
  t.after(() => site.psql('truncate articles'));
  const base = await render(harmless);
  const shapes = new Map(base.pages.map((p) => [p.target.replace(/\/[^/]*$/, ''), skeleton(p.doc)]));
  const shapeOf = (target) => shapes.get(target.replace(/\/[^/]*$/, ''));

  const check = async (fixture) => {
    const { rows, pages } = await render(fixture);
    for (const p of pages) {
      assert.deepEqual(skeleton(p.doc), shapeOf(p.target), `markup of ${p.target}`);
      assert.deepEqual(unsafeUrls(p.doc), [], `links of ${p.target}`);
      assert.deepEqual(bodyMarkup(p.doc), [], `article body markup of ${p.target}`);
      // The data must arrive as the very same text, neither lost nor escaped twice.
      const text = textOf(p.doc);
      const shown = p.article ? [p.article] : rows;
      for (const a of shown) assert.ok(text.includes(a.title), `${p.target} shows ${JSON.stringify(a.title)}`);
    }
  };

  await t.test('in the title, slug and original URL', () => check(hostilePlain));
  await t.test('in the content', () => check(hostileContent));
});
