// The shared HTML reader held up against parse5, a full HTML5 parser: character references in
// text and attributes, comment ends, where raw text and scripts end, tags and attributes, what
// each element does to the reading, and the ways into and out of svg and MathML. Each case is
// put to the reader (through htmlread_probe) and to parse5, and their readings must agree.
//
// HTMLREAD_PROBE: the probe binary. Skipped (exit 77) when it or parse5 is missing.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
let parse5 = null;
try {
  parse5 = createRequire(path.join(root, 'tests/reliability/package.json'))('parse5');
} catch {}
const probe = process.env.HTMLREAD_PROBE;
if (!parse5 || !probe || !fs.existsSync(probe)) {
  console.log('skipped: needs HTMLREAD_PROBE and parse5');
  process.exit(77);
}

const hex = (s) => Buffer.from(s, 'utf8').toString('hex');
// The reader's answers to [mode, name, input] questions, in one run of the probe.
function ask(questions) {
  const input = questions.map(([mode, name, text]) => `${mode} ${name || '-'} ${hex(text)}\n`).join('');
  const r = spawnSync(probe, [], { input, encoding: 'utf8', maxBuffer: 1 << 28 });
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.split('\n');
  return questions.map((_, i) => (lines[i] === '-' ? null : Buffer.from(lines[i], 'hex').toString('utf8')));
}

const body = (html) => parse5.parse(`<!DOCTYPE html><body>${html}`).childNodes[1].childNodes[1];
const textOf = (n) => (n.nodeName === '#text' ? n.value : (n.childNodes || []).map(textOf).join(''));
const HTML = 'http://www.w3.org/1999/xhtml';

// Agreement on every question; the failures are listed together.
function agree(questions, judge) {
  const got = ask(questions);
  const faults = [];
  questions.forEach((q, i) => {
    const want = judge(q);
    if (got[i] !== want) faults.push(`${q[0]} ${q[1] || ''} ${JSON.stringify(q[2])}: reader ${JSON.stringify(got[i])}, parse5 ${JSON.stringify(want)}`);
  });
  assert.deepEqual(faults, [], faults.slice(0, 20).join('\n'));
}

// A small fixed generator, so that a failure names the same inputs every run.
function generator(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    return (s >>> 8) % n;
  };
}
function strings(pieces, count, longest, seed) {
  const pick = generator(seed);
  const out = [];
  for (let k = 0; k < count; k++) {
    let t = '';
    for (let n = 1 + pick(longest); n > 0; n--) t += pieces[pick(pieces.length)];
    out.push(t);
  }
  return out;
}

