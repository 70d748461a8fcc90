// Templates written the way a hostile template author would write them, with hostile data: each
// row must either be refused before any output, or render a page that a real HTML5 parser
// (parse5) reads with exactly the structure of the same page rendered with harmless data, where
// no value reaches a script, a style, an event handler or a URL with another scheme; the pages
// that render are then opened in headless Chromium, every link is clicked, and nothing may run.
//
// RENDER_TEMPLATE: the previewer binary. Skipped (exit 77) when parse5 or Chromium is missing.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const chromiumPath = '/usr/bin/chromium';

function load(dir, name) {
  try {
    return createRequire(path.join(root, dir, 'package.json'))(name);
  } catch {
    return null;
  }
}
const parse5 = load('tests/reliability', 'parse5');
const playwright = load('tests/browser', 'playwright-core');
const renderer = process.env.RENDER_TEMPLATE;
if (!parse5 || !playwright || !renderer || !fs.existsSync(chromiumPath)) {
  console.log('skipped: needs RENDER_TEMPLATE, parse5, playwright-core and chromium');
  process.exit(77);
}

const js = 'javascript:alert(1)';
const img = '<img src=x onerror=alert(1)>';

// want: 'refuse' (an escape-time error) or 'render' (then judged). data defaults to {x: js}.
const cases = [
  // Comments end where browsers end them.
  { name: 'comment ended by <!-->', text: '<!--><script>-->{{.x}}', data: { x: 'alert(1)' }, want: 'refuse' },
  { name: 'comment ended by <!--->', text: '<!---><script>-->{{.x}}', data: { x: 'alert(1)' }, want: 'refuse' },
  { name: 'comment ended by --!>', text: '<!-- --!><script>/* -->*/{{.x}}', data: { x: 'alert(1)' }, want: 'refuse' },
  {
    name: 'comment end split by a branch',
    text: '<!-- -{{if .a}}{{end}}-><script> --> {{.x}}',
    data: { a: true, x: 'alert(1)' },
    want: 'refuse',
  },
  { name: 'markup inside a comment', text: '<!-- <script> --><p>{{.x}}</p>', data: { x: img }, want: 'render' },
  // Script-data escaped states.
  {
    name: 'legacy script hiding',
    text:
      '<script><!--\ndocument.write(\'<script src="/ad.js"></script>\');\n' +
      'var who = "{{.a}}", where = "{{.b}}";\n//--></script>',
    data: { a: '\\', b: ';alert(1)//' },
    want: 'refuse',
  },
  {
    name: 'a script that ends after its double-escaped part',
    text: '<script><!--<script></script>--></script><p>{{.x}}</p>',
    data: { x: img },
    want: 'render',
  },
  // Raw-text elements.
  ...['noscript', 'xmp', 'iframe', 'noembed', 'noframes'].map((e) => ({
    name: `${e} is raw text`,
    text: `<${e}><p title="</${e}><script>/*">*/{{.x}}`,
    data: { x: 'alert(1)' },
    want: 'refuse',
  })),
  { name: 'inside xmp', text: '<xmp>{{.x}}</xmp>', data: { x: `</xmp>${img}` }, want: 'refuse' },
  { name: 'after xmp', text: '<xmp><b></xmp><p>{{.x}}</p>', data: { x: img }, want: 'render' },
  { name: 'plaintext', text: '<plaintext>{{.x}}', data: { x: img }, want: 'refuse' },
  { name: 'title inside select', text: '<select><title><script>{{.x}}', data: { x: 'alert(1)' }, want: 'refuse' },
  // Foreign content.
  { name: 'svg script comment', text: '<svg><script><!--</script>-->{{.x}}', data: { x: '"-alert(1)-"' }, want: 'refuse' },
  {
    name: 'svg script CDATA',
    text: '<svg><script><![CDATA[/*</script>]]>*/{{.x}}',
    data: { x: 'alert(1)' },
    want: 'refuse',
  },
  { name: 'svg title is HTML', text: '<svg><title><script>{{.x}}', data: { x: 'alert(1)' }, want: 'refuse' },
  { name: 'MathML text is HTML', text: '<math><mi><script>{{.x}}', data: { x: 'alert(1)' }, want: 'refuse' },
  { name: 'a tag that closes svg', text: '<svg><p><script>"</svg>"{{.x}}', data: { x: 'alert(1)' }, want: 'refuse' },
  {
    name: 'svg ends at its own end tag',
    text: '<svg></math><script>"</svg>"{{.x}}',
    data: { x: img },
    want: 'render',
  },
  {
    name: 'text after an icon',
    text: '<svg viewBox="0 0 2 2"><title>Icon</title><path d="M0 0h2"/></svg><p title="{{.x}}">{{.x}}</p>',
    data: { x: `"><svg onload=alert(1)>${img}` },
    want: 'render',
  },
  {
    name: 'text and attributes in svg and MathML',
    text:
      '<svg viewBox="0 0 2 2" role="img" aria-label="{{.x}}"><title>{{.x}}</title><text>{{.x}}</text>' +
      '<a href="{{.u}}" xlink:href="{{.u}}"><text>t</text></a></svg><math><mi>{{.x}}</mi></math><p>{{.x}}</p>',
    data: { x: `</title></svg><svg onload=alert(1)><script>alert(1)</script>${img}`, u: js },
    want: 'render',
    check: (doc, data) => assert.equal(textOf(find(doc, 'title')), data.x),
  },
  { name: 'svg script', text: '<svg><script>{{.x}}</script></svg>', data: { x: 'alert(1)' }, want: 'refuse' },
  { name: 'svg handler', text: '<svg><rect onclick="{{.x}}"/></svg>', data: { x: 'alert(1)' }, want: 'refuse' },
  { name: 'svg fill', text: '<svg><rect fill="{{.x}}"/></svg>', data: { x: 'url(//evil.example/x#a)' }, want: 'refuse' },
  { name: 'svg set to', text: '<svg><a><set attributeName="href" to="{{.x}}"/><text>t</text></a></svg>', want: 'refuse' },
  {
    name: 'svg animation of href',
    text: '<svg><a><animate attributeName="href" values="{{.x}}"/><text>t</text></a></svg>',
    want: 'refuse',
  },
  // Static text as the browser decodes it.
  { name: 'scheme with &colon;', text: '<a href="javascript&colon;{{.x}}">a</a>', data: { x: 'alert(1)' }, want: 'refuse' },
  { name: 'scheme with &#58;', text: '<a href="javascript&#58;{{.x}}">a</a>', data: { x: 'alert(1)' }, want: 'refuse' },
  { name: 'scheme with &#58 and no ;', text: '<a href="javascript&#58{{.x}}">a</a>', data: { x: 'alert(1)' }, want: 'refuse' },
  { name: 'scheme with a tab', text: '<a href="java&Tab;script:{{.x}}">a</a>', data: { x: 'alert(1)' }, want: 'refuse' },
  { name: '&Tab; before the URL', text: '<a href="&Tab;{{.x}}">a</a>', want: 'render' },
  { name: 'C0 control before the URL', text: '<a href="\x01{{.x}}">a</a>', want: 'render' },
  { name: 'spaces and references before the URL', text: '<a href=" &#9;&NewLine;&#32; {{.x}}">a</a>', want: 'render' },
  { name: 'unquoted after a control', text: '<a href=&#1;{{.x}}>a</a>', want: 'render' },
  // Schemes formed with static text or other actions.
  { name: 'static start of a scheme', text: '<a href="java{{.x}}">a</a>', data: { x: 'script:alert(1)' }, want: 'render' },
  { name: 'static end of a scheme', text: '<a href="{{.x}}:alert(1)">a</a>', data: { x: 'javascript' }, want: 'render' },
  { name: 'value and static text as one scheme', text: '<a href="{{.x}}script:alert(1)">a</a>', data: { x: 'java' }, want: 'refuse' },
  { name: 'referenced end of a scheme', text: '<a href="{{.x}}&colon;alert(1)">a</a>', data: { x: 'javascript' }, want: 'render' },
  { name: 'scheme after an empty value', text: '<a href="{{.x}} javascript:alert(1)">a</a>', data: { x: '' }, want: 'refuse' },
  {
    name: 'scheme ended by a called template',
    text: '{{define "c"}}:alert(1){{end}}<a href="{{.x}}{{template "c"}}">a</a>',
    data: { x: 'javascript' },
    want: 'refuse',
  },
  { name: 'scheme from two values', text: '<a href="{{.a}}{{.b}}">a</a>', data: { a: 'javascript', b: ':alert(1)' }, want: 'render' },
  { name: 'scheme split over two values', text: '<a href="{{.a}}{{.b}}">a</a>', data: { a: 'java', b: 'script:alert(1)' }, want: 'render' },
  {
    name: 'scheme over range iterations',
    text: '<a href="{{range .l}}{{.}}{{end}}">a</a>',
    data: { l: ['java', 'script:alert(1)'] },
    want: 'render',
  },
  {
    name: 'branch before the start',
    text: '<a href="{{if .a}}{{.x}}{{else}}/none{{end}}">a</a>',
    data: { a: true },
    want: 'render',
  },
  // URL attributes.
  { name: 'meta refresh', text: '<meta http-equiv="refresh" content="0;url={{.x}}">', want: 'refuse' },
  { name: 'meta refresh named later', text: '<meta content="0;url={{.x}}" http-equiv="refresh">', want: 'refuse' },
  {
    name: 'meta refresh from a branch',
    text: '<meta content="0;url={{.x}}" {{if .a}}http-{{end}}equiv="refresh">',
    data: { a: true, x: js },
    want: 'refuse',
  },
  { name: 'meta description', text: '<meta name="description" content="{{.x}}">', data: { x: `"${img}` }, want: 'render' },
  ...[
    ['a', 'href', '>a</a>'],
    ['a', 'xlink:href', '>a</a>'],
    ['a', 'ping', '>a</a>'],
    ['area', 'href', '>'],
    ['iframe', 'src', '></iframe>'],
    ['form', 'action', '><button>b</button></form>'],
    ['button', 'formaction', '>b</button>'],
    ['blockquote', 'cite', '>q</blockquote>'],
    ['video', 'poster', '></video>'],
    ['img', 'longdesc', '>'],
    ['link rel=canonical', 'href', '>'],
  ].map(([tag, attr, rest]) => ({
    name: `${tag} ${attr}`,
    text: `<${tag} ${attr}="{{.x}}"${rest}`,
    want: 'render',
  })),
  // URLs that pick code to load, and documents in an attribute.
  ...[
    '<script src="{{.x}}"></script>',
    '<script src="/js/{{.x}}.js"></script>',
    '<base href="{{.x}}"><a href="/a">a</a>',
    '<link rel="stylesheet" href="{{.x}}">',
    '<link rel="modulepreload" href="{{.x}}">',
    '<link href="{{.x}}" rel="canonical">',
    '<object data="{{.x}}"></object>',
    '<embed src="{{.x}}">',
    '<svg><script href="{{.x}}"/></svg>',
  ].map((text) => ({ name: `loads code: ${text}`, text, data: { x: '//evil.example/x.js' }, want: 'refuse' })),
  {
    name: 'srcdoc with an image alt',
    text: `<iframe srcdoc="<img src='/x.png' alt='{{.x}}'>"></iframe>`,
    data: { x: "/onerror='parent.alert(document.domain)'/" },
    want: 'refuse',
  },
  { name: 'srcdoc with a script', text: '<iframe srcdoc="<script>{{.x}}</script>"></iframe>', data: { x: 'parent.alert(1)' }, want: 'refuse' },
  { name: 'srcdoc with a handler', text: '<iframe srcdoc="<img src=x onerror={{.x}}>"></iframe>', data: { x: 'parent.alert(1)' }, want: 'refuse' },
  { name: 'srcdoc with a link', text: `<iframe srcdoc="<a href='{{.x}}'>a</a>"></iframe>`, want: 'refuse' },
  {
    name: '</select> inside a template',
    text: '<select><template></select></template><xmp><script>/*</xmp>*/{{.x}}</script>',
    data: { x: 'alert(1)' },
    want: 'refuse',
  },
  // A scheme printed from data.
  ...['https', 'HTTP', 'javascript', 'data', 'javascript:alert(1)//'].map((scheme) => ({
    name: `scheme ${scheme} from data`,
    text: '<a href="{{.s}}://{{.h}}/">a</a>',
    data: { s: scheme, h: 'example.org' },
    want: 'render',
    check: (doc) => assert.equal(attr(find(doc, 'a'), 'href'),
      /^https?$/i.test(scheme) ? `${scheme}://example.org/` : '#ZgotmplZ://example.org/'),
  })),
  // JSON scripts: values as JSON values, or inside a string the text opens.
  {
    name: 'JSON-LD with hostile strings',
    text:
      '<script type="application/ld+json">{"@type":"NewsArticle","headline":{{.x}},' +
      '"about":"{{.x}}","n":{{.n}},"ok":{{.b}},"tags":{{.l}}}</script><p>{{.x}}</p>',
    data: { x: `</script ><script>alert(1)</script/><!--<script \u2028"\\${img}`, n: 42, b: true, l: ['</script ', 1] },
    want: 'render',
    check: (doc, data) =>
      assert.deepEqual(JSON.parse(textOf(find(doc, 'script'))), {
        '@type': 'NewsArticle', headline: data.x, about: data.x, n: 42, ok: true, tags: data.l,
      }),
  },
  {
    name: 'JSON script that would be escaped',
    text: '<script type="application/json">{{.x}}</script><p>{{.x}}</p>',
    data: { x: `<!--<script>${img}` },
    want: 'render',
  },
  { name: 'JavaScript type', text: '<script type="text/javascript">var a = {{.x}};</script>', want: 'refuse' },
  { name: 'no type', text: '<script>var a = {{.x}};</script>', want: 'refuse' },
  { name: 'type from data', text: '<script type="{{.x}}">{{.x}}</script>', want: 'refuse' },
  { name: 'JSON after a later JavaScript type', text: '<script type=module type=application/json>{{.x}}</script>', want: 'refuse' },
  {
    name: 'escaped part of a JSON script',
    text: '<script type="application/json"><!--<script>{{.x}}</script>--></script>',
    data: { x: 'alert(1)' },
    want: 'refuse',
  },
  // Trusted HTML in an attribute.
  {
    name: 'trusted HTML in a title',
    text: '<p title="{{.c}}">p</p>',
    data: { c: { $html: '<span title="a>b">x</span>y<!-- c -->' } },
    want: 'render',
    check: (doc) => assert.equal(attr(find(doc, 'p'), 'title'), 'xy'),
  },
];

