'use strict';
// Peak memory of the site against the number of readers (1, 16, 64 and 200 at once), the site in
// a memory group of the unit's MemoryMax= (as deployed) or, where no group can be made, without
// one. Two crowds: readers of one very large day, who share the one page made while they wait
// (flat from the first reader), and readers of as many different articles of 4 MiB of line
// feeds (21 MB pages), whose peak grows with the readers until the budget is reached and then
// stays flat, the readers past it waiting or getting 503.
// Run by bench/memory.sh, which provides the database; prints a table and RESULT lines.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const site = require('../tests/reliability/site');
const cgroup = require('../tests/reliability/cgroup');

const bin = process.argv[2];
const articles = Number(process.argv[3] || 50000);
const day = '2022-03-05';
const mib = (bytes) => (bytes / 1048576).toFixed(0);

function unitMemory(key) {
  const unit = fs.readFileSync(path.join(__dirname, '..', 'deploy', 'davnopis.service'), 'utf8');
  const m = unit.match(new RegExp(`^${key}=(\\d+)([KMGT]?)$`, 'm'));
  return m ? Number(m[1]) * 1024 ** ' KMGT'.indexOf(m[2] || ' ') : null;
}

// One GET, the body counted and dropped: {status, bytes}, or {status: 0} for no whole response.
function fetchCounting(target, giveUpMs) {
  return new Promise((resolve) => {
    const s = net.connect(site.port, site.host);
    let head = Buffer.alloc(0);
    let res = null;
    let bytes = 0;
    const finish = (r) => { clearTimeout(timer); s.destroy(); resolve(r); };
    const timer = setTimeout(() => finish({ status: 0 }), giveUpMs);
    s.on('connect', () => s.write(`GET ${target} HTTP/1.1\r\nHost: ${site.host}\r\nConnection: close\r\n\r\n`));
    s.on('data', (d) => {
      if (!res) {
        head = Buffer.concat([head, d]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        const text = head.subarray(0, end).toString('latin1');
        res = { status: Number(text.slice(9, 12)), length: Number((/content-length: *(\d+)/i.exec(text) || [])[1]) };
        d = head.subarray(end + 4);
      }
      bytes += d.length;
      if (bytes >= res.length) finish({ status: res.status, bytes });
    });
    s.on('error', () => finish({ status: 0 }));
    s.on('close', () => finish({ status: 0 }));
  });
}

// The process's peak resident set, or NaN once it has ended.
function peakRssKiB(pid) {
  let status = '';
  try { status = fs.readFileSync(`/proc/${pid}/status`, 'utf8'); } catch { /* ended */ }
  const line = status.split('\n').find((l) => l.startsWith('VmHWM:'));
  return line ? Number(line.split(/\s+/)[1]) : NaN;
}

async function main() {
  await site.psql(`begin; truncate articles;
    insert into articles (id, title, content, slug, original_url, source_id, created_at)
    select i, 'Vijest broj ' || i || ' o gradskom vijecu i novom budzetu za narednu godinu',
           repeat('Sastanak je odrzan u cetvrtak, a rasprava je trajala do kasno u noc. ', 72) || i,
           'vijest-broj-' || i, 'https://example.ba/vijest/' || i, 1 + i % 5,
           timestamptz '${day} 00:00:00+00' + (i % 86000) * interval '1 second'
      from generate_series(1, ${articles}) as i;
    insert into articles (id, title, content, slug, original_url, source_id, created_at)
    select 900000 + i, 'Prazni redovi ' || i, repeat(E'\\n', 4194304), 'prazni-redovi',
           'https://example.ba/9' || i, 1, timestamptz '2022-03-04 12:00:00+00'
      from generate_series(0, 199) as i;
    commit; analyze articles;`);
  const crowds = [
    { name: 'day', target: () => `/dan/${day}` },
    { name: 'articles', target: (i) => `/${900000 + i}/prazni-redovi` },
  ];
  const limit = unitMemory('MemoryMax');
  const rows = [];
  for (const crowd of crowds) for (const readers of [1, 16, 64, 200]) {
    const group = cgroup.create({ memoryMax: limit, memoryHigh: unitMemory('MemoryHigh') });
    const web = await site.startSite({ bin, cgroup: group.ok ? group : null });
    try {
      const started = Date.now();
      const replies = await Promise.all(Array.from({ length: readers }, (_, i) => fetchCounting(crowd.target(i), 60000)));
      const seconds = (Date.now() - started) / 1000;
      rows.push({
        crowd: crowd.name,
        readers,
        pages: replies.filter((r) => r.status === 200).length,
        refused: replies.filter((r) => r.status === 503).length,
        other: replies.filter((r) => r.status !== 200 && r.status !== 503).length,
        pageMiB: mib(Math.max(0, ...replies.map((r) => r.bytes || 0))),
        peakRssMiB: mib(peakRssKiB(web.pid) * 1024),
        groupPeakMiB: group.ok && group.memoryPeak() !== null ? mib(group.memoryPeak()) : 'n/a',
        oomKills: group.ok ? group.oomKills() : 'n/a',
        alive: web.alive() ? 'yes' : `no: ${JSON.stringify(web.exited())} ${web.stderr().slice(-300)}`,
        seconds: seconds.toFixed(1),
      });
    } finally {
      await web.stop();
      if (group.ok) group.remove();
    }
  }
  console.log(`site: ${bin}; ${articles} articles on ${day} (crowd "day"), 200 of 4 MiB ` +
    `(crowd "articles"); group: MemoryMax=${mib(limit)} MiB` +
    `${unitMemory('MemoryHigh') ? `, MemoryHigh=${mib(unitMemory('MemoryHigh'))} MiB` : ''}`);
  console.table(rows);
  for (const r of rows) {
    console.log(`RESULT memory_${r.crowd}_c${r.readers}_peak_rss_mib ${r.peakRssMiB}`);
    console.log(`RESULT memory_${r.crowd}_c${r.readers}_pages ${r.pages}`);
    console.log(`RESULT memory_${r.crowd}_c${r.readers}_refused ${r.refused}`);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
