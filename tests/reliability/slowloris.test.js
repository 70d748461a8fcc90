'use strict';
// A thousand clients that send a request a byte a second must not crowd out ordinary ones, and
// the read time-out must cut each of them off without a reply.

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const site = require('./site');

const slowClients = 1000;
const readTimeoutMs = 15000;

test('slow clients are cut off by the read time-out while others are served', async (t) => {
  const web = await site.startSite({ nofile: 4096 });
  t.after(() => web.stop());

  const started = Date.now();
  const slow = await site.openMany(slowClients, 250, () => new Promise((resolve, reject) => {
    const s = net.connect(site.port, site.host);
    const c = { socket: s, openedAt: 0, closedAt: 0, received: 0 };
    s.on('data', (d) => { c.received += d.length; });
    s.on('close', () => { c.closedAt = Date.now(); });
    s.on('error', () => {});
    s.once('connect', () => {
      c.openedAt = Date.now();
      s.write(`GET / HTTP/1.1\r\nHost: ${site.host}\r\nX-Slow: `);
      resolve(c);
    });
    s.once('error', reject);
  }));
  const drip = setInterval(() => {
    for (const c of slow) if (!c.closedAt) c.socket.write('a');
  }, 1000);
  t.after(() => { clearInterval(drip); for (const c of slow) c.socket.destroy(); });

  // Ordinary requests, one after another, until every slow client is gone or time runs out.
  const probes = [];
  while (slow.some((c) => !c.closedAt) && Date.now() - started < readTimeoutMs + 8000) {
    try {
      const r = await site.get(site.notFoundPath, { timeoutMs: 2000 });
      probes.push({ ok: r.status === 404, ms: r.ms });
    } catch (e) {
      probes.push({ ok: false, error: e.message });
    }
    await site.sleep(200);
  }

  const failed = probes.filter((p) => !p.ok);
  assert.ok(probes.length >= 40, `only ${probes.length} ordinary requests were made`);
  assert.deepEqual(failed, [], 'every ordinary request is answered while slow clients hang on');
  const slowest = Math.max(...probes.map((p) => p.ms));
  assert.ok(slowest < 1000, `the slowest ordinary request took ${slowest} ms`);

  const open = slow.filter((c) => !c.closedAt).length;
  assert.equal(open, 0, `${open} slow clients were still connected after the read time-out`);
  const lifetimes = slow.map((c) => c.closedAt - c.openedAt);
  const early = lifetimes.filter((ms) => ms < readTimeoutMs - 1000).length;
  assert.equal(early, 0, `${early} slow clients were cut off before the read time-out`);
  const late = lifetimes.filter((ms) => ms > readTimeoutMs + 5000).length;
  assert.equal(late, 0, `${late} slow clients outlived the read time-out by more than 5 s`);
  assert.equal(slow.filter((c) => c.received > 0).length, 0, 'a timed-out request gets no reply');
  assert.ok(web.alive(), 'the site is still running');
  t.diagnostic(`${probes.length} ordinary requests, slowest ${slowest} ms; slow clients lived ` +
    `${Math.min(...lifetimes)}..${Math.max(...lifetimes)} ms`);
});
