// The console's token-lifetime rules, which decide what is ever sent to the
// server: whole counts from 1 second to 7 days, shown in readable units.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { describeSeconds, largestWholeUnit, parseLifetime } from '../../web/js/lifetime.js';

const kDay = 86400;

test('parseLifetime accepts 1 s to 7 days and refuses the rest', () => {
  const cases = [
    { name: 'one second', text: '1', unit: 1, seconds: 1 },
    { name: 'seven days in days', text: '7', unit: kDay, seconds: 7 * kDay },
    { name: 'seven days in seconds', text: '604800', unit: 1, seconds: 604800 },
    { name: 'blanks around', text: ' 90 ', unit: 60, seconds: 5400 },
    { name: 'one second too many', text: '604801', unit: 1, error: /7 days/ },
    { name: 'eight days', text: '8', unit: kDay, error: /7 days/ },
    { name: 'zero', text: '0', unit: 3600, error: /1 second/ },
    { name: 'negative', text: '-5', unit: 1, error: /whole number/ },
    { name: 'fraction', text: '1.5', unit: 3600, error: /whole number/ },
    { name: 'not a number', text: '1e3', unit: 1, error: /whole number/ },
    { name: 'empty', text: '', unit: 1, error: /Enter/ },
  ];
  for (const c of cases) {
    const result = parseLifetime(c.text, c.unit);
    if (c.error) {
      assert.equal(result.seconds, undefined, c.name);
      assert.match(result.error, c.error, c.name);
    } else {
      assert.deepEqual(result, { seconds: c.seconds }, c.name);
    }
  }
});

test('lifetimes read in the largest units that fit', () => {
  assert.equal(describeSeconds(3600), '1 hour');
  assert.equal(describeSeconds(90061), '1 day 1 hour 1 minute 1 second');
  assert.equal(describeSeconds(2 * kDay + 120), '2 days 2 minutes');
  assert.deepEqual(largestWholeUnit(7200), { value: 2, unit: 3600 });
  assert.deepEqual(largestWholeUnit(90), { value: 90, unit: 1 });
  assert.deepEqual(largestWholeUnit(7 * kDay), { value: 7, unit: kDay });
});
