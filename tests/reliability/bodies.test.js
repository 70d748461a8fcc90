'use strict';
// Article bodies as a reader's browser sees them: stored rows are cleaned by the site and the
// article pages are parsed with a real HTML5 parser. What the author wrote must survive
// (images, figures, links whose tags span lines, character references decoded as a browser
// decodes them) and the cleaned markup must be read by the parser exactly as it is written.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const parse5 = require('parse5');
const site = require('./site');

const rel = 'nofollow noopener noreferrer';
const lazy = 'loading="lazy" decoding="async" referrerpolicy="no-referrer"';
// An article's first image loads at once and first; its tables scroll in a box of their own.
const eager = 'loading="eager" fetchpriority="high" decoding="async" referrerpolicy="no-referrer"';
const box = '<div class="table-scroll" role="region" aria-label="Tabela" tabindex="0">';

// Body as stored → the body element's markup as the parser reads the page.
const fidelity = [
  ['<a href="/x"\ntitle="y">link</a>', `<a href="/x" title="y" rel="${rel}">link</a>`],
  ['<a\nhref="https://x.ba/">link</a>', `<a href="https://x.ba/" rel="${rel}">link</a>`],
  ['Prvi red\nDrugi red', 'Prvi red<br>\nDrugi red'],
  ['&copy 2024 &amp; AT&T', '© 2024 &amp; AT&amp;T'],
  ['<img src="https://s.example/a.jpg"\nalt="Most" width="800" height="600" onerror="x()">',
    `<img src="https://s.example/a.jpg" alt="Most" width="800" height="600" ${eager}>`],
  ['<figure><img src="https://s.example/a.jpg" alt="a"><figcaption>Opis</figcaption></figure>',
    `<figure><img src="https://s.example/a.jpg" alt="a" ${eager}><figcaption>Opis</figcaption></figure>`],
  ['<img src="https://s.example/a.jpg"><img src="https://s.example/b.jpg">',
    `<img src="https://s.example/a.jpg" ${eager}><img src="https://s.example/b.jpg" ${lazy}>`],
  ['<h1>Naslov</h1>', '<h2>Naslov</h2>'],
  ['<iframe src="https://video.example/e/1"></iframe>',
    `<a href="https://video.example/e/1" rel="${rel}">https://video.example/e/1</a>`],
  ['<video controls><source src="https://video.example/v.mp4"></video>',
    `<a href="https://video.example/v.mp4" rel="${rel}">https://video.example/v.mp4</a>`],
  ['<img src="/lokalna.jpg">x<img src="javascript:alert(1)">', 'x'],
  ['<table><tr><td>a</td></tr></table>', `${box}<table><tbody><tr><td>a</td></tr></tbody></table></div>`],
  // A pre keeps its lines once, with no blank line for the line feed the parser drops.
  ['<pre>\nPrvi\nDrugi\nTreci</pre>', '<pre>Prvi\nDrugi\nTreci</pre>'],
  ['<listing>a\n  b</listing>', '<pre>a\n  b</pre>'],
  // Images that point into this site or the reader's own network go.
  ['x<img src="http:a.jpg"><img src="https://127.0.0.1/a.jpg"><img src="//localhost/a.jpg">' +
    '<img src="http://[::1]/a.jpg"><img src="http://0x7f.1/a.jpg">y', 'xy'],
  ['<a>bez adrese</a>', '<a>bez adrese</a>'],
];

// Realistic and awkward bodies whose cleaned markup the parser must not rebuild.
const shapes = [
  '<p>a<b>b<div>c</div>d</b></p>',
  '<p>a<ul><li>b<li>c</ul>d',
  '<ul><li>a<ul><li>b</ul><li>c</ul>',
  '<dl><dt>a<dd>b<dt>c</dl>',
  '<h2>a<h3>b</h3>',
  '<a href=/x>a<b>b<a href=/y>c</a>',
  '<b><table><tr><td>x</b>y</td></tr></table>z',
  '<table><td>a<td>b<tr><th>c</table>',
  '<table><caption>c</caption><thead><tr><th>h<tbody><tr><td>d</table>',
  '<table><tr><td>a<table><tr><td>b</table>c</td></tr></table>',
  '<table>\n<tr>\n<td>a\nb</td>\n</tr>\n</table>',
  '<ul>\n<li>a</li>\n<li>b</li>\n</ul>',
  '<p>a<figure><img src="https://s.example/a.jpg"><figcaption>c</figcaption></figure>',
  '<p>x<blockquote>q</blockquote>y',
  '<pre>a\nb</pre>',
  '<b><i>x</b>y</i>',
  '<h1>a<p>b</h1>c',
  '<a href=/x>a<iframe src="https://v.example/e"></iframe>b</a>',
  '<li>a<li>b',
  '<td>a</td><tr><th>b',
  '<p>a<hr>b<br>c</p>',
  `${'<div>'.repeat(150)}deep${'</div>'.repeat(150)}`,
];

function* elements(node) {
  for (const child of node.childNodes || []) {
    if (child.tagName) yield child;
    yield* elements(child);
  }
}

function textOf(node) {
  if (node.nodeName === '#text') return node.value;
  return (node.childNodes || []).map(textOf).join('');
}

// Texts and title values in document order: what a reader sees of the references.
function seen(root) {
  const titles = [...elements(root)].filter((e) => e.tagName === 'abbr')
    .map((e) => e.attrs.find((a) => a.name === 'title')?.value);
  return { text: textOf(root), titles };
}

const contentOf = (doc) => [...elements(doc)].find((e) => e.tagName === 'div' &&
  e.attrs.some((a) => a.name === 'class' && a.value === 'content'));

