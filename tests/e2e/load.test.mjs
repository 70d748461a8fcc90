// Many clients on every kind of page at once, on kept-alive and fresh connections: every answer
// is the one a single client gets, and the site reports no sanitizer finding. Built with
// ThreadSanitizer, this is the race check of the whole request path (template set, SCRAM key
// cache, Date cache, logger).
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { dateText, loadArticles, SiteHost, SitePort, skipReason, startSite } from './harness.mjs';

const Clients = 24;
const RequestsPerClient = 60;

// GET (or HEAD) `target` on `agent`; resolves with { status, body }.
function get(agent, target, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: SiteHost, port: SitePort, method, path: target, agent, timeout: 60000 },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`no answer for ${target}`)));
    req.on('error', reject);
    req.end();
  });
}

describe('the site under concurrent load', { skip: skipReason() }, () => {
  let site;
  const today = new Date();
  const yesterday = new Date(today.getTime() - 86400000);
  before(async () => {
    const rows = [];
    for (let id = 1; id <= 30; id++) {
      rows.push({ id, slug: `clanak-${id}`, createdAt: id <= 15 ? yesterday : today, sourceId: (id % 5) + 1 });
    }
    loadArticles(rows);
    site = await startSite({ tz: 'UTC' });
  });
  after(async () => {
    await site?.stop();
  });

  test('every answer is right and the site reports nothing', async () => {
    // What each target must give, whoever else is asking at the same time.
    const cases = [
      { target: '/', status: 200, has: 'Clanak broj 30' },
      { target: `/dan/${dateText(yesterday)}`, status: 200, has: 'Clanak broj 15' },
      { target: '/7/clanak-7', status: 200, has: 'Clanak broj 7' },
      { target: '/30/clanak-30', status: 200, has: 'Clanak broj 30' },
      { target: '/7/drugi-slug', status: 404, has: 'sql: no rows in result set' },
      { target: '/dan/2022-02-30', status: 404, has: '2022-02-30' },
      { target: '/nema/ove/stranice', status: 404, has: '404 page not found' },
      { target: '//', status: 301, has: '' },
      { target: '/', method: 'HEAD', status: 200, has: '' },
    ];
    const failures = [];
    const client = async (n) => {
      // Half the clients keep their connection, the others open one per request.
      const agent = n % 2 ? new http.Agent({ keepAlive: true, maxSockets: 1 }) : false;
      try {
        for (let i = 0; i < RequestsPerClient; i++) {
          const c = cases[(n + i) % cases.length];
          const res = await get(agent, c.target, c.method);
          if (res.status !== c.status || !res.body.includes(c.has)) {
            failures.push(`${c.method ?? 'GET'} ${c.target}: ${res.status} ${res.body.slice(0, 200)}`);
          }
        }
      } finally {
        if (agent) agent.destroy();
      }
    };
    await Promise.all(Array.from({ length: Clients }, (_, n) => client(n)));
    assert.deepEqual(failures.slice(0, 5), []);
    await site.stop();
    assert.doesNotMatch(site.output(), /ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:/);
  });
});
