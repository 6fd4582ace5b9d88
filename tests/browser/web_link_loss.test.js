// A station cut in the simulator (its link silenced: the connection stays
// open but nothing answers) is found by the driver's test frame after t3
// going unanswered for t1 (2 s each here, with the file's timers applied);
// the page then shows that station out of data transfer, its tags not
// topical and stale, and the other station untouched.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { Setup, until, missing, writeConfig, WAIT_MS } = require('./harness');

test('a cut station turns its panel and tags not topical', { skip: missing() || false }, async () => {
  const s = new Setup();
  try {
    const north = await s.station(1, 'north.points', '', ['--control']);
    const south = await s.station(2, 'south.points');
    const config = writeConfig(s.dir, 'demo-config.xml', [north.port, south.port], '',
      (xml) => xml.replace(/<Timers><T0>30<\/T0><T1>15<\/T1><T2>10<\/T2><T3>20<\/T3><\/Timers>/g,
        '<Timers Apply="1"><T0>30</T0><T1>2</T1><T2>1</T2><T3>2</T3></Timers>'));
    const monitor = await s.monitor(config);
    const page = await s.page(monitor.url);
    await until(page, 'both stations in data transfer', () =>
      ['North', 'South'].every((n) => document.querySelector('.station[data-station="' + n + '"].state-3')));
    await until(page, 'north values', () =>
      [...document.querySelectorAll('.tag-row')].some((r) => r.dataset.tag === 'north_power_mw' &&
        r.querySelector('.c-value').textContent !== ''));

    const cutAt = Date.now();
    await north.control('cut 1 1 silence', /ca=1 path 1 .*\n/);
    await until(page, 'North out of data transfer', () =>
      document.querySelector('.station[data-station="North"]:not(.state-3)'), undefined, 3 * WAIT_MS);
    await until(page, 'every North tag not topical and stale', () => {
      const rows = [...document.querySelectorAll('.tag-row:not(.tag-head)')].filter((r) => !r.hidden &&
        r.querySelector('.c-station').textContent === 'North');
      return rows.length === 7 && rows.every((r) => r.classList.contains('not-topical') && r.classList.contains('stale') &&
        [...r.querySelectorAll('.q')].some((q) => q.textContent === 'NT' && q.title.startsWith('not topical')));
    });

    // The panel shows the driver's own record of the loss: the time it left
    // data transfer, after the cut, and the link counted as lost.
    // The driver goes on trying to connect (and the silenced station keeps
    // not answering), so the state may change between reading the card and
    // the snapshot: read both until they agree.
    let shown, recorded, northNow;
    for (const end = Date.now() + WAIT_MS; ;) {
      ({ shown, recorded } = await page.evaluate(async () => {
        const card = document.querySelector('.station[data-station="North"]');
        const shown = { since: Number(card.dataset.since), lost: Number(card.dataset.linksLost) };
        return { shown, recorded: (await (await fetch('/api/snapshot')).json()).stations };
      }));
      northNow = recorded.find((st) => st.name === 'North');
      if (shown.since === northNow.since || Date.now() > end) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.strictEqual(shown.since, northNow.since);
    assert.ok(northNow.since >= cutAt, 'left data transfer at ' + northNow.since + ', cut at ' + cutAt);
    assert.ok(shown.lost >= 1);
    // South's tags stay as they were.
    assert.strictEqual(recorded.find((st) => st.name === 'South').state, 'data transfer');
    const southRows = await page.evaluate(() => [...document.querySelectorAll('.tag-row:not(.tag-head)')]
      .filter((r) => !r.hidden && r.querySelector('.c-station').textContent === 'South')
      .map((r) => r.className));
    assert.strictEqual(southRows.length, 5);
    for (const c of southRows) assert.ok(!/not-topical|stale|invalid/.test(c), c);
    assert.deepStrictEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});
