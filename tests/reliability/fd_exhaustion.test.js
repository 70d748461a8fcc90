'use strict';
// With only 256 descriptors and 1,000 clients the site reaches the connection cap those allow: it
// must log the back-off or the closing of the connection waiting longest, keep running, and serve
// again as soon as clients leave.

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const site = require('./site');

// Out of descriptors, or at the connection cap the descriptor limit gives.
const backoffLine = /accept (failed|paused): .+; retrying in \S+|accept: at the cap of \d+ connections; closing the one waiting longest/;
const backoffLines = (text) => (text.match(new RegExp(backoffLine.source, 'g')) || []).length;

test('descriptor exhaustion is logged, survived and recovered from', async (t) => {
  const web = await site.startSite({ nofile: 256 });
  t.after(() => web.stop());

  const clients = await site.openMany(1000, 250, () => new Promise((resolve, reject) => {
    const s = net.connect(site.port, site.host);
    s.on('error', () => {});
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  }));
  t.after(() => { for (const s of clients) s.destroy(); });

  const logged = await site.eventually(() => backoffLine.test(web.stderr()), 5000);
  assert.ok(logged, `no accept back-off was logged; standard error:\n${web.stderr()}`);

  // Backing off means a handful of lines a second, not a busy loop.
  const before = backoffLines(web.stderr());
  await site.sleep(2000);
  const during = backoffLines(web.stderr()) - before;
  assert.ok(during <= 20, `${during} back-off lines in 2 s`);
  assert.ok(web.alive(), `the site exited: ${JSON.stringify(web.exited())}`);

  for (const s of clients) s.destroy();
  let last = null;
  const served = await site.eventually(async () => {
    try {
      last = await site.get(site.notFoundPath, { timeoutMs: 1000 });
      return last.status === 404;
    } catch (e) {
      last = e.message;
      return false;
    }
  }, 5000, 100);
  assert.ok(served, `not served again after the clients left: ${JSON.stringify(last)}`);
  const closed = await site.eventually(() => site.fdCount(web.pid) < 100, 3000);
  assert.ok(closed, `the site still holds ${site.fdCount(web.pid)} descriptors after the clients left`);
});
