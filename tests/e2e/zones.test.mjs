// The local zone from TZ steers today's date: the front page's previous day and the day page
// whose "next" leads back to the front page. Zones far east and west of UTC make the local date
// differ from the UTC date at any hour of the test run.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { addDays, dateText, linkHref, loadArticles, request, skipReason, startSite } from './harness.mjs';

const cases = [
  { tz: 'Etc/GMT-1', offset: 3600 }, // an hour ahead of UTC
  { tz: ':Etc/GMT-14', offset: 14 * 3600 },
  { tz: '/usr/share/zoneinfo/Etc/GMT+12', offset: -12 * 3600 },
  { tz: '', offset: 0 },
  { tz: 'Nowhere/Zone', offset: 0 },
];

describe('the local zone', { skip: skipReason() }, () => {
  for (const { tz, offset } of cases) {
    test(`TZ=${JSON.stringify(tz)}`, async () => {
      loadArticles([]);
      const site = await startSite({ tz });
      try {
        for (let attempt = 0; ; attempt++) {
          const now = new Date();
          const today = dateText(now, offset);
          const yesterday = dateText(new Date(now.getTime() - 86400000), offset);
          const front = await request('/');
          const dayBefore = await request(`/dan/${addDays(today, -1)}`);
          const todayPage = await request(`/dan/${today}`);
          if (dateText(new Date(), offset) !== today && attempt === 0) continue; // midnight passed
          assert.equal(front.status, 200, front.body);
          assert.equal(linkHref(front.body, 'prev'), `/dan/${yesterday}`);
          assert.equal(linkHref(dayBefore.body, 'next'), '/');
          assert.equal(linkHref(todayPage.body, 'next'), `/dan/${addDays(today, 1)}`);
          break;
        }
      } finally {
        await site.stop();
      }
    });
  }
});
