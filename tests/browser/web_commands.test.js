// Commands from the web view (--allow-commands): a command is sent only
// after its confirmation on screen, its life is shown to the end, and the
// simulator's record holds the command as the driver sent it.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { Setup, until, missing, writeConfig } = require('./harness');

test('a confirmed command on screen and in the simulator', { skip: missing() || false }, async () => {
  const s = new Setup();
  try {
    // verbose: the simulator prints every frame it receives.
    const north = await s.station(1, 'north.points', ',verbose');
    const config = writeConfig(s.dir, 'commands-config.xml', [north.port]);
    const monitor = await s.monitor(config, ['--allow-commands']);
    const page = await s.page(monitor.url);
    await until(page, 'North in data transfer', () => document.querySelector('.station[data-station="North"].state-3'));
    await until(page, 'the command panel', () => document.querySelector('#command-send'));

    const tagOption = await page.evaluate(() =>
      [...document.querySelectorAll('#command-tag option')].find((o) => o.textContent.startsWith('north_breaker_cmd ')).value);
    await page.selectOption('#command-tag', tagOption);
    await page.fill('#command-value', '0');

    // Cancelled: nothing is sent.
    await page.click('#command-send');
    await until(page, 'the confirmation dialog', () => document.querySelector('#command-confirm').open);
    const question = await page.textContent('#command-confirm p');
    assert.match(question, /^Send 0 to north_breaker_cmd \(station North, IOA 9001, DO_S\)\?/);
    await page.click('#command-confirm button:not(#command-confirm-send)');
    assert.strictEqual(await page.locator('#command-life .command').count(), 0);

    // Confirmed: select, execute, confirmation and termination.
    await page.click('#command-send');
    await until(page, 'the confirmation dialog', () => document.querySelector('#command-confirm').open);
    await page.click('#command-confirm-send');
    await until(page, 'the command terminated', () => {
      const c = document.querySelector('#command-life .command[data-tag="north_breaker_cmd"]');
      return c && c.dataset.result === 'terminated';
    });
    // Every step of the life, as the driver's sequence of events records them.
    const steps = await page.evaluate(() =>
      [...document.querySelectorAll('#command-life .command .step')].map((e) => e.textContent.replace(/ \d\d:.*$/, '')));
    assert.deepStrictEqual(steps, ['queued', 'selected (cause 7)', 'confirmed (cause 7)', 'terminated (cause 10)']);
    // The same steps in the event list, newest first.
    await until(page, 'the steps in the event list', () => document.querySelectorAll('.event.kind-command').length >= 4);
    const events = await page.evaluate(() => [...document.querySelectorAll('.event.kind-command .e-text')].map((e) => e.textContent));
    assert.deepStrictEqual(events, ['command 0: terminated (cause 10)', 'command 0: confirmed (cause 7)',
      'command 0: selected (cause 7)', 'command 0: queued']);
    assert.strictEqual(await page.locator('#command-life .command').count(), 1);
    assert.deepStrictEqual(s.pageErrors, []);

    // The simulator's record: a single command (45), cause 6, to IOA 1001
    // (CommandIOA), select (S/E 1) and then execute, state off.
    await north.stop();
    const received = north.output.split('\n').filter((l) => / RX 68 /.test(l)).map((l) => l.replace(/^.* RX 68 \S\S (\S\S \S\S \S\S \S\S )/, ''));
    const commands = received.filter((l) => l.startsWith('2D 01 06 00 01 00 E9 03 00'));
    assert.deepStrictEqual(commands, ['2D 01 06 00 01 00 E9 03 00 80', '2D 01 06 00 01 00 E9 03 00 00']);
  } finally {
    await s.close();
  }
});
