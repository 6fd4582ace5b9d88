// The event list: a burst of changes of one point, faster than any host
// polls, appears whole and in order (newest first), each change with its
// own time tag; Pause holds the list still while events are counted; the
// CSV download holds what the page holds.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { Setup, until, missing, writeConfig } = require('./harness');

const CHANGES = 40;

test('an event burst in order, pause and CSV', { skip: missing() || false }, async () => {
  const s = new Setup();
  try {
    // north_breaker (IOA 1001) toggles CHANGES times at once, 1 0 1 ..., two seconds after data transfer starts.
    const north = await s.station(1, 'north.points', '',
      ['--burst', 'ioa=1001,changes=' + CHANGES + ',type=30,rate=0,after-ms=2000']);
    const south = await s.station(2, 'south.points');
    const config = writeConfig(s.dir, 'demo-config.xml', [north.port, south.port]);
    const monitor = await s.monitor(config);
    const page = await s.page(monitor.url);

    // The list draws only the rows in sight: narrowed to the breaker, it is
    // read from the top down, scrolling.
    await page.fill('#events-filter', 'north_breaker');
    const burstRows = () => page.evaluate(async () => {
      const box = document.getElementById('events');
      const seen = new Map();
      box.scrollTop = 0;
      for (;;) {
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        for (const r of box.querySelectorAll('.event:not([hidden])')) {
          if (r.querySelector('.e-tag').textContent !== 'north_breaker' || !r.querySelector('.e-time').textContent.endsWith(' t')) continue;
          seen.set(Number(r.dataset.seq), { seq: Number(r.dataset.seq), top: r.offsetTop + Number(r.parentNode.style.transform.replace(/\D+/g, '')),
            time: r.querySelector('.e-time').title, value: r.querySelector('.e-text').textContent });
        }
        if (box.scrollTop + box.clientHeight >= box.scrollHeight) break;
        box.scrollTop += box.clientHeight / 2;
      }
      box.scrollTop = 0;
      return [...seen.values()].sort((a, b) => a.top - b.top);
    });
    await until(page, 'the whole burst in the event list', (n) => document.getElementById('events-spacer').offsetHeight >= n * 20, CHANGES);
    const rows = await burstRows();
    assert.strictEqual(rows.length, CHANGES);
    // Newest first: read from the bottom, the burst as the outstation sent it.
    const sent = rows.slice().reverse();
    sent.forEach((r, k) => {
      assert.strictEqual(r.value, (k % 2 === 0 ? '1' : '0') + '  spontaneous', 'change ' + k);
      if (k > 0) {
        assert.ok(r.seq > sent[k - 1].seq, 'numbered in order at ' + k);
        assert.ok(r.time >= sent[k - 1].time, 'time tags in order at ' + k + ': ' + sent[k - 1].time + ' then ' + r.time);
      }
    });

    // Paused, the list stays as it is while new events are counted.
    await page.fill('#events-filter', '');
    const firstShown = () => page.evaluate(() => document.querySelector('.event').dataset.seq);
    await page.click('#events-pause');
    const held = await firstShown();
    await until(page, 'events counted while paused', () => /^[1-9]\d* new while paused$/.test(document.querySelector('#events-note').textContent));
    assert.strictEqual(await firstShown(), held);
    await page.click('#events-pause');
    await until(page, 'newer events after resuming', (seq) => Number(document.querySelector('.event').dataset.seq) > Number(seq), held);

    // The CSV: a header and one line per event the page holds, the burst among them in order.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#events-csv')]);
    const csv = fs.readFileSync(await download.path(), 'utf8').trim().split('\r\n');
    assert.strictEqual(csv[0], 'time,time_tag,station,tag,kind,text,seq');
    const burst = csv.filter((l) => l.includes(',yes,North,north_breaker,value,'));
    assert.deepStrictEqual(burst.map((l) => l.split(',')[5]),
      Array.from({ length: CHANGES }, (_, k) => (k % 2 === 0 ? '1' : '0') + '  spontaneous'));
    assert.deepStrictEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});
