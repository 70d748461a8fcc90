'use strict';
// PostgreSQL stopped and started again under load: pages fail fast while it is down, are back
// within a second of its return, and nothing is left open behind.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const site = require('./site');

const workers = 16;
const article = { id: 7001, slug: 'obnova-mosta' };
const siteBackends = "select count(*) from pg_stat_activity where usename = 'novarium'";

// How many sockets process `pid` holds open.
function socketCount(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).filter((fd) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('socket:');
    } catch {
      return false;  // closed meanwhile
    }
  }).length;
}

test('pages fail fast while PostgreSQL is down and recover after its restart', {
  skip: !site.haveDatabase() && 'DAVNOPIS_TEST_PSQL is not set',
}, async (t) => {
  await site.loadArticles([
    { id: 7000, title: 'Stariji članak', content: 'Prvi red članka.\nDrugi red.', slug: 'stariji',
      original_url: 'https://example.ba/7000', source_id: 1 },
    { ...article, title: 'Obnova mosta', content: 'Radovi počinju na proljeće.\nRok je godina.',
      original_url: 'https://example.ba/7001', source_id: 2 },
    { id: 7002, title: 'Noviji članak', content: 'Treći članak s dovoljno teksta.', slug: 'noviji',
      original_url: 'https://example.ba/7002', source_id: 3 },
  ]);
  // Whatever fails below, the cluster must be running again for the tests after this one.
  t.after(() => site.pgctl('status').catch(() => site.pgctl('start')));
  t.after(() => site.psql('truncate articles'));
  const web = await site.startSite({ nofile: 4096 });
  t.after(() => web.stop());
  const pages = ['/', `/dan/${site.todayText()}`, `/${article.id}/${article.slug}`];

  // Pages fetched by `workers` clients at once until stop() resolves what each request gave.
  const load = () => {
    const results = [];
    let running = true;
    const worker = async (w) => {
      for (let i = w; running; i++) {
        const p = pages[i % pages.length];
        const startedAt = Date.now();
        try {
          const r = await site.get(p, { timeoutMs: 5000 });
          results.push({ p, startedAt, ms: r.ms, status: r.status });
        } catch (e) {
          results.push({ p, startedAt, ms: Date.now() - startedAt, error: e.message });
        }
      }
    };
    const all = Array.from({ length: workers }, (_, w) => worker(w));
    return { results, stop: async () => { running = false; await Promise.all(all); return results; } };
  };
  // Waits until `count` requests of `l` that started after `since` have ended.
  const answered = (l, since, count) =>
    site.eventually(() => l.results.filter((r) => r.startedAt > since).length >= count, 15000);

  // A first round under the same load lets every server thread make what it keeps for good.
  const warm = load();
  await answered(warm, 0, 8 * workers);
  const warmResults = await warm.stop();
  assert.deepEqual(warmResults.filter((r) => r.status !== 200).slice(0, 5), [], 'warm-up pages');
  await site.eventually(async () => Number(await site.psql(siteBackends)) === 0, 3000);
  // Every connection of the warm-up closed on the site's side too: only the listener is left.
  await site.eventually(() => socketCount(web.pid) === 1, 3000);
  const fdsBefore = site.fdCount(web.pid);
  const backendsBefore = Number(await site.psql(siteBackends));

  const running = load();
  await answered(running, 0, 4 * workers);
  await site.pgctl('stop', '-m', 'fast');
  const downAt = Date.now();
  await answered(running, downAt, 3 * workers);
  // pg_ctl notices readiness only after the server has it, so "down" ends when start is called.
  const startingAt = Date.now();
  await site.pgctl('start');
  const upAt = Date.now();
  await answered(running, upAt + 1000, 2 * workers);
  const results = await running.stop();

  // Statuses by quarter second around the stop, for the failure messages.
  const timeline = {};
  for (const r of results) {
    const slot = Math.floor((r.startedAt - downAt) / 250) * 250;
    const what = r.error ? 'none' : r.status;
    timeline[slot] = { ...timeline[slot], [what]: ((timeline[slot] || {})[what] || 0) + 1 };
  }
  t.diagnostic(`down at 0 ms, starting at ${startingAt - downAt} ms, up at ${upAt - downAt} ms; ` +
    `statuses by start time: ${JSON.stringify(timeline)}`);

  const broken = results.filter((r) => r.error);
  assert.deepEqual(broken.slice(0, 5), [], `${broken.length} requests got no response`);
  const odd = results.filter((r) => r.status !== 200 && r.status !== 500);
  assert.deepEqual(odd.slice(0, 5), [], 'every page is either served or a 500');

  const whileDown = results.filter((r) => r.startedAt > downAt && r.startedAt + r.ms < startingAt);
  assert.ok(whileDown.length >= workers, `only ${whileDown.length} requests while PostgreSQL was down`);
  assert.deepEqual(whileDown.filter((r) => r.status !== 500).slice(0, 5), [],
    'pages fail with 500 while PostgreSQL is down');
  const slowest = Math.max(...whileDown.map((r) => r.ms));
  assert.ok(slowest < 1000, `a failing page took ${slowest} ms`);

  const afterUp = results.filter((r) => r.startedAt > upAt + 1000);
  assert.ok(afterUp.length >= workers, `only ${afterUp.length} requests after the restart`);
  assert.deepEqual(afterUp.filter((r) => r.status !== 200).slice(0, 5), [],
    'every page is served again within a second of the restart');
  assert.ok(web.alive(), `the site exited: ${JSON.stringify(web.exited())}`);

  const fdsSettled = await site.eventually(() => site.fdCount(web.pid) <= fdsBefore, 3000);
  assert.ok(fdsSettled, `descriptors: ${fdsBefore} before, ${site.fdCount(web.pid)} after`);
  const backendsSettled = await site.eventually(
    async () => Number(await site.psql(siteBackends)) <= backendsBefore, 3000);
  assert.ok(backendsSettled, `site backends: ${backendsBefore} before, ` +
    `${await site.psql(siteBackends)} after`);
  t.diagnostic(`${results.length} requests, ${whileDown.length} while down (slowest ${slowest} ms), ` +
    `${afterUp.length} after the restart`);
});
