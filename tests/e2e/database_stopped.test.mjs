// With the database server stopped, every page that needs it fails with a 500 and the client's
// error; a refused date still gets its 404 because it never reaches the database.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { loadArticles, pgctl, request, skipReason, startSite } from './harness.mjs';

describe('database stopped', { skip: skipReason() }, () => {
  let site;
  let stopped = false;
  before(async () => {
    loadArticles([{ id: 12, slug: 'drugi-clanak', createdAt: new Date() }]);
    site = await startSite({ tz: 'UTC' });
  });
  after(async () => {
    if (stopped) pgctl('start');
    await site?.stop();
  });

  test('front, day and article pages answer 500 and come back with the server', async () => {
    const targets = ['/', '/dan/2022-03-05', '/12/drugi-clanak', '/99999999999999999999/x'];
    assert.equal((await request('/12/drugi-clanak')).status, 200);
    pgctl('stop', '-m', 'fast');
    stopped = true;
    for (const target of targets) {
      const res = await request(target);
      assert.equal(res.status, 500, `${target}: ${res.body}`);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(res.headers['x-content-type-options'], 'nosniff');
      assert.match(res.body, /^[^\n][\s\S]*\n$/, target);
      assert.notEqual(res.body, 'sql: no rows in result set\n', target);
    }
    const refused = await request('/dan/2022-3-5');
    assert.equal(refused.status, 404, refused.body);
    assert.match(refused.body, /^parsing time "2022-3-5"/);

    pgctl('start');
    stopped = false;
    for (const target of ['/', '/dan/2022-03-05', '/12/drugi-clanak']) {
      assert.equal((await request(target)).status, 200, target);
    }
  });
});
