'use strict';
// Ten thousand kept-alive connections are held open and keep being served.

const test = require('node:test');
const assert = require('node:assert/strict');
const site = require('./site');

const connections = 10000;

test('10,000 concurrent keep-alive connections are held while serving', async (t) => {
  if (site.openFileLimit() < connections + 200) {
    t.skip(`this process may open only ${site.openFileLimit()} descriptors`);
    return;
  }
  const web = await site.startSite({ nofile: connections + 2000 });
  t.after(() => web.stop());

  const conns = await site.openMany(connections, 500, async () => {
    const c = await site.KeepAlive.open();
    const r = await c.request(site.notFoundPath);
    assert.equal(r.status, 404);
    return c;
  });
  t.after(() => { for (const c of conns) c.close(); });

  const held = site.fdCount(web.pid);
  assert.ok(held >= connections, `the site holds ${held} descriptors for ${connections} connections`);

  // Every connection, all at once, asks again on the same connection; a newcomer is served too.
  const started = Date.now();
  const [again, fresh] = await Promise.all([
    Promise.allSettled(conns.map((c) => c.request(site.notFoundPath))),
    site.get(site.notFoundPath, { timeoutMs: 5000 }),
  ]);
  const answered = again.filter((r) => r.status === 'fulfilled' && r.value.status === 404).length;
  assert.equal(answered, connections, 'every held connection is answered again');
  assert.equal(fresh.status, 404, 'a new connection is served while 10,000 are held');
  assert.ok(web.alive(), 'the site is still running');
  t.diagnostic(`second round of ${connections} requests took ${Date.now() - started} ms; ` +
    `site RSS ${Math.round(site.rssKiB(web.pid) / 1024)} MiB, ${held} descriptors`);
});