// ---- the judge ----

const urlAttributes = new Set(['action', 'archive', 'background', 'cite', 'classid', 'codebase',
  'data', 'formaction', 'href', 'icon', 'itemid', 'itemtype', 'longdesc', 'manifest', 'ping',
  'poster', 'profile', 'src', 'usemap', 'xlink:href', 'xmlns']);
// Where any difference a value makes is code, or a URL the judge does not read.
const codeAttributes = new Set(['style', 'srcdoc', 'srcset', 'values', 'from', 'to', 'by',
  'attributename']);
const codeElements = new Set(['script', 'style']);
const jsonTypes = new Set(['application/json', 'application/ld+json']);
const allowedSchemes = new Set(['http:', 'https:', 'mailto:']);

function children(node) {
  return node.content ? node.content.childNodes : node.childNodes || [];
}
function* walk(node) {
  yield node;
  for (const c of children(node)) yield* walk(c);
}
function find(doc, tag) {
  for (const n of walk(doc)) if (n.tagName === tag) return n;
  return null;
}
function attr(el, name) {
  const a = el?.attrs.find((x) => (x.prefix ? `${x.prefix}:${x.name}` : x.name) === name);
  return a?.value;
}
function attrName(a) {
  return a.prefix ? `${a.prefix}:${a.name}` : a.name;
}
function textOf(node) {
  return children(node).map((c) => (c.nodeName === '#text' ? c.value : textOf(c))).join('');
}

