'use strict';
// A writer holds an exclusive lock on the table while readers come and go: a page whose client
// went away cancels its statement in PostgreSQL, so backends do not pile up behind the lock.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const site = require('./site');

const workers = 16;

test('pages waiting on a locked table do not pile up backends', {
  skip: !site.haveDatabase() && 'DAVNOPIS_TEST_PSQL is not set',
  timeout: 90000,
}, async (t) => {
  await site.loadArticles(site.twoArticles);
  t.after(() => site.psql('truncate articles'));
  const web = await site.startSite();
  t.after(() => web.stop());
  assert.equal((await site.request('/', 5000)).status, 200);
  const fdsBefore = site.fdCount(web.pid);

  const lockSeconds = 30;
  const writer = new Promise((resolve) => execFile(process.env.DAVNOPIS_TEST_PSQL,
    ['-c', `begin; lock table articles in access exclusive mode; select pg_sleep(${lockSeconds}); commit;`],
    (err) => resolve(err)));
  const locked = await site.eventually(async () => Number(await site.psql(
    "select count(*) from pg_locks l join pg_class c on c.oid = l.relation " +
    "where c.relname = 'articles' and l.mode = 'AccessExclusiveLock' and l.granted")) === 1, 5000);
  assert.ok(locked, 'the writer took its lock');
  const lockedUntil = Date.now() + (lockSeconds - 2) * 1000;

  // Impatient readers: each gives up after a second and asks again.
  const waiting = "select count(*) from pg_stat_activity where usename = 'novarium' " +
    "and wait_event_type = 'Lock'";
  let most = 0;
  let requests = 0;
  const outcomes = [];
  const reader = async () => {
    while (Date.now() < lockedUntil) {
      requests++;
      outcomes.push(await site.request('/', 1000));
    }
  };
  const sampler = (async () => {
    while (Date.now() < lockedUntil) {
      most = Math.max(most, Number(await site.psql(waiting)));
      await site.sleep(250);
    }
  })();
  await Promise.all([...Array.from({ length: workers }, reader), sampler]);
  const answered = outcomes.filter((r) => !r.abandoned);
  assert.deepEqual(answered.slice(0, 3), [], 'no page while the table is locked');
  assert.ok(most <= 2 * workers,
    `${most} backends waited on the lock at once for ${workers} readers (${requests} requests)`);

  assert.equal(await writer, null, 'the writer finished');
  const served = await site.eventually(async () => (await site.request('/', 5000)).status === 200, 3000);
  assert.ok(served, 'pages are served again once the lock is gone');
  assert.equal(Number(await site.psql(waiting)), 0);
  const fdsSettled = await site.eventually(() => site.fdCount(web.pid) <= fdsBefore, 3000);
  assert.ok(fdsSettled, `descriptors: ${fdsBefore} before, ${site.fdCount(web.pid)} after`);
  t.diagnostic(`${requests} requests by ${workers} readers during a ${lockSeconds} s lock; at most ` +
    `${most} backends waited on it at once`);
});
