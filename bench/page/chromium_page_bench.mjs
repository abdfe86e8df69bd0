// Page benchmark in headless Chromium, the twin of webkit_page_bench.cpp: a busy session (1,000
// orders, 500 positions, 150 prices) timed per state-update (parse, script, style and layout),
// then a quote flood, one message in flight at a time as the window shell delivers them, each
// parsed from its text in the page, with the renderer's own accounts of its main thread
// (script, style, layout, all tasks) per update.
//   node bench/page/chromium_page_bench.mjs [--frontend DIR] [--seconds 5] [--rate 100] [--frame-ms 33]
// --rate is the quotes arriving per second; as the program does, at most one update is made of
// them per --frame-ms (0: one per quote), showing the newest.
import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';
import { launchBrowser, openConnected } from '../../tests/page/harness.mjs';

const { values: args } = parseArgs({
  options: {
    frontend: { type: 'string' },
    seconds: { type: 'string', default: '5' },
    rate: { type: 'string', default: '100' },
    'frame-ms': { type: 'string', default: '33' },
  },
});
const seconds = Number(args.seconds);
const rate = Number(args.rate);
const frameMs = Number(args['frame-ms']);
const probe = readFileSync(new URL('../../tests/page/redraw_probe.js', import.meta.url), 'utf8');
const floodHook = readFileSync(new URL('./flood.js', import.meta.url), 'utf8');
const VARIANTS = 64;

const quantile = (xs, q) => {
  const sorted = xs.slice().sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))] : 0;
};

// Quotes at the rate for the time, made into at most one update per frame; one delivery in
// flight at a time, and an update that finds one under way replaces the one still waiting, as
// the shell keeps only the newest.
async function flood(page) {
  const f = { offered: 0, made: 0, delivered: 0, replaced: 0, roundTrips: [], inFlight: null, waiting: null };
  let held = null;
  let lastMade = null;
  const deliver = (sentAt) => {
    const t0 = performance.now();
    f.inFlight = page.evaluate(([k, at]) => window.__orvantixFlood.deliverText(k, at), [f.delivered++, sentAt]).then(() => {
      f.roundTrips.push(performance.now() - t0);
      f.inFlight = null;
      if (f.waiting !== null) {
        const next = f.waiting;
        f.waiting = null;
        deliver(next);
      }
    });
  };
  const started = performance.now();
  await new Promise((resolve) => {
    const timer = setInterval(() => {
      const elapsed = (performance.now() - started) / 1000;
      if (elapsed >= seconds) {
        clearInterval(timer);
        resolve();
        return;
      }
      const due = Math.floor(elapsed * rate) + 1 - f.offered;
      for (let i = 0; i < due; i++) {
        f.offered++;
        held = performance.timeOrigin + performance.now();
      }
      const now = performance.now();
      if (held === null || (lastMade !== null && now - lastMade < frameMs)) return;
      const sentAt = held;
      held = null;
      lastMade = now;
      f.made++;
      if (f.inFlight) {
        if (f.waiting !== null) f.replaced++;
        f.waiting = sentAt;
      } else {
        deliver(sentAt);
      }
    }, Math.max(1, 500 / rate));
  });
  f.seconds = (performance.now() - started) / 1000;
  while (f.inFlight) await f.inFlight;
  // The last delivery's frame settles before the page's figures are read.
  await new Promise((resolve) => setTimeout(resolve, 500));
  return f;
}

// The renderer main thread's time by kind, from a trace of the flood: each event's own time
// (its length less that of the events inside it), summed by the group its name belongs to.
const GROUPS = {
  // The DevTools call that hands the page its update: the payload's parse and the page's handling.
  delivery: ['Receive mojo message'],
  script: ['FunctionCall', 'EvaluateScript', 'v8.compile', 'v8.callFunction', 'v8.run', 'RunMicrotasks',
    'EventDispatch', 'FireAnimationFrame', 'TimerFire', 'MinorGC', 'MajorGC', 'V8.GC_SCAVENGER', 'V8.GC_MARK_COMPACTOR'],
  style: ['UpdateLayoutTree', 'RecalculateStyles', 'ParseAuthorStyleSheet'],
  layout: ['Layout', 'LocalFrameView::layout', 'LocalFrameView::performLayout'],
  paint: ['PrePaint', 'Paint', 'Layerize', 'PaintArtifactCompositor::Update', 'Commit', 'UpdateLayer'],
};
const GROUP_OF = new Map(Object.entries(GROUPS).flatMap(([group, names]) => names.map((n) => [n, group])));

