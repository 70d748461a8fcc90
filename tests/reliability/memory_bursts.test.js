'use strict';
// Bursts that would need more memory than the site has, inside the memory limit of
// deploy/davnopis.service: many readers of a very large day (who share one making of it),
// directly and from one address through deploy/nginx.conf; many readers of different articles
// whose bodies grow fivefold on the page; and clients that send a huge header and never finish
// it. Each time the site lives (no OOM kill), every reply is the page or a 503 with Retry-After,
// and an ordinary page is answered within 2 s during and after the burst. Runs the release
// build, as deployed. Run as `node memory_bursts.test.js`: exit 77 is Skipped.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const tls = require('node:tls');
const { execFileSync, spawnSync } = require('node:child_process');
const site = require('./site');
const cgroup = require('./cgroup');

const day = '2022-03-05';

// MemoryMax= and MemoryHigh= of the unit, in bytes.
function unitMemory(key) {
  const unit = fs.readFileSync(path.join(site.sourceDir(), 'deploy', 'davnopis.service'), 'utf8');
  const m = unit.match(new RegExp(`^${key}=(\\d+)([KMGT]?)$`, 'm'));
  return m ? Number(m[1]) * 1024 ** ' KMGT'.indexOf(m[2] || ' ') : null;
}

const bin = process.env.DAVNOPIS_RELEASE_WEB_BIN;
if (!site.haveDatabase()) cgroup.skip('DAVNOPIS_TEST_PSQL is not set');
if (!bin || !fs.existsSync(bin)) cgroup.skip(`no release build of the site at ${bin}`);
const limit = unitMemory('MemoryMax');
if (!limit) throw new Error('deploy/davnopis.service sets no MemoryMax=');
const group = cgroup.create({ memoryMax: limit, memoryHigh: unitMemory('MemoryHigh') });
if (!group.ok) cgroup.skip(group.reason);
process.on('exit', () => group.remove());

const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;

// The site itself, and a way to reach it through nginx instead.
const direct = { host: site.host, connect: () => net.connect(site.port, site.host), ready: 'connect' };

// One GET on a new connection (`via` the site or nginx), reading the body without keeping it:
// {status, retryAfter, bytes, tail} once the whole response is in, {closed} when the server
// closed without one, {abandoned} after giveUpMs.
function fetchCounting(target, giveUpMs, via = direct) {
  return new Promise((resolve) => {
    const s = via.connect();
    let head = Buffer.alloc(0);
    let res = null;
    let bytes = 0;
    let tail = '';
    let done = false;
    const finish = (how) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      s.destroy();
      resolve(how);
    };
    const timer = setTimeout(() => finish({ abandoned: true }), giveUpMs);
    s.on(via.ready, () => s.write(`GET ${target} HTTP/1.1\r\nHost: ${via.host}\r\nConnection: close\r\n\r\n`));
    s.on('data', (d) => {
      if (!res) {
        head = Buffer.concat([head, d]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        const text = head.subarray(0, end).toString('latin1');
        res = {
          status: Number(text.slice(9, 12)),
          length: Number((/\r\ncontent-length: *(\d+)/i.exec(text) || [])[1]),
          retryAfter: (/\r\nretry-after: *(\S+)/i.exec(text) || [])[1],
        };
        d = head.subarray(end + 4);
      }
      bytes += d.length;
      tail = (tail + d.toString('latin1')).slice(-64);
      if (bytes >= res.length) finish({ status: res.status, retryAfter: res.retryAfter, bytes, tail });
    });
    s.on('error', () => finish({ closed: true }));
    s.on('close', () => finish({ closed: true }));
  });
}

// Asks for an ordinary page every 250 ms until stop(); resolves the answers.
function probeOrdinaryPage(target) {
  const answers = [];
  let stopped = false;
  const loop = (async () => {
    while (!stopped) {
      const started = Date.now();
      try {
        const r = await site.get(target, { timeoutMs: 10000 });
        answers.push({ status: r.status, ms: Date.now() - started });
      } catch (e) {
        answers.push({ error: e.message, ms: Date.now() - started });
      }
      await site.sleep(250);
    }
  })();
  return { stop: async () => { stopped = true; await loop; return answers; } };
}