const names = [...fs.readFileSync(path.join(here, 'named_refs.cpp'), 'utf8')
  .matchAll(/^ {4}\{"([A-Za-z0-9]+;?)",/gm)].map((m) => m[1]);

test('the judges can fail', () => {
  assert.equal(textOf(body('&amp;x')), '&x');
  assert.notEqual(textOf(body('&ampx')), '&ampx');
  assert.equal(body('<title>&amp;<b></title>').childNodes[0].childNodes[0].value, '&<b>');
});

test('character references in text and attributes', () => {
  assert.ok(names.length > 2000);
  const legacy = names.filter((n) => !n.endsWith(';'));
  const refs = [
    ...names.map((n) => `&${n}`),
    ...legacy.flatMap((n) => [`&${n}x`, `&${n}=`, `&${n}1`, `&${n};x`]),
    ...strings(['&', '#', 'x', 'X', '0', '1', '9', 'a', 'F', ';', '=', 'amp', 'not', 'in', 'lt'], 3000, 8, 1),
    '&#0;', '&#x80;', '&#150', '&#x9D;', '&#xD800;', '&#1114112;', `&#${'0'.repeat(60)}65;`,
  ];
  agree(refs.map((r) => ['text', '', r]), ([, , r]) => textOf(body(`<p>${r}</p>`)));
  agree(refs.map((r) => ['attr', '', r]), ([, , r]) => body(`<p title="${r}">`).childNodes[0].attrs[0].value);
});

test('comments end where browsers end them', () => {
  // The text after the end, marked so that a comment that never ends shows too.
  const comments = [
    '>x', '->x', '-->x', ' a -->x', ' --!>x', ' --->x', ' -- >x -->y', ' --!-->x', '- -->x', '',
    ...strings(['-', '-', '!', '>', 'a', ' '], 3000, 8, 2),
  ].map((c) => `${c}|`);
  agree(comments.map((c) => ['comment', '', c]), ([, , c]) => {
    const nodes = parse5.parseFragment(`<!--${c}`).childNodes;
    return nodes.length > 1 ? nodes.slice(1).map(textOf).join('') : null;
  });
});

const htmlElements = ['a', 'abbr', 'address', 'area', 'article', 'aside', 'audio', 'b', 'base',
  'bdi', 'bdo', 'big', 'blockquote', 'body', 'br', 'button', 'canvas', 'caption', 'center',
  'cite', 'code', 'col', 'colgroup', 'data', 'datalist', 'dd', 'del', 'details', 'dfn', 'dialog',
  'dir', 'div', 'dl', 'dt', 'em', 'embed', 'fieldset', 'figcaption', 'figure', 'font', 'footer',
  'form', 'frame', 'frameset', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'head', 'header', 'hgroup',
  'hr', 'html', 'i', 'iframe', 'image', 'img', 'input', 'ins', 'kbd', 'keygen', 'label', 'legend',
  'li', 'link', 'listing', 'main', 'map', 'mark', 'marquee', 'math', 'menu', 'meta', 'meter',
  'nav', 'nobr', 'noembed', 'noframes', 'noscript', 'object', 'ol', 'optgroup', 'option',
  'output', 'p', 'param', 'picture', 'plaintext', 'pre', 'progress', 'q', 'rb', 'rp', 'rt',
  'rtc', 'ruby', 's', 'samp', 'script', 'search', 'section', 'select', 'slot', 'small', 'source',
  'span', 'strike', 'strong', 'style', 'sub', 'summary', 'sup', 'svg', 'table', 'tbody', 'td',
  'template', 'textarea', 'tfoot', 'th', 'thead', 'time', 'title', 'tr', 'track', 'tt', 'u',
  'ul', 'var', 'video', 'wbr', 'xmp', 'desc', 'foreignObject', 'mi', 'mo', 'mn', 'ms', 'mtext',
  'annotation-xml', 'unknown', 'Script', 'TEXTAREA'];

// The kind of text parse5 reads after <name> in a body: does a tag after it make an element,
// does its end tag end it, and are references decoded.
function kindOf(name) {
  const lower = name.toLowerCase();
  if (['html', 'body', 'head', 'frameset', 'frame', 'template', 'table', 'caption', 'col',
    'colgroup', 'tbody', 'td', 'tfoot', 'th', 'thead', 'tr', 'select', 'option', 'optgroup',
    'svg', 'math', 'image', 'desc', 'foreignobject', 'mi', 'mo', 'mn', 'ms', 'mtext',
    'annotation-xml'].includes(lower)) {
    return 'markup';  // elements whose start tag the tree builder handles apart in a body
  }
  const probe = (html) => [...walk(body(html))];
  const nodes = probe(`<${name}><b>&amp;</b></${name}>x`);
  if (nodes.some((n) => n.tagName === 'b')) return 'markup';
  const el = nodes.find((n) => n.tagName === lower);
  if (!el) return 'markup';
  const text = textOf(el);
  if (text.includes('x') || !text.startsWith('<b>')) return 'plaintext';
  if (lower === 'script') return 'script';
  return text.includes('&amp;') ? 'rawtext' : 'rcdata';
}
function* walk(n) {
  yield n;
  for (const c of n.childNodes || []) yield* walk(c);
}

test('what each element does to the reading', () => {
  agree(htmlElements.map((n) => ['kind', n, '']), ([, n]) => kindOf(n));
  // The document's own elements, which a tag in a body never adds, are left out.
  const inBody = htmlElements.filter((n) => !['html', 'head', 'body', 'frameset', 'frame'].includes(n));
  const inSvg = (html) => [...walk(body(`<svg>${html}`))].filter((e) => e.tagName && e.tagName !== 'body');
  agree(inBody.map((n) => ['breakout', n, '']), ([, n]) => {
    const el = inSvg(`<${n}>`).find((e) => e.tagName.toLowerCase() === n.toLowerCase());
    return el && el.namespaceURI === HTML ? '1' : '0';
  });
  agree(inBody.map((n) => ['endbreakout', n, '']), ([, n]) =>
    (inSvg(`<g></${n}>`).some((e) => e.namespaceURI === HTML) ? '1' : '0'));
  for (const [mode, root, ns] of [['svgpoint', 'svg', 'http://www.w3.org/2000/svg'],
    ['mathpoint', 'math', 'http://www.w3.org/1998/Math/MathML']]) {
    agree(inBody.map((n) => [mode, n, '']), ([, n]) => {
      const nodes = [...walk(body(`<${root}><${n}><a>x</a>`))];
      const el = nodes.find((e) => e.tagName && e.tagName.toLowerCase() === n.toLowerCase() && e.namespaceURI === ns);
      const a = el && [...walk(el)].find((e) => e.tagName === 'a');
      return a && a.namespaceURI === HTML ? '1' : '0';
    });
  }
});

test('where raw text and scripts end', () => {
  const raw = ['title', 'textarea', 'style', 'xmp', 'iframe', 'noembed', 'noframes', 'noscript', 'script'];
  const questions = raw.flatMap((name, k) => strings(
    ['</', name, name.toUpperCase(), '>', ' ', '/', 'x', '<', '<!--', '-->', '-', '<script', '</script', '&amp;', 'sc'],
    400, 8, 10 + k).map((t) => ['raw', name, t]));
  agree(questions, ([, name, t]) => textOf([...walk(body(`<${name}>${t}`))].find((e) => e.tagName === name)));
});

test('tags and their attributes', () => {
  const tags = [
    "span a href='x>'>y", 'span =a>', 'span a=1 A=2 b>', 'span/a/b=c/>', 'span a="x',
    ...strings([' ', 'a', 'B', '=', '"', "'", 'x', '/', '>', '&amp;', '&lt', '\t', 'c d'], 3000, 10, 3)
      .map((t) => `span ${t}`),
  ];
  agree(tags.map((t) => ['tag', '', t]), ([, , t]) => {
    const el = parse5.parseFragment(`<${t}`).childNodes.find((n) => n.tagName);
    return el ? el.tagName + el.attrs.map((a) => ` ${a.name}=${a.value}`).join('') : null;
  });
});