function mainThreadTime(events) {
  const threads = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') threads.set(`${e.pid}:${e.tid}`, e.args.name);
  const mine = events.filter((e) => e.ph === 'X' && threads.get(`${e.pid}:${e.tid}`) === 'CrRendererMain')
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const out = { delivery: 0, script: 0, style: 0, layout: 0, paint: 0, busy: 0 };
  const stack = [];
  const close = (upTo) => {
    while (stack.length && stack.at(-1).end <= upTo) {
      const done = stack.pop();
      const group = GROUP_OF.get(done.name);
      if (group) out[group] += done.self / 1000;
    }
  };
  for (const e of mine) {
    close(e.ts);
    const dur = e.dur || 0;
    if (stack.length) stack.at(-1).self -= dur;
    else out.busy += dur / 1000;
    stack.push({ name: e.name, end: e.ts + dur, self: dur });
  }
  close(Infinity);
  return out;
}

const browser = await launchBrowser();
try {
  const p = await openConnected(browser, null, { clock: false, frontend: args.frontend, initScripts: [floodHook] });
  await p.page.evaluate(() => window.__orvantixFlood.arm());
  await p.page.fill('#ob-symbol', 'S001');
  await p.page.evaluate(probe);
  const first = await p.page.evaluate(() => {
    const figures = window.__orvantixRedrawProbe();
    return window.__orvantixRedrawSummary('headless Chromium', figures);
  });
  console.log('# ' + first);
  // The second flood sends the same payloads as an event nobody listens to: what making the
  // state costs before the page runs.
  for (const [label, event] of [['quote flood', 'state-update'], ['the same payloads to no listener', 'bench-unheard']]) {
    await p.page.evaluate(([e, n]) => window.__orvantixFlood.prepare(e, n), [event, VARIANTS]);
    await p.page.evaluate(() => window.__orvantixFlood.reset());
    await browser.startTracing(p.page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'toplevel'] });
    const f = await flood(p.page);
    const time = mainThreadTime(JSON.parse((await browser.stopTracing()).toString()).traceEvents);
    const page = await p.page.evaluate(() => window.__orvantixFlood.results());
    const per = (group) => (time[group] / f.delivered).toFixed(2);
    let line = `# ${label}, headless Chromium: ${(f.offered / f.seconds).toFixed(0)} quotes/s for ${f.seconds.toFixed(1)} s, ` +
      `made into ${(f.made / f.seconds).toFixed(1)} updates/s (one per ${frameMs} ms frame at most); delivered ${(f.delivered / f.seconds).toFixed(1)}/s (${f.replaced} waited and were replaced); delivery round trip ` +
      `median ${quantile(f.roundTrips, 0.5).toFixed(2)} ms, p95 ${quantile(f.roundTrips, 0.95).toFixed(2)} ms; ` +
      `main thread per delivered update: delivery call (parse and handling) ${per('delivery')} ms, ` +
      `other script ${per('script')} ms, style ${per('style')} ms, ` +
      `layout ${per('layout')} ms, paint ${per('paint')} ms, busy ${per('busy')} ms`;
    if (page.handled.count > 0) {
      line += `; page handling median ${page.handled.median.toFixed(2)} ms, p95 ${page.handled.p95.toFixed(2)} ms; ` +
        `quote on screen median ${page.onScreen.median.toFixed(1)} ms, p95 ${page.onScreen.p95.toFixed(1)} ms; ` +
        `${(page.frames / f.seconds).toFixed(1)} frames/s`;
    }
    console.log(line);
  }
  await p.close();
} finally {
  await browser.close();
}