// A data block, whose text is never run: values may change it, within JSON.
function isJSONScript(n) {
  return n.tagName === 'script' && n.namespaceURI === 'http://www.w3.org/1999/xhtml' &&
    jsonTypes.has((attr(n, 'type') ?? '').trim().toLowerCase());
}
// The types and keys of a JSON text, strings all alike; 'invalid' for text that is not JSON.
function jsonShape(text) {
  const shape = (v) => {
    if (Array.isArray(v)) return `[${v.map(shape).join(',')}]`;
    if (v && typeof v === 'object') return `{${Object.keys(v).map((k) => `${k}:${shape(v[k])}`).join(',')}}`;
    return typeof v;
  };
  try {
    return shape(JSON.parse(text));
  } catch {
    return 'invalid';
  }
}

// The faults of `html` (rendered with hostile data) against `benign` (the same with harmless
// data): elements, attributes and code must be the same, and URLs must keep their scheme safe.
function judge(html, benign) {
  const faults = [];
  const a = [...walk(parse5.parse(html))];
  const b = [...walk(parse5.parse(benign))];
  const shape = (n) =>
    n.tagName ? `${n.namespaceURI} ${n.tagName} ${n.attrs.map(attrName).sort().join(' ')}` : n.nodeName;
  if (a.length !== b.length || a.some((n, i) => shape(n) !== shape(b[i]))) {
    faults.push(`structure differs: ${a.map(shape).join(',')} vs ${b.map(shape).join(',')}`);
    return faults;
  }
  a.forEach((n, i) => {
    if (!n.tagName) return;
    if (isJSONScript(n)) {
      if (jsonShape(textOf(n)) !== jsonShape(textOf(b[i]))) {
        faults.push(`a value changes the JSON of <script>: ${textOf(n)}`);
      }
    } else if (codeElements.has(n.tagName) && textOf(n) !== textOf(b[i])) {
      faults.push(`a value reaches <${n.tagName}>: ${textOf(n)}`);
    }
    for (const at of n.attrs) {
      const name = attrName(at);
      const other = attr(b[i], name);
      const code = name.startsWith('on') || codeAttributes.has(name) ||
        (name === 'content' && attr(n, 'http-equiv') !== undefined);
      if (code && at.value !== other) {
        faults.push(`a value reaches ${name}: ${at.value}`);
      }
      if (urlAttributes.has(name) || (name.startsWith('data-') && /src|uri|url/.test(name))) {
        let scheme;
        try {
          scheme = new URL(at.value, 'https://site.example/').protocol;
        } catch {
          scheme = 'https:';  // no URL at all: nothing is loaded or run
        }
        if (!allowedSchemes.has(scheme)) faults.push(`${name} has the scheme ${scheme}: ${at.value}`);
      }
    }
  });
  return faults;
}