// What every burst must show: the site alive, no OOM kill, every reply the page or a 503 with
// Retry-After, and the ordinary page answered within `probeMs` (2 s unless said).
function checkBurst(t, web, name, replies, probe, { pageBytes, minPages, probeMs = 2000 }) {
  const pages = replies.filter((r) => r.status === 200);
  const refused = replies.filter((r) => r.status === 503);
  const other = replies.filter((r) => r.status !== 200 && r.status !== 503);
  const slowest = Math.max(...probe.map((p) => p.ms));
  t.diagnostic(`${name}: ${pages.length} pages, ${refused.length} refused with 503, ` +
    `${other.length} other; ordinary page slowest ${slowest} ms over ${probe.length} tries ` +
    `(${probe.map((p) => p.ms).join(' ')} ms); ` +
    `cgroup peak ${group.memoryPeak() === null ? 'n/a' : mib(group.memoryPeak())} of ${mib(limit)}`);
  assert.ok(web.alive(), `the site ended: ${JSON.stringify(web.exited())} ${web.stderr().slice(-2000)}`);
  assert.equal(group.oomKills(), 0, 'OOM kills in the group');
  assert.deepEqual(other.slice(0, 5), [], 'replies other than 200 and 503');
  for (const r of refused) assert.ok(/^\d+$/.test(r.retryAfter || ''), '503 without Retry-After');
  for (const p of pages) {
    assert.ok(p.bytes >= pageBytes && p.tail.trimEnd().endsWith('</html>'), `a torn page of ${p.bytes} bytes`);
  }
  assert.ok(pages.length >= minPages, `only ${pages.length} of ${replies.length} got the page`);
  for (const p of probe) {
    assert.equal(p.status, 200, `the ordinary page: ${JSON.stringify(p)}`);
    assert.ok(p.ms <= probeMs, `the ordinary page took ${p.ms} ms`);
  }
}

