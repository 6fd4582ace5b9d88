// Load of the monitor's web view: 10,000 tags on one outstation whose values
// change 1,000 times a second in all (a paced stream of short floats over
// the 10,000 addresses), one page open in headless Chromium. Per run, over a
// window of `--seconds`: the monitor's CPU (from /proc), what reached the
// page (updates, tag changes, events per second), how often the page drew
// and how busy its main thread was (Chromium's own metrics), and the time a
// name filter and a jump to the end of the table take to show, and the
// monitor's resident memory at the end.
// Usage: node bench_web_view.js [--runs 3] [--seconds 20] [--tags 10000] [--rate 1000]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { Setup } = require('../../tests/browser/harness');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? Number(args[i + 1]) : def;
};
const RUNS = opt('runs', 3), SECONDS = opt('seconds', 20), TAGS = opt('tags', 10000), RATE = opt('rate', 1000);
const HZ = 100;  // clock ticks per second of /proc/PID/stat (Linux on x86-64)

function cpuSeconds(pid) {
  const f = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / HZ;  // utime + stime
}

function config(port) {
  let x = '<?xml version="1.0"?>\n<Options><Version>1.0</Version><GlobalOptions><PhysicalLayer>1</PhysicalLayer>' +
    '<LogLevel>0</LogLevel><MaxMasters>1</MaxMasters></GlobalOptions><Masters>' +
    '<MasterConnection masterId="1" name="Load"><Network><IpAddress>127.0.0.1</IpAddress><Port>' + port +
    '</Port></Network><Protocol><SlaveAddress>1</SlaveAddress><GiInterval>0</GiInterval>' +
    '<WindowParameters><K>12</K><W>8</W></WindowParameters><Timers><T0>30</T0><T1>15</T1><T2>10</T2><T3>20</T3>' +
    '</Timers></Protocol></MasterConnection></Masters><Tags>\n';
  for (let i = 1; i <= TAGS; i++) x += '<Tag Name="load_' + i + '" Type="FI" masterId="1" IOA="' + i + '"/>\n';
  return x + '</Tags></Options>\n';
}

async function metrics(cdp) {
  const m = {};
  for (const { name, value } of (await cdp.send('Performance.getMetrics')).metrics) m[name] = value;
  return m;
}

async function run() {
  const s = new Setup();
  try {
    const objects = RATE * (SECONDS + 60);
    const station = await s.station(1, 'north.points',
      ',blast=' + objects + ',rate=' + RATE + ',ioa-first=1,ioa-count=' + TAGS);
    const file = path.join(s.dir, 'load.xml');
    fs.writeFileSync(file, config(station.port));
    const monitor = await s.monitor(file);
    const page = await s.page(monitor.url);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.waitForFunction((n) => window.monitorCounts && window.monitorCounts.tagChanges > n, 2 * RATE,
      { timeout: 120000 });

    const pid = monitor.proc.pid;
    const c0 = { ...(await page.evaluate(() => window.monitorCounts)) };
    const m0 = await metrics(cdp);
    const cpu0 = cpuSeconds(pid), t0 = Date.now();
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const cpu1 = cpuSeconds(pid), t1 = Date.now();
    const c1 = await page.evaluate(() => window.monitorCounts);
    const m1 = await metrics(cdp);
    const wall = (t1 - t0) / 1000;

    // A filter typed, and a jump to the last row, each until it shows.
    const f0 = Date.now();
    await page.fill('#name-filter', 'load_9999');
    await page.waitForFunction(() => [...document.querySelectorAll('.tag-row')].some((r) => !r.hidden && r.dataset.tag === 'load_9999') &&
      document.querySelectorAll('.tag-row:not(.tag-head):not([hidden])').length === 1);
    const filterMs = Date.now() - f0;
    await page.fill('#name-filter', '');
    const j0 = Date.now();
    await page.evaluate(() => { const e = document.getElementById('tag-scroll'); e.scrollTop = e.scrollHeight; });
    await page.waitForFunction((n) => [...document.querySelectorAll('.tag-row')].some((r) => !r.hidden && r.dataset.tag === 'load_' + n), TAGS);
    const scrollMs = Date.now() - j0;

    return {
      monitorCpu: (cpu1 - cpu0) / wall,
      updatesPerS: (c1.updates - c0.updates) / wall,
      tagChangesPerS: (c1.tagChanges - c0.tagChanges) / wall,
      eventsPerS: (c1.events - c0.events) / wall,
      rendersPerS: (c1.renders - c0.renders) / wall,
      pageBusy: (m1.TaskDuration - m0.TaskDuration) / wall,
      scriptBusy: (m1.ScriptDuration - m0.ScriptDuration) / wall,
      heapMiB: m1.JSHeapUsedSize / 1048576,
      monitorRssMiB: Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'))[1]) / 1024,
      filterMs,
      scrollMs,
      load: fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '),
    };
  } finally {
    await s.close();
  }
}

(async () => {
  const results = [];
  for (let r = 0; r < RUNS; r++) {
    const x = await run();
    results.push(x);
    console.log('run ' + (r + 1) + ': ' + JSON.stringify(x, (k, v) => (typeof v === 'number' ? Number(v.toFixed(3)) : v)));
  }
  const median = (k) => {
    const v = results.map((x) => x[k]).sort((a, b) => a - b);
    return v[Math.floor(v.length / 2)];
  };
  const range = (k) => {
    const v = results.map((x) => x[k]);
    return Math.min(...v).toFixed(3) + '..' + Math.max(...v).toFixed(3);
  };
  console.log('\n' + TAGS + ' tags, ' + RATE + ' changes/s, ' + SECONDS + ' s per run, ' + RUNS + ' runs (median, min..max)');
  for (const [k, what] of [['monitorCpu', 'monitor CPU (cores)'], ['updatesPerS', 'updates/s to the page'],
    ['tagChangesPerS', 'tag changes/s to the page'], ['eventsPerS', 'events/s to the page'],
    ['rendersPerS', 'page draws/s'], ['pageBusy', 'page main thread busy (fraction)'],
    ['scriptBusy', 'of it in script (fraction)'], ['heapMiB', 'page JS heap (MiB)'],
    ['monitorRssMiB', 'monitor resident memory (MiB)'],
    ['filterMs', 'name filter shown (ms)'], ['scrollMs', 'jump to the last row shown (ms)']]) {
    console.log('  ' + what.padEnd(36) + ' ' + median(k).toFixed(3).padStart(10) + '  (' + range(k) + ')');
  }
  console.log('  load average during the runs: ' + results.map((x) => x.load).join(' | '));
})().catch((e) => { console.error(e); process.exit(1); });