// The body's markup exactly as the page sends it.
function rawContent(html) {
  const start = html.indexOf('<div class="content">\n');
  const end = html.indexOf('\n</div>\n<p class="original">');
  assert.ok(start >= 0 && end > start, 'the page has its body');
  return html.slice(start + '<div class="content">\n'.length, end);
}

// The tree that the cleaner's markup means when read literally: every start tag holds what
// comes until its end tag. The cleaner writes only double-quoted attributes and escaped text.
function literalTree(html) {
  const root = { tag: '#root', children: [] };
  const stack = [root];
  const re = /<(\/?)([a-z0-9]+)((?: [a-z-]+="[^"]*")*)>|([^<]+)/g;
  for (let m; (m = re.exec(html));) {
    const top = stack[stack.length - 1];
    if (m[4] !== undefined) {
      top.children.push(parse5.parseFragment(m[4]).childNodes[0].value);
    } else if (m[1]) {
      assert.equal(top.tag, m[2], `</${m[2]}> closes <${top.tag}> in ${html}`);
      stack.pop();
    } else {
      const node = { tag: m[2], children: [] };
      top.children.push(node);
      if (!['br', 'hr', 'img'].includes(m[2])) stack.push(node);
    }
  }
  return root;
}

function parsedTree(node) {
  const out = { tag: node.tagName || '#root', children: [] };
  for (const c of node.childNodes || []) {
    if (c.nodeName === '#text') {
      const last = out.children[out.children.length - 1];
      if (typeof last === 'string') out.children[out.children.length - 1] = last + c.value;
      else out.children.push(c.value);
    } else if (c.tagName) {
      out.children.push(parsedTree(c));
    }
  }
  return out;
}

// Every name of the site's reference table (generated from the HTML standard's), for bodies
// that the parser then reads beside the site.
function referenceNames() {
  const source = fs.readFileSync(path.join(__dirname, '..', '..', 'lib', 'htmlread', 'named_refs.cpp'), 'utf8');
  return [...source.matchAll(/^ {4}\{"([A-Za-z0-9]+;?)",/gm)].map((m) => m[1]);
}

function referenceBodies() {
  const names = referenceNames();
  assert.ok(names.length > 2000);
  const legacy = names.filter((n) => !n.endsWith(';'));
  const pieces = [
    ...names.map((n) => `&${n}`),
    ...legacy.flatMap((n) => [`&${n}x`, `&${n}=`, `&${n}1`, `&${n};x`, `&${n}.`]),
    '&notit;', '&notin;', '&notin', '&ampx', '&amp', '&&', '& ', '&;', '&#', '&#x', '&#;', '&#x;',
    '&#0;', '&#x80;', '&#150', '&#x9D;', '&#xD800;', '&#1114112;', '&#99999999999999;', '&#x41x',
    '&#65', '&#x3C;', '&#62;', '&#38;', '&#9;', '&#x7F;', '&#xFFFE;', '&zzzz;', '&Copy;',
  ];
  const bodies = [];
  for (let i = 0; i < pieces.length; i += 400) {
    const chunk = pieces.slice(i, i + 400);
    bodies.push(chunk.join(' | '));
    bodies.push(chunk.map((p) => `<abbr title="${p.replace(/"/g, '&quot;')}">a</abbr>`).join(' '));
  }
  return bodies;
}

async function pagesOf(bodies) {
  const rows = bodies.map((content, i) => ({
    id: 9000 + i, title: `Clanak ${i}`, content, slug: `c-${i}`,
    original_url: `https://example.ba/${i}`, source_id: 1,
  }));
  // One row a statement: psql takes the statement as one argument, and those are bounded.
  await site.loadArticles(rows.slice(0, 1));
  for (const a of rows.slice(1)) {
    await site.psql('insert into articles (id, title, content, slug, original_url, source_id, ' +
      `created_at) values (${a.id}, '${a.title}', '${a.content.replace(/'/g, "''")}', ` +
      `'${a.slug}', '${a.original_url}', 1, now())`);
  }
  const pages = [];
  for (const r of rows) {
    const res = await site.get(`/${r.id}/${r.slug}`);
    assert.equal(res.status, 200, `/${r.id}/${r.slug}: ${res.body}`);
    pages.push({ body: r.content, html: res.body, doc: parse5.parse(res.body) });
  }
  return pages;
}

test('article bodies read by an HTML5 parser', {
  skip: !site.haveDatabase() && 'DAVNOPIS_TEST_PSQL is not set',
}, async (t) => {
  const web = await site.startSite();
  t.after(() => web.stop());
  t.after(() => site.psql('truncate articles'));

  await t.test('keep what their authors wrote', async () => {
    const pages = await pagesOf(fidelity.map(([body]) => body));
    fidelity.forEach(([body, want], i) => {
      const html = parse5.serialize(contentOf(pages[i].doc)).replace(/^\n|\n$/g, '');
      assert.equal(html, want, `body ${JSON.stringify(body)}`);
    });
  });

  await t.test('decode character references as the parser does', async () => {
    const bodies = referenceBodies();
    const pages = await pagesOf(bodies);
    pages.forEach((p, i) => {
      const want = seen(parse5.parseFragment(bodies[i]));
      const got = seen(contentOf(p.doc));
      assert.equal(got.text.trim(), want.text.trim(), `text of body ${i}`);
      assert.deepEqual(got.titles, want.titles, `attribute values of body ${i}`);
    });
  });

  await t.test('are read exactly as the cleaner wrote them', async () => {
    const pages = await pagesOf(shapes);
    pages.forEach((p, i) => {
      const raw = rawContent(p.html);
      const parsed = parsedTree(contentOf(p.doc));
      parsed.tag = '#root';
      assert.deepEqual(parsed, literalTree(`\n${raw}\n`), `body ${JSON.stringify(shapes[i])} gave ${raw}`);
    });
  });
});