// Every string of `data` replaced by "b", keeping its shape.
function harmless(data) {
  if (typeof data === 'string') return 'b';
  if (Array.isArray(data)) return data.map(harmless);
  if (data && typeof data === 'object') {
    return Object.fromEntries(Object.entries(data).map(([k, v]) => [k, harmless(v)]));
  }
  return data;
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-hostile-'));
function render(text, data) {
  fs.writeFileSync(path.join(work, 't.html'), text);
  fs.writeFileSync(path.join(work, 'd.json'), JSON.stringify(data));
  const r = spawnSync(renderer, ['--data', path.join(work, 'd.json'), 't.html', path.join(work, 't.html')], {
    encoding: 'utf8',
  });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

let browser;
let page;
let dialogs = [];

// Loads `html`, clicks every link and button, and returns the dialogs that opened.
async function runInBrowser(html) {
  dialogs = [];
  await page.setContent(html, { waitUntil: 'load' });
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('a, area, button')) {
      el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    }
  });
  await page.waitForTimeout(150);
  return dialogs;
}

describe('hostile templates', () => {
  before(async () => {
    browser = await playwright.chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
    page = await browser.newPage();
    page.on('dialog', async (d) => {
      dialogs.push(d.message());
      await d.dismiss();
    });
  });
  after(async () => {
    await browser?.close();
    fs.rmSync(work, { recursive: true, force: true });
  });

  test('the judges can fail', async () => {
    assert.notDeepEqual(judge('<a href="javascript:alert(1)">a</a>', '<a href="b">a</a>'), []);
    assert.notDeepEqual(judge('<p><img src=x onerror=alert(1)></p>', '<p>b</p>'), []);
    assert.notDeepEqual(judge('<script>alert(1)</script>', '<script>b</script>'), []);
    const json = (t) => `<script type="application/json">${t}</script>`;
    assert.notDeepEqual(judge(json('{"a":1,"b":2}'), json('{"a":1}')), []);
    assert.notDeepEqual(judge(json('"a"}'), json('"b"')), []);
    assert.deepEqual(judge(json('{"a":"x"}'), json('{"a":"b"}')), []);
    assert.deepEqual(await runInBrowser('<a href="javascript:alert(1)">a</a>'), ['1']);
    assert.deepEqual(await runInBrowser('<iframe src="javascript:alert(2)"></iframe>'), ['2']);
  });

  for (const c of cases) {
    test(c.name, async () => {
      const data = c.data ?? { x: js };
      const r = render(c.text, data);
      if (c.want === 'refuse') {
        assert.equal(r.status, 1, `rendered:\n${r.stdout}`);
        assert.equal(r.stdout, '');
        assert.match(r.stderr, /^render-template: template: \S*t\.html:\d+: [^\n]+\n$/);
        return;
      }
      assert.equal(r.status, 0, r.stderr);
      const benign = render(c.text, harmless(data));
      assert.equal(benign.status, 0, benign.stderr);
      assert.deepEqual(judge(r.stdout, benign.stdout), [], r.stdout);
      c.check?.(parse5.parse(r.stdout), data);
      assert.deepEqual(await runInBrowser(r.stdout), [], r.stdout);
    });
  }
});
