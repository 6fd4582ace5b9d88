// The pieces a browser test of the monitor's web view runs, as a user runs
// them: the demo's outstations in iec104-sim (one process per station, so
// that one can be cut), iec104-monitor --http on a port the system picks,
// and headless Chromium driven by Playwright. Everything listens on 127.0.0.1
// and is stopped when the test ends.
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const env = process.env;
const BUILD = env.IEC104_BUILD_DIR;
const SOURCE = env.IEC104_SOURCE_DIR;
const DEMO = path.join(SOURCE || '.', 'examples', 'demo');
const SIM = env.IEC104_SIM || path.join(BUILD || '.', 'iec104-sim');
const MONITOR = env.IEC104_MONITOR || path.join(BUILD || '.', 'iec104-monitor');
// Long enough for a loaded machine; a wait that is met returns at once.
const WAIT_MS = 60000;

function findChromium() {
  if (env.IEC104_CHROMIUM) return env.IEC104_CHROMIUM;
  for (const dir of (env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (_) { /* next */ }
    }
  }
  return null;
}

// A child whose output is collected; `waitFor(re)` resolves with the first match.
class Child {
  constructor(program, args, name) {
    this.name = name;
    this.output = '';
    this.waiters = [];
    // A simulator with --control takes its commands on standard input.
    const input = args.includes('--control') ? 'pipe' : 'ignore';
    this.proc = spawn(program, args, { stdio: [input, 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    const take = (chunk) => {
      this.output += chunk.toString();
      this.waiters = this.waiters.filter((w) => {
        const m = this.output.match(w.re);
        if (m) w.resolve(m);
        return !m;
      });
    };
    this.proc.stdout.on('data', take);
    this.proc.stderr.on('data', take);
    this.proc.on('exit', () => this.waiters.forEach((w) => w.reject(new Error(this.name + ' ended:\n' + this.output))));
  }
  waitFor(re, ms = WAIT_MS) {
    const m = this.output.match(re);
    if (m) return Promise.resolve(m);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(this.name + ': no ' + re + ' within ' + ms + ' ms:\n' + this.output)), ms);
      const done = (f) => (v) => { clearTimeout(timer); f(v); };
      this.waiters.push({ re, resolve: done(resolve), reject: done(reject) });
    });
  }
  // One command to a simulator started with --control; resolves when its
  // answer (matching `answer`) is printed.
  control(line, answer) {
    this.proc.stdin.write(line + '\n');
    return this.waitFor(answer);
  }
  signal(sig) {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill(sig);
  }
  async stop() {
    this.signal('SIGCONT');
    this.signal('SIGTERM');
    const timer = setTimeout(() => this.signal('SIGKILL'), 10000);
    const r = await this.exited;
    clearTimeout(timer);
    return r;
  }
}

// One simulated outstation of the demo on a free port.
async function startStation(ca, points, extra = '', args = []) {
  const child = new Child(SIM, ['--utc', ...args, '--station', 'port=0,ca=' + ca + ',points=' + points + extra],
    'iec104-sim ca=' + ca);
  const m = await child.waitFor(/listening on 127\.0\.0\.1:(\d+)/);
  child.port = Number(m[1]);
  return child;
}

// The demo's configuration on the stations' ports, with `extraTags` (XML)
// added to the tag list and `edit` applied to the text.
function writeConfig(dir, source, ports, extraTags = '', edit = (xml) => xml) {
  let xml = edit(fs.readFileSync(path.join(DEMO, source), 'utf8'));
  xml = xml.replace('<Port>2404</Port>', '<Port>' + ports[0] + '</Port>');
  if (ports[1]) xml = xml.replace('<Port>2405</Port>', '<Port>' + ports[1] + '</Port>');
  xml = xml.replace('</Tags>', extraTags + '\n  </Tags>');
  const file = path.join(dir, 'config.xml');
  fs.writeFileSync(file, xml);
  return file;
}

async function startMonitor(config, args = []) {
  const child = new Child(MONITOR, ['--http', '127.0.0.1:0', ...args, config], 'iec104-monitor');
  const m = await child.waitFor(/web view on (http:\/\/\S+)/);
  child.url = m[1];
  return child;
}

async function launchBrowser() {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // The sandbox needs a user that is not root.
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A test's processes and browser, stopped in reverse order by close().
class Setup {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'iec104-web-'));
    this.children = [];
    this.browser = null;
    this.pageErrors = [];
  }
  async station(ca, pointsFile, extra, args) {
    const s = await startStation(ca, path.join(DEMO, pointsFile), extra, args);
    this.children.push(s);
    return s;
  }
  async monitor(config, args) {
    const m = await startMonitor(config, args);
    this.children.push(m);
    return m;
  }
  async page(url) {
    if (!this.browser) this.browser = await launchBrowser();
    const page = await this.browser.newPage({ viewport: { width: 1400, height: 1000 } });
    page.on('pageerror', (e) => this.pageErrors.push(String(e)));
    // Refusals the test provokes show as failed loads; script errors do not look like that.
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) this.pageErrors.push(m.text());
    });
    page.on('dialog', (d) => { this.pageErrors.push('unexpected dialog: ' + d.message()); d.dismiss(); });
    await page.goto(url);
    return page;
  }
  // Stopped by SIGTERM, the monitor and the simulators end by themselves with status 0.
  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    const failed = [];
    for (const c of this.children.reverse()) {
      const r = await c.stop();
      if (r.code !== 0) failed.push(c.name + ' ended with ' + (r.signal || 'status ' + r.code) + ':\n' + c.output.slice(-4000));
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (failed.length) throw new Error(failed.join('\n'));
  }
}

// Resolves when `fn(arg)` is true in the page; fails with `what` after `ms`.
async function until(page, what, fn, arg, ms = WAIT_MS) {
  try {
    await page.waitForFunction(fn, arg, { timeout: ms, polling: 100 });
  } catch (e) {
    throw new Error('the page did not show: ' + what + '\n' + e.message);
  }
}

// Why browser tests cannot run here, or null when they can.
function missing() {
  if (!BUILD || !SOURCE) return 'IEC104_BUILD_DIR and IEC104_SOURCE_DIR are not set (run through ctest)';
  if (!findChromium()) return 'no chromium on PATH (Debian package chromium; scripts/install-deps.sh test)';
  try {
    require.resolve('playwright-core');
  } catch (_) {
    return 'playwright-core is not installed (tests/browser/run.sh installs it with npm ci)';
  }
  return null;
}

module.exports = { Setup, until, missing, writeConfig, WAIT_MS, execFileSync };
