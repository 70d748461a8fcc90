'use strict';
// The site lives inside the memory limit of deploy/davnopis.service on a day of 50,000
// articles (a page of about 15 MB), for one client after another and for a few at once, and the
// memory of those pages comes back once they are sent. Runs the release build, as deployed: a
// sanitizer's allocator says nothing about ours. Run as `node memory.test.js`: exit 77 is Skipped.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const site = require('./site');
const cgroup = require('./cgroup');

const day = '2022-03-05';
const articleCount = 50000;

// MemoryMax= of the unit, in bytes.
function unitMemoryMax() {
  const unit = fs.readFileSync(path.join(site.sourceDir(), 'deploy', 'davnopis.service'), 'utf8');
  const m = unit.match(/^MemoryMax=(\d+)([KMGT]?)$/m);
  if (!m) throw new Error('deploy/davnopis.service sets no MemoryMax=');
  return Number(m[1]) * 1024 ** ' KMGT'.indexOf(m[2] || ' ');
}

const bin = process.env.DAVNOPIS_RELEASE_WEB_BIN;
if (!site.haveDatabase()) cgroup.skip('DAVNOPIS_TEST_PSQL is not set');
if (!bin || !fs.existsSync(bin)) cgroup.skip(`no release build of the site at ${bin}`);
const limit = unitMemoryMax();
const group = cgroup.create({ memoryMax: limit });
if (!group.ok) cgroup.skip(group.reason);
process.on('exit', () => group.remove());

const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;

async function loadDay() {
  await site.psql(`begin; truncate articles;
    insert into articles (id, title, content, slug, original_url, source_id, created_at)
    select i, 'Vijest broj ' || i || ' o gradskom vijecu i novom budzetu za narednu godinu',
           repeat('Sastanak je odrzan u cetvrtak, a rasprava je trajala do kasno u noc. ', 4) || i,
           'vijest-broj-' || i, 'https://example.ba/vijest/' || i, 1 + i % 5,
           timestamptz '${day} 00:00:00+00' + i * interval '1 second'
      from generate_series(1, ${articleCount}) as i;
    commit; analyze articles;`);
}

async function bigPage() {
  const r = await site.get(`/dan/${day}`, { timeoutMs: 60000 });
  assert.equal(r.status, 200, r.body.slice(0, 200));
  assert.ok(r.body.length > 10e6, `a page of ${r.body.length} bytes`);
  assert.ok(r.body.includes('Vijest broj 50000 ') && r.body.trimEnd().endsWith('</html>'));
  return r.body.length;
}

// Waits for the allocator's idle trimming, then the resident set in KiB.
async function idleRss(pid) {
  await site.sleep(1500);
  return site.rssKiB(pid);
}

test(`the 50,000-article day fits in MemoryMax=${mib(limit)}`, async (t) => {
  await loadDay();
  t.after(() => site.psql('truncate articles'));
  const web = await site.startSite({ bin, cgroup: group });
  t.after(() => web.stop());
  const startRss = await idleRss(web.pid);

  let size = 0;
  for (let i = 0; i < 24; i++) size = await bigPage();
  const afterSequential = await idleRss(web.pid);

  const clients = 4;
  await Promise.all(Array.from({ length: clients }, async () => {
    for (let i = 0; i < 3; i++) await bigPage();
  }));
  const afterConcurrent = await idleRss(web.pid);

  // Clients that ask for the page and never read it, then go away: what their connections held
  // comes back too.
  const abandoned = await Promise.all(Array.from({ length: clients }, () => new Promise((resolve, reject) => {
    const s = net.connect(site.port, site.host, () => {
      s.pause();
      s.write(`GET /dan/${day} HTTP/1.1\r\nHost: ${site.host}\r\n\r\n`);
      resolve(s);
    });
    s.once('error', reject);
  })));
  await site.sleep(3000);
  for (const s of abandoned) s.destroy();
  const afterAbandoned = await idleRss(web.pid);

  t.diagnostic(`page ${mib(size)}; idle RSS: at start ${mib(startRss * 1024)}, after 24 pages ` +
    `${mib(afterSequential * 1024)}, after ${clients} clients × 3 ${mib(afterConcurrent * 1024)}, ` +
    `after ${clients} abandoned ${mib(afterAbandoned * 1024)}; ` +
    `cgroup peak ${group.memoryPeak() === null ? 'n/a' : mib(group.memoryPeak())}`);
  assert.ok(web.alive(), `the site ended: ${JSON.stringify(web.exited())} ${web.stderr()}`);
  assert.equal(group.oomKills(), 0);
  assert.equal((await site.get(site.notFoundPath)).status, 404);
  // What a page took is given back: the idle site is not left holding the pages' peak.
  for (const rss of [afterSequential, afterConcurrent, afterAbandoned]) {
    assert.ok(rss * 1024 < Math.max(128 << 20, 4 * startRss * 1024),
      `idle RSS ${mib(rss * 1024)} after the pages`);
  }
});
