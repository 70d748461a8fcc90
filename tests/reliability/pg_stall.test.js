'use strict';
// The database stops answering while pages wait on it, behind a TCP proxy that stops
// forwarding: a page whose HTTP connection ends (the client went away, or its write time-out
// passed) gives back its database connection at once.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const site = require('./site');

const workers = 16;

// A proxy on `host`:5432 in front of the test cluster that forwards until stall() is called;
// from then on it accepts and forwards nothing, as a hung middlebox does.
async function stallingProxy(host) {
  let stalled = false;
  const pairs = new Set();
  const server = net.createServer((client) => {
    client.on('error', () => {});
    if (stalled) {
      client.pause();
      pairs.add({ client });
      return;
    }
    const upstream = net.connect(Number(process.env.DAVNOPIS_TEST_PG_PORT || 5432), '127.0.0.1');
    upstream.on('error', () => {});
    const pair = { client, upstream };
    pairs.add(pair);
    const end = () => { client.destroy(); upstream.destroy(); pairs.delete(pair); };
    client.on('close', end);
    upstream.on('close', end);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(5432, host, resolve);
  });
  return {
    stall() {
      stalled = true;
      for (const { client, upstream } of pairs) {
        if (!upstream) continue;
        client.unpipe(upstream);
        upstream.unpipe(client);
        client.pause();
        upstream.pause();
      }
    },
    close() {
      for (const { client, upstream } of pairs) { client.destroy(); if (upstream) upstream.destroy(); }
      server.close();
    },
  };
}

// The site's TCP connections to `hexAddress` (as /proc/net/tcp writes it, e.g. 0200007F:1538)
// and how many of them run a keep-alive timer.
function databaseSockets(pid, hexAddress) {
  const lines = fs.readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1);
  let open = 0;
  let keepAlive = 0;
  for (const line of lines) {
    const f = line.trim().split(/\s+/);
    if (f.length < 6 || f[2] !== hexAddress || f[3] !== '01') continue;
    open++;
    if (f[5].startsWith('02:')) keepAlive++;
  }
  return { open, keepAlive };
}

function canRemountHosts() {
  return spawnSync('unshare', ['-m', '--', 'sh', '-c', 'mount --bind /etc/hosts /etc/hosts'])
    .status === 0;
}

test('a stalled database gives back every connection of a page whose client is gone', {
  skip: (!site.haveDatabase() && 'DAVNOPIS_TEST_PSQL is not set') ||
    (!canRemountHosts() && 'no mount namespace to point "localhost" at the proxy'),
  timeout: 90000,
}, async (t) => {
  await site.loadArticles(site.twoArticles);
  t.after(() => site.psql('truncate articles'));
  // The site's connection values are fixed, so "localhost" is what moves: in a mount namespace
  // of the site's own it names 127.0.0.2, where the proxy listens.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'davnopis-stall-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const hosts = path.join(dir, 'hosts');
  fs.writeFileSync(hosts, '127.0.0.2 localhost\n');
  const proxy = await stallingProxy('127.0.0.2');
  t.after(() => proxy.close());
  const web = await site.startSite({
    wrap: ['unshare', '-m', '--', 'sh', '-c', 'mount --bind "$0" /etc/hosts && exec "$@"', hosts],
  });
  t.after(() => web.stop());

  for (let i = 0; i < 3 * workers; i++) {
    const r = await site.request('/', 5000);
    assert.equal(r.status, 200, `page through the proxy: ${JSON.stringify(r)}`);
  }
  const proxyAddress = '0200007F:1538';  // 127.0.0.2:5432
  await site.eventually(() => databaseSockets(web.pid, proxyAddress).open === 0, 3000);
  const fdsBefore = site.fdCount(web.pid);

  proxy.stall();
  // Clients that give up after a second: the site sees them go. Each asks for a page of its own,
  // as readers of one page would share one making of it.
  const day = (i) => `/dan/2022-03-${String(i + 1).padStart(2, '0')}`;
  const gone = Array.from({ length: workers }, (_, i) => site.request(day(i), 1000));
  // Until every page has reached the database, or the clients are about to give up.
  await site.eventually(() => databaseSockets(web.pid, proxyAddress).keepAlive === workers, 900);
  const stuck = databaseSockets(web.pid, proxyAddress);
  const fdsStuck = site.fdCount(web.pid);
  assert.equal(stuck.open, workers, 'every waiting page holds one database connection');
  assert.equal(stuck.keepAlive, workers, 'every database connection runs a keep-alive timer');
  const goneResults = await Promise.all(gone);
  assert.deepEqual(goneResults.filter((r) => !r.abandoned), [], 'no page while the proxy stalls');
  const fdsAfterGone = await site.eventually(() => site.fdCount(web.pid) <= fdsBefore, 3000);
  const fdsGone = site.fdCount(web.pid);
  assert.ok(fdsAfterGone, `descriptors ${fdsBefore} before, ${fdsStuck} while stuck, ` +
    `${fdsGone} 3 s after the clients left`);

  // Patient clients: the write time-out ends their connections, and with them the pages' work.
  const patient = await Promise.all(Array.from({ length: workers }, (_, i) => site.request(day(i), 25000)));
  const ends = patient.map((r) => r.ms);
  assert.deepEqual(patient.filter((r) => !r.closed), [], 'closed at the write time-out, no page');
  assert.ok(Math.min(...ends) >= 14000 && Math.max(...ends) <= 20000,
    `ended after ${Math.min(...ends)}-${Math.max(...ends)} ms`);
  const fdsAfterTimeout = await site.eventually(() => site.fdCount(web.pid) <= fdsBefore, 3000);
  assert.ok(fdsAfterTimeout, `descriptors ${fdsBefore} before, ${site.fdCount(web.pid)} after ` +
    'the write time-out');
  assert.ok(web.alive(), `the site exited: ${JSON.stringify(web.exited())}`);
  t.diagnostic(`descriptors: ${fdsBefore} before the stall, ${fdsStuck} with ${workers} pages ` +
    `stuck, ${fdsGone} after their clients left, ${site.fdCount(web.pid)} after ${workers} more ` +
    'reached the write time-out');
});
