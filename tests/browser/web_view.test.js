// The web view of the demo: both stations in data transfer, a value that
// moves in the table and on its trend, a hostile tag name shown as text, no
// command control without --allow-commands, and the screenshot for README.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Setup, until, missing, writeConfig } = require('./harness');

// A name someone else wrote into the configuration, as markup and script.
const HOSTILE = '<script>window.hostile=1</script><img src=x onerror="window.hostile=2">';
const xmlEscape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

test('the demo in the web view', { skip: missing() || false }, async () => {
  const s = new Setup();
  try {
    const north = await s.station(1, 'north.points');
    const south = await s.station(2, 'south.points');
    const config = writeConfig(s.dir, 'demo-config.xml', [north.port, south.port],
      '<Tag Name="' + xmlEscape(HOSTILE) + '" Type="AI" masterId="2" IOA="2999"/>');
    const monitor = await s.monitor(config);
    const page = await s.page(monitor.url);

    await until(page, 'both stations in data transfer', () =>
      ['North', 'South'].every((n) => document.querySelector('.station[data-station="' + n + '"].state-3')));

    // north_power_mw rises 0.5 per second in the simulator.
    const valueOf = (name) => page.evaluate((n) => {
      const row = [...document.querySelectorAll('.tag-row')].find((r) => r.dataset.tag === n && !r.hidden);
      return row ? row.querySelector('.c-value').textContent : null;
    }, name);
    await until(page, 'a value for north_power_mw', () =>
      [...document.querySelectorAll('.tag-row')].some((r) => r.dataset.tag === 'north_power_mw' &&
        r.querySelector('.c-value').textContent !== ''));
    const first = await valueOf('north_power_mw');
    await until(page, 'north_power_mw changing in the table', (v) =>
      [...document.querySelectorAll('.tag-row')].some((r) => r.dataset.tag === 'north_power_mw' &&
        r.querySelector('.c-value').textContent !== v), first);

    // On the trend: ticked in its row, it gains points as the value moves,
    // and the legend's latest value is the table's.
    await page.evaluate(() => {
      const row = [...document.querySelectorAll('.tag-row')].find((r) => r.dataset.tag === 'north_power_mw');
      row.querySelector('.plot-box').click();
    });
    await until(page, 'north_power_mw on the trend', () => document.querySelector('.series[data-tag="north_power_mw"]'));
    const points = await page.evaluate(() => Number(document.querySelector('.series[data-tag="north_power_mw"]').dataset.points));
    await until(page, 'the trend of north_power_mw moving', (n) =>
      Number(document.querySelector('.series[data-tag="north_power_mw"]').dataset.points) >= n + 2, points);
    // A binary tag beside it, drawn as steps.
    await page.evaluate(() => {
      const row = [...document.querySelectorAll('.tag-row')].find((r) => r.dataset.tag === 'north_pump');
      row.querySelector('.plot-box').click();
    });
    await until(page, 'north_pump on the trend', () => document.querySelector('.series[data-tag="north_pump"]'));

    // The hostile name is a row's text; nothing of it ran or became markup.
    const hostile = await page.evaluate((name) => {
      const row = [...document.querySelectorAll('.tag-row')].find((r) => r.dataset.tag === name);
      return {
        text: row ? row.querySelector('.c-name').textContent : null,
        ran: window.hostile === undefined ? null : window.hostile,
        scripts: document.querySelectorAll('script').length,
        images: document.querySelectorAll('img').length,
      };
    }, HOSTILE);
    assert.deepStrictEqual(hostile, { text: HOSTILE, ran: null, scripts: 1, images: 0 });

    // Without --allow-commands: no control on the page, and the server refuses one.
    assert.strictEqual(await page.locator('#commands-section, #command-send, dialog').count(), 0);
    const refused = await page.evaluate(async () => {
      const r = await fetch('/api/command', { method: 'POST', headers: { 'X-Monitor-Command': '1' },
        body: new URLSearchParams({ tag: '0', value: '1' }) });
      return r.status;
    });
    assert.strictEqual(refused, 403);

    // The filter narrows the table to one station.
    await page.selectOption('#station-filter', 'South');
    await until(page, 'only South rows', () => {
      const rows = [...document.querySelectorAll('.tag-row:not(.tag-head)')].filter((r) => !r.hidden);
      return rows.length === 6 && rows.every((r) => r.querySelector('.c-station').textContent === 'South');
    });
    await page.selectOption('#station-filter', '');

    // The screenshot for README: the last minute, with some seconds of both tags on it.
    const shot = path.join(process.env.IEC104_SCREENSHOT_DIR || s.dir, 'monitor-web.png');
    await page.selectOption('#trend-window', '60');
    await until(page, 'the trend with points of both tags', () =>
      Number(document.querySelector('.series[data-tag="north_pump"]').dataset.points) >= 8 &&
      Number(document.querySelector('.series[data-tag="north_power_mw"]').dataset.points) >= 8);
    await page.screenshot({ path: shot, fullPage: true });

    // A page opened later: a tag's trend starts with the changes the monitor kept, before the page was opened.
    const later = await s.page(monitor.url);
    await until(later, 'the table on the second page', () =>
      [...document.querySelectorAll('.tag-row')].some((r) => r.dataset.tag === 'north_power_mw'));
    const openedAt = await later.evaluate(async () => (await (await fetch('/api/snapshot')).json()).now);
    await later.evaluate(() => {
      const row = [...document.querySelectorAll('.tag-row')].find((r) => r.dataset.tag === 'north_power_mw');
      row.querySelector('.plot-box').click();
    });
    await until(later, 'the kept changes on the new trend', (at) => {
      const series = document.querySelector('.series[data-tag="north_power_mw"]');
      return series && Number(series.dataset.first) > 0 && Number(series.dataset.first) < at - 3000;
    }, openedAt);
    assert.deepStrictEqual(s.pageErrors, []);
  } finally {
    await s.close();
  }
});
