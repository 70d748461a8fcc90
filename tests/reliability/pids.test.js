'use strict';
// No task to spare: with the site's task count capped at what it has once it has started (it
// listens, then makes its server's threads), every page still works, because whatever the site
// needs a thread for was made at start.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const cgroup = require('./cgroup');
const site = require('./site');

if (!site.haveDatabase()) cgroup.skip('DAVNOPIS_TEST_PSQL is not set');
const group = cgroup.create({ pidsMax: 100000 });
if (!group.ok) cgroup.skip(group.reason);
const pidsDir = group.dirs.find((d) => fs.existsSync(path.join(d, 'pids.max')));
if (!pidsDir) { group.remove(); cgroup.skip('the group has no pids controller'); }

test('pages are served with no task left to make', async (t) => {
  t.after(() => group.remove());
  await site.loadArticles([
    { id: 8200, title: 'Stariji', content: 'Stariji članak s dovoljno teksta.', slug: 'stariji',
      original_url: 'https://example.ba/8200', source_id: 1 },
    { id: 8201, title: 'Noviji', content: 'Noviji članak s dovoljno teksta.', slug: 'noviji',
      original_url: 'https://example.ba/8201', source_id: 2 },
  ]);
  t.after(() => site.psql('truncate articles'));
  const web = await site.startSite({ cgroup: group });
  t.after(() => web.stop());

  // The server's threads come just after the port opens: the count is read once it holds still.
  const current = () => Number(fs.readFileSync(path.join(pidsDir, 'pids.current'), 'utf8'));
  let tasks = current();
  for (let still = 0; still < 5; await site.sleep(100)) {
    const now = current();
    still = now === tasks ? still + 1 : 0;
    tasks = now;
  }
  fs.writeFileSync(path.join(pidsDir, 'pids.max'), String(tasks));
  const refusedBefore = group.pidsEvents();

  // Enough connections at once that every I/O thread serves pages.
  const pages = ['/', `/dan/${site.todayText()}`, '/8200/stariji', '/8201/noviji'];
  const results = await Promise.all(Array.from({ length: 64 }, async (_, i) => {
    try {
      const r = await site.get(pages[i % pages.length], { timeoutMs: 10000 });
      return { page: pages[i % pages.length], status: r.status };
    } catch (e) {
      return { page: pages[i % pages.length], error: e.message };
    }
  }));
  assert.ok(web.alive(), `the site exited: ${JSON.stringify(web.exited())}\n${web.stderr()}`);
  assert.deepEqual(results.filter((r) => r.status !== 200).slice(0, 5), [],
    `pages with ${tasks} tasks and no more allowed`);
  t.diagnostic(`${tasks} tasks after start; ${results.length} pages served; ` +
    `${group.pidsEvents() - refusedBefore} task creations refused meanwhile`);
});
