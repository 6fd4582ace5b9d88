// The monitor's web view: one snapshot, then live updates from the event
// stream. Plain JavaScript without a library. Every text that comes from the
// driver (names, errors, values) goes into the page through textContent or
// an Option's text, never as markup.
'use strict';

(function () {
  const RENDER_MS = 250;          // the screen changes at most this often
  const ROW_HEIGHT = 24;          // px, as --row in style.css
  const EVENT_ROW_HEIGHT = 20;    // px, as .event in style.css
  const HISTORY_MS = 10 * 60000;  // trend points kept per tag
  const HISTORY_MAX = 4000;
  const EVENTS_KEPT = 5000;
  const COLORS = ['#1d4ed8', '#c2410c', '#15803d', '#a21caf', '#0e7490', '#b91c1c', '#4d7c0f', '#7c3aed'];
  const BINARY_TYPES = new Set(['DI', 'DIS', 'DO', 'DO_S', 'DPI']);
  const QUALITY = [
    [0x80, 'IV', 'invalid'],
    [0x40, 'NT', 'not topical: not current, as after a link loss'],
    [0x20, 'SB', 'substituted by an operator or another source'],
    [0x10, 'BL', 'blocked: held at its last state'],
    [0x01, 'OV', 'overflow: outside the measurand\'s range'],
  ];
  const FINAL_COMMAND_STATES = new Set([4, 5, 6, 7, 8]);

  const $ = (id) => document.getElementById(id);
  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // The model: what the last snapshot and the updates after it said.
  const model = {
    tags: [],            // {index, name, station, ioa, type, command}
    value: [], quality: [], time: [], ok: [],
    changedAt: [],       // browser time of the last change, for the highlight
    history: [],         // per tag: {t: [], v: [], q: []}
    stations: [],
    stationState: new Map(),
    commands: new Map(), // tag position -> latest command status
    commandLog: [],      // every command step, in order
    events: [],          // oldest first
    driver: '',
    offset: 0,           // monitor's clock minus this browser's
    commandsAllowed: false,
  };
  const view = {
    filtered: [], dirtyRows: true, dirtyStations: true, dirtyEvents: true, dirtyTrend: true,
    plotted: [], eventsPaused: false, eventsHeld: 0, shownEvents: [], lastRender: 0,
    rows: [], commandLife: [], eventRows: [],
    counts: { updates: 0, tagChanges: 0, events: 0, renders: 0 },  // for the load benchmark
  };
  window.monitorCounts = view.counts;

  const monitorNow = () => Date.now() + model.offset;

  function pad(n, w) { return String(n).padStart(w || 2, '0'); }
  function timeText(ms, withDate) {
    if (!ms) return '';
    const d = new Date(ms);
    const t = pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + '.' + pad(d.getMilliseconds(), 3);
    const today = new Date(monitorNow());
    if (!withDate && d.toDateString() === today.toDateString()) return t;
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + t;
  }
  function ageText(ms) {
    if (ms < 0) return '-' + ageText(-ms);
    const s = ms / 1000;
    if (s < 10) return s.toFixed(1) + 's';
    if (s < 60) return Math.floor(s) + 's';
    if (s < 3600) return Math.floor(s / 60) + 'm' + pad(Math.floor(s % 60)) + 's';
    if (s < 86400) return Math.floor(s / 3600) + 'h' + pad(Math.floor((s % 3600) / 60)) + 'm';
    return Math.floor(s / 86400) + 'd' + pad(Math.floor((s % 86400) / 3600)) + 'h';
  }
  function valueText(v, type) {
    if (v === null || v === undefined) return '';
    if (type === 'DPI') return v + ' ' + (['intermediate', 'off', 'on', 'faulty'][v] || '');
    if (Number.isInteger(v)) return String(v);
    return String(Number(v.toPrecision(7)));
  }
  function qualityLetters(q) {
    const out = [];
    let rest = q;
    for (const [bit, letters, meaning] of QUALITY) {
      if (q & bit) out.push([letters, meaning]);
      rest &= ~bit;
    }
    if (rest) out.push(['0x' + rest.toString(16), 'other quality bits']);
    return out;
  }

  // ---- the model from the stream --------------------------------------------------------

  function applySnapshot(s) {
    const sameTags = model.tags.length === s.tags.length &&
      model.tags.every((t, i) => t.name === s.tags[i].name && t.station === s.tags[i].station);
    model.tags = s.tags;
    const n = s.tags.length;
    if (!sameTags) {
      model.value = new Array(n).fill(null);
      model.quality = new Uint8Array(n);
      model.time = new Float64Array(n);
      model.ok = new Uint8Array(n);
      model.changedAt = new Float64Array(n);
      model.history = new Array(n).fill(null);
      view.plotted = [];
      fillStationFilter(s.stations);
    }
    model.commandsAllowed = !!s.commands_allowed;
    model.driver = s.driver;
    model.offset = s.now - Date.now();
    for (const v of s.values) setValue(v, s.now, false);
    applyStations(s.stations);
    model.commands = new Map();
    for (const c of s.commands) model.commands.set(c.tag, c);
    model.commandLog = [];
    for (const e of view.commandLife) e.from = 0;
    model.events = s.events.slice(-EVENTS_KEPT);
    view.eventsHeld = 0;
    setupCommands();
    refilter();
    view.dirtyStations = view.dirtyEvents = view.dirtyTrend = true;
  }

  function applyUpdate(u) {
    model.offset = u.now - Date.now();
    view.counts.updates++;
    if (u.tags) view.counts.tagChanges += u.tags.length;
    if (u.events) view.counts.events += u.events.length;
    if (u.driver !== undefined) model.driver = u.driver;
    if (u.tags) for (const v of u.tags) setValue(v, u.now, true);
    if (u.stations) applyStations(u.stations);
    if (u.commands) for (const c of u.commands) applyCommand(c);
    if (u.events) {
      for (const e of u.events) model.events.push(e);
      if (model.events.length > EVENTS_KEPT) model.events.splice(0, model.events.length - EVENTS_KEPT);
      if (view.eventsPaused) view.eventsHeld += u.events.length;
      view.dirtyEvents = true;
    }
    view.dirtyRows = view.dirtyTrend = true;
  }

  function setValue([i, v, q, t], now, isChange) {
    if (i >= model.tags.length) return;
    model.value[i] = v;
    model.quality[i] = q;
    model.time[i] = t;
    model.ok[i] = v !== null ? 1 : 0;
    if (isChange) model.changedAt[i] = Date.now();
    let h = model.history[i];
    if (!h) h = model.history[i] = { t: [], v: [], q: [] };
    if (v === null) return;
    h.t.push(now); h.v.push(v); h.q.push(q);
    const cut = now - HISTORY_MS;
    let drop = 0;
    while (drop < h.t.length - 1 && (h.t[drop] < cut || h.t.length - drop > HISTORY_MAX)) drop++;
    if (drop) { h.t.splice(0, drop); h.v.splice(0, drop); h.q.splice(0, drop); }
  }

  function applyStations(stations) {
    model.stations = stations;
    model.stationState = new Map(stations.map((s) => [s.name, s.state_code]));
    view.dirtyStations = view.dirtyRows = true;
  }

  // ---- stations --------------------------------------------------------------------------

  // One card per station, made once and then only its changed texts set.
  function renderStations() {
    const box = $('stations');
    const now = monitorNow();
    const cards = view.stationCards || (view.stationCards = new Map());
    const seen = new Set();
    model.stations.forEach((s, position) => {
      seen.add(s.name);
      let card = cards.get(s.name);
      if (!card) {
        card = el('div', 'station');
        card.dataset.station = s.name;
        const h = el('h3');
        card.stateText = el('span', 'state');
        h.append(el('span', 'name', s.name), card.stateText);
        card.list = el('dl');
        card.append(h, card.list);
        card.items = new Map();
        cards.set(s.name, card);
      }
      if (box.children[position] !== card) box.insertBefore(card, box.children[position] || null);
      const cls = 'station state-' + s.state_code;
      if (card.className !== cls) card.className = cls;
      card.dataset.state = s.state;
      card.dataset.since = String(s.since);
      card.dataset.linksLost = String(s.links_lost);
      setText(card.stateText, s.state);
      const items = [
        ['since', s.since ? timeText(s.since) + ' (' + ageText(now - s.since) + ')' : '', 'since'],
        ['address', s.address + ':' + s.port + '  CA ' + s.common_address],
        ['links lost', String(s.links_lost), 'links-lost'],
        ['connections', String(s.connections_made)],
        ['I-frames in / out', s.i_frames_received + ' / ' + s.i_frames_sent],
        ['sequence errors', String(s.sequence_errors)],
        ['t1 expiries', String(s.t1_expiries)],
      ];
      // Redundant paths, where the driver reports them.
      if (Array.isArray(s.paths)) {
        for (const p of s.paths) {
          items.push(['path ' + p.path + ' ' + p.address + ':' + p.port,
            p.role + (p.since ? ' since ' + timeText(Date.parse(p.since)) : '') + ', lost ' + p.links_lost, 'paths path-' + p.role]);
        }
      }
      if (s.last_error) items.push(['last error', timeText(s.last_error_at) + ': ' + s.last_error, 'error']);
      const wanted = new Set(items.map((it) => it[0]));
      for (const [label, item] of card.items) {
        if (!wanted.has(label)) { item.dt.remove(); item.dd.remove(); card.items.delete(label); }
      }
      for (const [label, text, cls] of items) {
        let item = card.items.get(label);
        if (!item) {
          item = { dt: el('dt', cls, label), dd: el('dd', cls) };
          card.list.append(item.dt, item.dd);
          card.items.set(label, item);
        }
        setText(item.dd, text);
      }
    });
    for (const [name, card] of cards) if (!seen.has(name)) { card.remove(); cards.delete(name); }
    setText($('driver'), 'driver ' + model.driver);
  }

  function fillStationFilter(stations) {
    const select = $('station-filter');
    const keep = select.value;
    select.replaceChildren(new Option('all', ''));
    const names = new Set(stations.map((s) => s.name));
    for (const t of model.tags) names.add(t.station);
    for (const name of names) select.append(new Option(name, name));
    select.value = names.has(keep) ? keep : '';
  }

  // ---- the tag table (only the rows in sight exist) ---------------------------------------

  function rowProblem(i) {
    const q = model.quality[i];
    return (q & 0x80) || (q & 0x40) || model.stationState.get(model.tags[i].station) !== 3 || !model.ok[i];
  }

  function refilter() {
    const station = $('station-filter').value;
    const name = $('name-filter').value.toLowerCase();
    const problems = $('problem-filter').checked;
    const out = [];
    for (let i = 0; i < model.tags.length; i++) {
      const t = model.tags[i];
      if (station && t.station !== station) continue;
      if (name && !t.name.toLowerCase().includes(name)) continue;
      if (problems && !rowProblem(i)) continue;
      out.push(i);
    }
    view.filtered = out;
    $('tag-spacer').style.height = out.length * ROW_HEIGHT + 'px';
    $('tag-count').textContent = out.length === model.tags.length ? model.tags.length + ' tags'
      : out.length + ' of ' + model.tags.length + ' tags';
    view.dirtyRows = true;
  }

  // Text that is already there is not set again: the browser then has
  // nothing to lay out for the rows that did not change.
  function setText(node, text) {
    if (node.shownText !== text) { node.shownText = text; node.textContent = text; }
  }

  function makeRow() {
    const row = el('div', 'tag-row');
    row.setAttribute('role', 'row');
    const cells = {};
    for (const c of ['plot', 'index', 'station', 'name', 'type', 'ioa', 'value', 'quality', 'time', 'age']) {
      cells[c] = el('span', 'c-' + c);
      row.append(cells[c]);
    }
    const box = el('input', 'plot-box');
    box.type = 'checkbox';
    box.title = 'Show on the trend';
    box.addEventListener('change', () => togglePlot(row.tagPosition, box.checked));
    cells.plot.append(box);
    row.cells = cells;
    row.box = box;
    return row;
  }

  function renderRows() {
    const scroll = $('tag-scroll');
    const first = Math.max(0, Math.floor(scroll.scrollTop / ROW_HEIGHT) - 5);
    const count = Math.min(view.filtered.length - first, Math.ceil(scroll.clientHeight / ROW_HEIGHT) + 10);
    const rows = $('tag-rows');
    rows.style.transform = 'translateY(' + first * ROW_HEIGHT + 'px)';
    while (view.rows.length < count) { const r = makeRow(); view.rows.push(r); rows.append(r); }
    const now = monitorNow();
    const recent = Date.now() - 1000;
    for (let k = 0; k < view.rows.length; k++) {
      const row = view.rows[k];
      if (k >= count) { row.hidden = true; continue; }
      row.hidden = false;
      const i = view.filtered[first + k];
      const t = model.tags[i];
      const c = row.cells;
      row.tagPosition = i;
      row.dataset.tag = t.name;
      const q = model.quality[i];
      const stale = model.stationState.get(t.station) !== 3;
      const never = !model.ok[i] || !model.time[i];
      const cls = 'tag-row' + (q & 0x80 ? ' invalid' : '') + (q & 0x40 ? ' not-topical' : '') +
        (stale ? ' stale' : '') + (never ? ' never' : '') + (model.changedAt[i] > recent ? ' changed' : '');
      if (row.className !== cls) row.className = cls;
      setText(c.index, String(t.index));
      setText(c.station, t.station);
      c.station.title = t.station;
      setText(c.name, t.name);
      c.name.title = t.name + (t.command ? ' (command tag)' : '');
      setText(c.type, t.type);
      setText(c.ioa, String(t.ioa));
      setText(c.value, !model.ok[i] ? 'read failed' : model.time[i] ? valueText(model.value[i], t.type) : '');
      if (c.quality.shownQuality !== q) {
        c.quality.shownQuality = q;
        c.quality.replaceChildren();
        for (const [letters, meaning] of qualityLetters(q)) {
          const s = el('span', 'q q-' + (letters.startsWith('0x') ? 'other' : letters), letters);
          s.title = meaning;
          c.quality.append(s);
        }
      }
      setText(c.time, model.time[i] ? timeText(model.time[i]) : 'never');
      c.time.title = model.time[i] ? timeText(model.time[i], true) : 'no value yet';
      setText(c.age, model.time[i] ? ageText(now - model.time[i]) : '');
      row.box.checked = view.plotted.includes(i);
      row.box.disabled = !view.plotted.includes(i) && view.plotted.length >= COLORS.length;
      const color = view.plotted.indexOf(i);
      row.box.style.accentColor = color >= 0 ? COLORS[color] : '';
    }
  }

  // ---- trends ------------------------------------------------------------------------------

  function togglePlot(i, on) {
    const at = view.plotted.indexOf(i);
    if (on && at < 0 && view.plotted.length < COLORS.length) {
      view.plotted.push(i);
      fetchHistory(i);
    }
    if (!on && at >= 0) view.plotted.splice(at, 1);
    view.dirtyTrend = view.dirtyRows = true;
  }

  // The monitor keeps each tag's latest changes: a trend opened now starts
  // with them, before what this page has seen itself.
  function fetchHistory(i) {
    fetch('/api/history?tag=' + i)
      .then((r) => (r.ok ? r.json() : []))
      .then((points) => {
        const h = model.history[i] || (model.history[i] = { t: [], v: [], q: [] });
        const first = h.t.length ? h.t[0] : Infinity;
        const older = points.filter((p) => p[0] < first && p[1] !== null);
        if (!older.length) return;
        h.t.unshift(...older.map((p) => p[0]));
        h.v.unshift(...older.map((p) => p[1]));
        h.q.unshift(...older.map((p) => p[2]));
        view.dirtyTrend = true;
        schedule();
      })
      .catch(() => {});
  }

  function renderLegend() {
    const legend = $('trend-legend');
    legend.replaceChildren();
    view.plotted.forEach((i, k) => {
      const t = model.tags[i];
      const h = model.history[i];
      const item = el('span', 'series');
      item.dataset.tag = t.name;
      item.dataset.points = h ? h.t.length : 0;
      item.dataset.first = h && h.t.length ? h.t[0] : 0;
      const sw = el('span', 'swatch');
      sw.style.background = COLORS[k];
      item.append(sw, el('span', 'name', t.name + ' '), el('span', 'last', model.ok[i] ? valueText(model.value[i], t.type) : ''));
      const remove = el('button', '', '×');
      remove.type = 'button';
      remove.title = 'Remove from the trend';
      remove.addEventListener('click', () => togglePlot(i, false));
      item.append(remove);
      legend.append(item);
    });
  }

  function renderTrend() {
    renderLegend();
    const canvas = $('trend');
    const ratio = window.devicePixelRatio || 1;
    const cssWidth = canvas.clientWidth || 600;
    const binaries = view.plotted.filter((i) => BINARY_TYPES.has(model.tags[i].type));
    const analogs = view.plotted.filter((i) => !BINARY_TYPES.has(model.tags[i].type));
    const laneHeight = 28;
    const analogHeight = analogs.length || !binaries.length ? 200 : 0;
    const cssHeight = 30 + analogHeight + binaries.length * laneHeight;
    canvas.style.height = cssHeight + 'px';
    canvas.width = Math.round(cssWidth * ratio);
    canvas.height = Math.round(cssHeight * ratio);
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, cssWidth, cssHeight);
    g.font = '11px system-ui, sans-serif';
    const left = 56, right = cssWidth - 8, top = 6;
    const span = Number($('trend-window').value) * 1000;
    const end = monitorNow(), start = end - span;
    const x = (t) => left + (right - left) * (t - start) / span;

    // Time grid.
    g.strokeStyle = '#e5e7eb'; g.fillStyle = '#66707c'; g.lineWidth = 1;
    const step = span <= 60000 ? 10000 : span <= 300000 ? 60000 : 120000;
    for (let t = Math.ceil(start / step) * step; t <= end; t += step) {
      g.beginPath(); g.moveTo(x(t), top); g.lineTo(x(t), cssHeight - 18); g.stroke();
      const d = new Date(t);
      g.fillText(pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()), x(t) - 22, cssHeight - 5);
    }
    if (!view.plotted.length) {
      g.fillText('No tag plotted', left + 8, top + 20);
      return;
    }
    // Analog tags share one axis, scaled to what is in sight.
    if (analogs.length) {
      let lo = Infinity, hi = -Infinity;
      for (const i of analogs) {
        const h = model.history[i];
        if (!h) continue;
        for (let k = 0; k < h.t.length; k++) {
          if (h.t[k] < start && k + 1 < h.t.length && h.t[k + 1] < start) continue;
          lo = Math.min(lo, h.v[k]); hi = Math.max(hi, h.v[k]);
        }
      }
      if (!isFinite(lo)) { lo = 0; hi = 1; }
      if (hi - lo < 1e-9) { lo -= 0.5; hi += 0.5; }
      const y = (v) => top + analogHeight - 8 - (analogHeight - 16) * (v - lo) / (hi - lo);
      g.fillStyle = '#66707c';
      g.fillText(String(Number(hi.toPrecision(4))), 2, y(hi) + 4);
      g.fillText(String(Number(lo.toPrecision(4))), 2, y(lo) + 4);
      for (const i of analogs) drawSeries(g, model.history[i], COLORS[view.plotted.indexOf(i)], x, y, start, end, false);
    }
    binaries.forEach((i, k) => {
      const base = top + analogHeight + k * laneHeight;
      const isDouble = model.tags[i].type === 'DPI';
      const maxV = isDouble ? 3 : 1;
      const y = (v) => base + laneHeight - 6 - (laneHeight - 12) * Math.min(Math.max(v, 0), maxV) / maxV;
      g.fillStyle = '#66707c';
      const name = model.tags[i].name;
      g.fillText(name.length > 9 ? name.slice(0, 8) + '…' : name, 2, base + laneHeight / 2 + 4);
      g.strokeStyle = '#eef0f3';
      g.beginPath(); g.moveTo(left, base + laneHeight); g.lineTo(right, base + laneHeight); g.stroke();
      drawSeries(g, model.history[i], COLORS[view.plotted.indexOf(i)], x, y, start, end, true);
    });
  }

  // A line (or steps) through the points; stretches whose quality is IV or NT
  // are dashed, and the value holds until the next point or now.
  function drawSeries(g, h, color, x, y, start, end, steps) {
    if (!h || !h.t.length) return;
    g.strokeStyle = color; g.lineWidth = 2;
    for (let k = 0; k < h.t.length; k++) {
      const t0 = h.t[k], t1 = k + 1 < h.t.length ? h.t[k + 1] : end;
      if (t1 < start) continue;
      const bad = (h.q[k] & 0xC0) !== 0;
      g.setLineDash(bad ? [4, 4] : []);
      g.globalAlpha = bad ? 0.5 : 1;
      g.beginPath();
      const xa = x(Math.max(t0, start)), xb = x(t1);
      if (steps || k + 1 >= h.t.length) {
        g.moveTo(xa, y(h.v[k])); g.lineTo(xb, y(h.v[k]));
        if (k + 1 < h.t.length) g.lineTo(xb, y(h.v[k + 1]));
      } else {
        g.moveTo(xa, y(h.v[k])); g.lineTo(xb, y(h.v[k + 1]));
      }
      g.stroke();
    }
    g.setLineDash([]); g.globalAlpha = 1;
  }

  // ---- events ------------------------------------------------------------------------------

  // The list, newest first; only the rows in sight exist, as in the tag table.
  function renderEvents() {
    $('events-pause').textContent = view.eventsPaused ? 'Resume' : 'Pause';
    $('events-note').textContent = view.eventsPaused ? (view.eventsHeld + ' new while paused') : '';
    $('events-count').textContent = model.events.length + (model.events.length >= EVENTS_KEPT ? ' (latest)' : '');
    if (!view.eventsPaused || !view.shownEvents) {
      const filter = $('events-filter').value.toLowerCase();
      const all = model.events;
      const out = [];
      for (let k = all.length - 1; k >= 0; k--) {
        const e = all[k];
        if (filter && !(e.station + ' ' + (e.tag || '') + ' ' + e.text).toLowerCase().includes(filter)) continue;
        out.push(e);
      }
      view.shownEvents = out;
    }
    renderEventRows();
  }

  function renderEventRows() {
    const shown = view.shownEvents || [];
    const scroll = $('events');
    $('events-spacer').style.height = shown.length * EVENT_ROW_HEIGHT + 'px';
    const first = Math.max(0, Math.floor(scroll.scrollTop / EVENT_ROW_HEIGHT) - 5);
    const count = Math.max(0, Math.min(shown.length - first, Math.ceil(scroll.clientHeight / EVENT_ROW_HEIGHT) + 10));
    const rows = $('events-rows');
    rows.style.transform = 'translateY(' + first * EVENT_ROW_HEIGHT + 'px)';
    while (view.eventRows.length < count) {
      const row = el('div', 'event');
      row.cells = [el('span', 'e-time'), el('span', 'e-station'), el('span', 'e-tag'), el('span', 'e-text')];
      row.append(...row.cells);
      view.eventRows.push(row);
      rows.append(row);
    }
    for (let k = 0; k < view.eventRows.length; k++) {
      const row = view.eventRows[k];
      if (k >= count) { row.hidden = true; continue; }
      row.hidden = false;
      const e = shown[first + k];
      if (row.event === e) continue;
      row.event = e;
      row.className = 'event kind-' + e.kind;
      row.cells[0].textContent = timeText(e.time) + (e.time_tag ? ' t' : '');
      row.cells[0].title = timeText(e.time, true) + (e.time_tag ? ': the time tag the outstation sent' : ': when the monitor learnt of it');
      row.cells[1].textContent = e.station;
      row.cells[2].textContent = e.tag || '';
      row.cells[3].textContent = e.text;
      row.cells[3].title = e.text;
      if (e.seq !== undefined) row.dataset.seq = String(e.seq); else delete row.dataset.seq;
      row.title = e.kind + (e.seq !== undefined ? ' #' + e.seq : '');
    }
  }

  function csvCell(text) {
    let s = String(text === null || text === undefined ? '' : text);
    // A cell a spreadsheet would run as a formula is kept as text.
    if (/^[=+\-@\t\r]/.test(s)) s = '\'' + s;
    return /[",\n\r]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }

  function downloadEvents() {
    const lines = ['time,time_tag,station,tag,kind,text,seq'];
    for (const e of model.events) {
      lines.push([new Date(e.time).toISOString(), e.time_tag ? 'yes' : 'no', e.station, e.tag, e.kind, e.text,
        e.seq === undefined ? '' : e.seq].map(csvCell).join(','));
    }
    const blob = new Blob([lines.join('\r\n') + '\r\n'], { type: 'text/csv' });
    const a = el('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'iec104-events.csv';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  // ---- commands (only when the monitor allows them) ----------------------------------------

  function setupCommands() {
    const existing = $('commands-section');
    if (!model.commandsAllowed) { if (existing) existing.remove(); return; }
    const commandTags = [];
    model.tags.forEach((t, i) => { if (t.command) commandTags.push(i); });
    if (existing) return;
    const section = el('section');
    section.id = 'commands-section';
    section.append(el('h2', '', 'Commands'));
    const form = el('div', 'command-form');
    const select = el('select');
    select.id = 'command-tag';
    for (const i of commandTags) {
      const t = model.tags[i];
      select.append(new Option(t.name + ' (' + t.station + ', IOA ' + t.ioa + ', ' + t.type + ')', String(i)));
    }
    const value = el('input');
    value.id = 'command-value';
    value.type = 'text';
    value.inputMode = 'decimal';
    value.placeholder = 'value';
    value.size = 8;
    const send = el('button', '', 'Send…');
    send.id = 'command-send';
    send.type = 'button';
    send.disabled = !commandTags.length;
    form.append(el('label', '', 'Tag '), select, el('label', '', 'Value '), value, send);
    const life = el('div', 'command-life');
    life.id = 'command-life';
    section.append(form, el('p', 'note', commandTags.length ? 'Each command is confirmed first; its life shows below.'
      : 'The configuration has no command tags.'), life);
    document.querySelector('main').append(section);

    const dialog = el('dialog');
    dialog.id = 'command-confirm';
    const question = el('p');
    const buttons = el('div', 'command-form');
    const cancel = el('button', '', 'Cancel');
    cancel.type = 'button';
    const ok = el('button', '', 'Send command');
    ok.type = 'button';
    ok.id = 'command-confirm-send';
    buttons.append(cancel, ok);
    dialog.append(el('h2', '', 'Send a command?'), question, buttons);
    document.body.append(dialog);
    let pending = null;
    send.addEventListener('click', () => {
      const i = Number(select.value);
      const text = value.value.trim();
      if (text === '' || !isFinite(Number(text))) { value.setCustomValidity('a number'); value.reportValidity(); return; }
      value.setCustomValidity('');
      const t = model.tags[i];
      pending = { tag: i, value: text };
      question.textContent = 'Send ' + text + ' to ' + t.name + ' (station ' + t.station + ', IOA ' + t.ioa + ', ' +
        t.type + ')? The outstation will act on it.';
      dialog.showModal();
    });
    cancel.addEventListener('click', () => { pending = null; dialog.close(); });
    ok.addEventListener('click', () => {
      dialog.close();
      if (pending) sendCommand(pending.tag, pending.value);
      pending = null;
    });
  }

  // Every command step the page was told of, in order; a command shown on
  // the page owns the steps of its tag that came after it was sent (the
  // driver takes one command per tag at a time).
  function sendCommand(i, valueText) {
    const entry = { tag: i, value: valueText, sentAt: monitorNow(), from: model.commandLog.length, result: 'sending', done: false };
    view.commandLife.unshift(entry);
    renderCommandLife();
    const body = new URLSearchParams({ tag: String(i), value: valueText });
    fetch('/api/command', { method: 'POST', headers: { 'X-Monitor-Command': '1' }, body })
      .then((r) => r.json().catch(() => ({ ok: false, error: 'HTTP ' + r.status })))
      .then((reply) => {
        if (reply.ok) {
          if (!entry.done) entry.result = 'sent';
        } else {
          entry.result = 'not sent: ' + reply.error;
          entry.done = entry.failed = true;
        }
        renderCommandLife();
      })
      .catch((err) => { entry.result = 'not sent: ' + err; entry.done = entry.failed = true; renderCommandLife(); });
  }

  function applyCommand(c) {
    model.commands.set(c.tag, c);
    if (c.state_code === 0) return;
    model.commandLog.push(c);
    for (const entry of view.commandLife) {
      if (entry.tag !== c.tag || entry.done || entry.failed) continue;
      if (FINAL_COMMAND_STATES.has(c.state_code)) {
        entry.done = true;
        entry.failed = c.state_code !== 4;
        entry.result = c.state;
      }
      break;
    }
    renderCommandLife();
  }

  function renderCommandLife() {
    const box = $('command-life');
    if (!box) return;
    box.replaceChildren();
    for (const e of view.commandLife.slice(0, 20)) {
      const t = model.tags[e.tag];
      const item = el('div', 'command' + (e.done ? (e.failed ? ' failed' : ' ok') : ''));
      item.dataset.tag = t.name;
      item.dataset.result = e.result;
      item.append(el('div', 'what', timeText(e.sentAt) + '  ' + t.name + ' ← ' + e.value));
      const steps = el('div', 'steps');
      for (let k = e.from; k < model.commandLog.length; k++) {
        const s = model.commandLog[k];
        if (s.tag !== e.tag) continue;
        steps.append(el('span', 'step', s.state + (s.cause ? ' (cause ' + s.cause + (s.negative ? ', negative' : '') + ')' : '') +
          ' ' + timeText(s.changed)));
        if (FINAL_COMMAND_STATES.has(s.state_code)) break;
      }
      item.append(steps, el('div', 'result', e.result));
      box.append(item);
    }
  }

  // ---- the live connection and the render loop ---------------------------------------------

  function connect() {
    const source = new EventSource('/api/stream');
    const link = $('link');
    source.addEventListener('open', () => { link.textContent = 'live'; link.className = 'link up'; });
    source.addEventListener('error', () => { link.textContent = 'reconnecting'; link.className = 'link down'; });
    source.addEventListener('snapshot', (m) => { applySnapshot(JSON.parse(m.data)); schedule(); });
    source.addEventListener('update', (m) => { applyUpdate(JSON.parse(m.data)); schedule(); });
  }

  let timer = 0;
  function schedule() {
    if (timer) return;
    const wait = Math.max(0, view.lastRender + RENDER_MS - performance.now());
    timer = setTimeout(() => { timer = 0; requestAnimationFrame(render); }, wait);
  }

  function render() {
    view.lastRender = performance.now();
    if ($('problem-filter').checked && view.dirtyRows) refilter();
    if (view.dirtyStations) renderStations();
    renderRows();
    if (view.dirtyEvents) renderEvents();
    renderTrend();
    $('clock').textContent = timeText(monitorNow(), true);
    view.dirtyRows = view.dirtyStations = view.dirtyEvents = view.dirtyTrend = false;
    view.counts.renders++;
  }

  $('tag-scroll').addEventListener('scroll', () => requestAnimationFrame(renderRows), { passive: true });
  for (const id of ['station-filter', 'name-filter', 'problem-filter']) {
    $(id).addEventListener('input', () => { refilter(); renderRows(); });
  }
  $('trend-window').addEventListener('change', () => renderTrend());
  $('trend-clear').addEventListener('click', () => { view.plotted = []; renderTrend(); renderRows(); });
  $('events').addEventListener('scroll', () => requestAnimationFrame(renderEventRows), { passive: true });
  $('events-filter').addEventListener('input', () => { view.shownEvents = null; renderEvents(); });
  $('events-pause').addEventListener('click', () => {
    view.eventsPaused = !view.eventsPaused;
    view.eventsHeld = 0;
    view.dirtyEvents = true;
    renderEvents();
  });
  $('events-csv').addEventListener('click', downloadEvents);
  window.addEventListener('resize', () => { view.dirtyTrend = true; schedule(); });
  // Ages and the trend move on also when nothing arrives.
  setInterval(schedule, 1000);
  connect();
})();
