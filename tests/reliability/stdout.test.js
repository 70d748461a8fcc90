'use strict';
// A consumer of standard output that goes away, or stops reading, must cost the site lines of
// output at most: every view of the newest article writes an "Err 4:" line there.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const site = require('./site');

const articles = [1, 2, 3].map((id) => ({
  id, title: `Naslov ${id}`, content: `Tekst clanka broj ${id}.`, slug: `naslov-${id}`,
  original_url: `https://example.ba/${id}`, source_id: 1,
}));
const newest = '/3/naslov-3';  // no newer article: each view writes "Err 4:"

// Sends `count` GETs of `target` over `parallel` kept-alive connections; resolves the statuses.
// Each connection asks by a link of its own (the id with leading zeros), so that every view runs
// the page's handler rather than sharing another reader's.
async function hammer(target, count, parallel) {
  const statuses = [];
  const worker = async (n, w) => {
    const c = await site.KeepAlive.open();
    const link = target.replace(/^\//, `/${'0'.repeat(w)}`);
    try {
      for (let i = 0; i < n; i++) {
        const late = site.sleep(10000).then(() => { throw new Error(`GET ${link}: no answer in 10 s`); });
        statuses.push((await Promise.race([c.request(link), late])).status);
      }
    } finally { c.close(); }
  };
  await Promise.all(Array.from({ length: parallel }, (_, i) =>
    worker(Math.floor(count / parallel) + (i < count % parallel ? 1 : 0), i)));
  return statuses;
}

const needsDb = { skip: !site.haveDatabase() && 'DAVNOPIS_TEST_PSQL is not set' };

test('the site outlives the reader of its standard output', needsDb, async (t) => {
  await site.loadArticles(articles);
  t.after(() => site.psql('truncate articles'));
  const web = await site.startSite();
  t.after(() => web.stop());
  const closed = new Promise((resolve) => web.child.stdout.once('close', resolve));
  web.child.stdout.destroy();  // the reader goes away
  await closed;

  const statuses = await hammer(newest, 50, 2);
  assert.deepEqual(new Set(statuses), new Set([200]));
  assert.ok(web.alive(), `the site ended: ${JSON.stringify(web.exited())}`);
  assert.equal((await site.get('/1/naslov-1')).status, 200);
  assert.equal((await site.get(site.notFoundPath)).status, 404);
});

test('a reader that stops reading standard output does not stop the site', needsDb, async (t) => {
  await site.loadArticles(articles);
  t.after(() => site.psql('truncate articles'));
  // A pipe that is held open but never read: it fills after a few thousand lines.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-stdout-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fifo = path.join(dir, 'out');
  execFileSync('mkfifo', [fifo]);
  const held = fs.openSync(fifo, 'r+');
  t.after(() => fs.closeSync(held));
  const web = await site.startSite({ stdout: held });
  t.after(() => web.stop());

  const statuses = await hammer(newest, 7000, 8);
  assert.equal(statuses.filter((s) => s !== 200).length, 0);
  // Every I/O thread is still free: pages and 404s come at once.
  for (const target of [site.notFoundPath, '/', '/1/naslov-1', newest]) {
    const r = await site.get(target, { timeoutMs: 3000 });
    assert.equal(r.status, target === site.notFoundPath ? 404 : 200, target);
  }

  // The reader reads again: the queued lines come whole, and one line tells what was lost.
  const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  t.after(() => fs.closeSync(reader));
  let text = '';
  const buf = Buffer.alloc(1 << 16);
  await site.eventually(() => {
    for (;;) {
      let n = 0;
      try { n = fs.readSync(reader, buf); } catch (e) { if (e.code !== 'EAGAIN') throw e; }
      if (n <= 0) break;
      text += buf.subarray(0, n).toString('utf8');
    }
    return /lines? dropped: standard output was not being read\n/.test(text);
  }, 10000, 100);
  const lines = text.split('\n');
  assert.equal(lines.pop(), '', 'the output ends with a whole line');
  const notices = lines.filter((l) => / dropped: standard output was not being read$/.test(l));
  assert.ok(notices.length >= 1, `no notice of the dropped lines in ${text.length} bytes`);
  for (const l of lines) {
    if (!notices.includes(l)) assert.match(l, /^(Template found: {2}\S+|Err 4: sql: no rows in result set)$/);
  }
  const dropped = notices.reduce((sum, l) => sum + Number(l.split(' ')[0]), 0);
  const written = lines.filter((l) => l.startsWith('Err 4:')).length;
  assert.ok(dropped > 0);
  assert.equal(written + dropped, 7000 + 1, 'every line is written or counted');
});