// A port nothing listens on now.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// nginx from deploy/nginx.conf, moved into a scratch folder on free ports as the deploy test
// moves it (tests/deploy/common.sh), in front of the site on 8080: {via, stop}, or null when
// nginx is not installed.
async function startNginx() {
  if (spawnSync('nginx', ['-v']).error) return null;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-nginx-'));
  fs.chmodSync(dir, 0o755);  // for nginx's workers
  const [http, https] = [await freePort(), await freePort()];
  const root = site.sourceDir();
  execFileSync('bash', ['-c', 'source "$0" && nginx_conf "$1" "$2" "$3" "$4"',
    path.join(root, 'tests', 'deploy', 'common.sh'), path.join(root, 'deploy', 'nginx.conf'), dir,
    String(http), String(https)]);
  const args = ['-q', '-e', path.join(dir, 'error.log'), '-c', path.join(dir, 'nginx.conf')];
  execFileSync('nginx', args);
  const host = 'news.example.org';
  return {
    via: {
      host,
      connect: () => tls.connect({ host: '127.0.0.1', port: https, servername: host, rejectUnauthorized: false }),
      ready: 'secureConnect',
    },
    stop: () => {
      spawnSync('nginx', [...args, '-s', 'stop']);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One reader of each of `targets` at once, with the ordinary page probed during and after.
async function burst(targets, ordinary, via = direct) {
  const during = probeOrdinaryPage(ordinary);
  const replies = await Promise.all(targets.map((target) => fetchCounting(target, 60000, via)));
  await site.sleep(500);
  const probe = await during.stop();
  const after = probeOrdinaryPage(ordinary);
  await site.sleep(1500);
  return { replies, probe: probe.concat(await after.stop()) };
}

test('bursts of big-day readers, direct and through nginx, and of readers of bodies that grow fivefold', async (t) => {
  // 50,000 articles of about 5 KB: a day page of 12 MB, whose listing holds no body. And 200
  // articles of 4 MiB of line feeds each: "<br>" and the line feed for each, a page of 21 MB.
  await site.psql(`begin; truncate articles;
    insert into articles (id, title, content, slug, original_url, source_id, created_at)
    select i, 'Vijest broj ' || i || ' o gradskom vijecu i novom budzetu za narednu godinu',
           repeat('Sastanak je odrzan u cetvrtak, a rasprava je trajala do kasno u noc. ', 72) || i,
           'vijest-broj-' || i, 'https://example.ba/vijest/' || i, 1 + i % 5,
           timestamptz '${day} 00:00:00+00' + i * interval '1 second'
      from generate_series(1, 50000) as i;
    insert into articles (id, title, content, slug, original_url, source_id, created_at)
    select 60000 + i, 'Prazni redovi ' || i, repeat(E'\\n', 4194304), 'prazni-redovi',
           'https://example.ba/6000' || i, 1, timestamptz '2022-03-04 12:00:00+00'
      from generate_series(0, 199) as i;
    commit; analyze articles;`);
  t.after(() => site.psql('truncate articles'));
  const web = await site.startSite({ bin, cgroup: group });
  t.after(() => web.stop());
  const ordinary = '/17/vijest-broj-17';
  assert.equal((await site.get(ordinary)).status, 200);

  // 200 readers of one page are served by one making of it: one statement, one 12 MB page.
  const bigDay = await burst(Array(200).fill(`/dan/${day}`), ordinary);
  const bigDayPeak = group.memoryPeak();
  // 200 different pages of 21 MB: together six times the budget.
  const lines = await burst(Array.from({ length: 200 }, (_, i) => `/${60000 + i}/prazni-redovi`),
    ordinary);
  // 100 readers of the day from one address, inside nginx's limits for one address.
  const nginx = await startNginx();
  if (nginx) t.after(() => nginx.stop());
  const throughNginx = nginx ? await burst(Array(100).fill(`/dan/${day}`), ordinary, nginx.via) : null;
  // The bursts all run before any is judged, so that a failure shows them all.
  if (throughNginx) {
    checkBurst(t, web, '100 readers of the 50,000-article day through nginx', throughNginx.replies,
      throughNginx.probe, { pageBytes: 10e6, minPages: 50 });
  } else {
    t.diagnostic('nginx is not installed: no burst through it');
  }
  // Each of those pages is a few hundred milliseconds of a core's work: on a small machine the
  // cores give out before the memory does, and many readers get the 503 instead.
  checkBurst(t, web, '200 readers of different 4 MiB bodies of line feeds', lines.replies,
    lines.probe, { pageBytes: 20e6, minPages: 20 });
  checkBurst(t, web, '200 readers of the 50,000-article day', bigDay.replies, bigDay.probe,
    { pageBytes: 10e6, minPages: 100 });
  if (bigDayPeak !== null) {
    assert.ok(bigDayPeak < limit / 4, `200 readers of one page took ${mib(bigDayPeak)}`);
  }
});

// Opens a connection and sends `bytes` of a header that never ends. Resolves how it ended:
// {status, retryAfter} for a reply, {closed} when the site closed without one, {held} when the
// site still held it after holdMs.
function endlessHeader(filler, holdMs) {
  return new Promise((resolve) => {
    const s = net.connect(site.port, site.host);
    let got = '';
    let done = false;
    const finish = (how) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      s.destroy();
      resolve(how);
    };
    const timer = setTimeout(() => finish({ held: true }), holdMs);
    s.on('connect', () => {
      s.write(`GET / HTTP/1.1\r\nHost: ${site.host}\r\nX-Filler: `);
      s.write(filler);
    });
    s.on('data', (d) => { got += d.toString('latin1'); });
    s.on('error', () => {});
    s.on('close', () => {
      const m = /^HTTP\/1\.1 (\d{3})/.exec(got);
      if (!m) return finish({ closed: true });
      finish({ status: Number(m[1]), retryAfter: (/\r\nretry-after: *(\S+)/i.exec(got) || [])[1] });
    });
  });
}

test('1,100 clients that each send 1 MiB of a header and never finish it', async (t) => {
  await site.loadArticles(site.twoArticles);
  t.after(() => site.psql('truncate articles'));
  const web = await site.startSite({ bin, cgroup: group, nofile: 8192 });
  t.after(() => web.stop());
  const ordinary = `/${site.twoArticles[0].id}/${site.twoArticles[0].slug}`;
  assert.equal((await site.get(ordinary)).status, 200);

  const filler = Buffer.alloc(1 << 20, 'a');
  const during = probeOrdinaryPage(ordinary);
  const ends = [];
  for (let i = 0; i < 1100; i += 100) {
    ends.push(...Array.from({ length: 100 }, () => endlessHeader(filler, 8000)));
    await site.sleep(50);
  }
  const outcomes = await Promise.all(ends);
  const probe = await during.stop();
  const after = probeOrdinaryPage(ordinary);
  await site.sleep(1500);
  probe.push(...await after.stop());

  const replies = outcomes.filter((o) => o.status);
  t.diagnostic(`${replies.length} refused with a reply, ${outcomes.filter((o) => o.closed).length} ` +
    `closed without one, ${outcomes.filter((o) => o.held).length} still held after 8 s; ` +
    `cgroup peak ${group.memoryPeak() === null ? 'n/a' : mib(group.memoryPeak())}`);
  assert.ok(web.alive(), `the site ended: ${JSON.stringify(web.exited())} ${web.stderr().slice(-2000)}`);
  assert.equal(group.oomKills(), 0, 'OOM kills in the group');
  for (const r of replies) {
    assert.ok(r.status === 431 || (r.status === 503 && /^\d+$/.test(r.retryAfter || '')),
      `a header refused with ${JSON.stringify(r)}`);
  }
  // Beyond what the budget lets headers hold, the site refuses at once rather than keeping them.
  assert.ok(replies.length > 0, 'no header was refused');
  for (const p of probe) {
    assert.equal(p.status, 200, `the ordinary page: ${JSON.stringify(p)}`);
    assert.ok(p.ms <= 2000, `the ordinary page took ${p.ms} ms`);
  }
});
