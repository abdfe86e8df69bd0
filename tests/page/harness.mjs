// Page test harness: headless Chromium over the real assets and the real bridge.js, with a
// stand-in native side that records every invocation, answers from a table and pushes events.
//
// Usage (node --test):
//   const browser = await launchBrowser();            // once per file; browser.close() after
//   const p = await openPage(browser, { answers: { get_state: { value: {...} } } });
//   await p.push('state-update', { state });          // an event from the native side
//   await p.calls('connect');                         // [{cmd, args}, ...] in call order
//   await p.answer('connect', { error: 'boom' });     // change an answer later
//   await p.answer('connect', { hold: true });        // keep the call pending ...
//   await p.reply('connect', { value: null });        // ... and answer the oldest held one
//   await p.reply('connect', { value: null }, { newest: true });  // ... or the newest
//   await p.page.clock.runFor(1000);                  // timers run on Playwright's clock
//   await p.close();
// An answer is {value} (success), {error: text} (rejection) or {hold: true}. Commands without an
// entry answer null. Replies arrive in a microtask, so they do not wait for the fake clock.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { frontendDir, startServer } from './server.mjs';

export const VERSION = '0.9.119 (a5539283)';

export const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function defaultConfig(overrides = {}) {
  return {
    broker_type: 'dxtrade', base_url: 'https://demo.example.test', username: 'trader', password: '',
    gateway_address: '', client_id: null, account_id: '', allow_live: false, theme: null,
    ...overrides,
  };
}

export function defaultAnswers() {
  return {
    get_version: { value: VERSION },
    get_hotkeys: { value: [] },
    get_config: { value: defaultConfig() },
    get_state: { value: { connected: false, account: null, state: null } },
    get_short_locate_destinations: { value: [] },
  };
}

// Runs in the page before any of its scripts: the transport that bridge.js posts into.
function standInTransport(initialAnswers) {
  const answers = initialAnswers;
  const calls = [];
  const held = [];
  const send = (message) => queueMicrotask(() => window.__orvantixDeliver(message));
  const replyWith = (id, entry) => {
    if (entry && Object.prototype.hasOwnProperty.call(entry, 'error')) {
      send({ kind: 'reply', id, ok: false, error: entry.error });
    } else {
      send({ kind: 'reply', id, ok: true, value: entry && 'value' in entry ? entry.value : null });
    }
  };
  Object.defineProperty(window, '__standIn', {
    value: {
      calls,
      answers,
      held,
      reply(cmd, entry, newest) {
        const at = newest ? held.findLastIndex((h) => h.cmd === cmd) : held.findIndex((h) => h.cmd === cmd);
        if (at < 0) return false;
        const [call] = held.splice(at, 1);
        replyWith(call.id, entry);
        return true;
      },
    },
  });
  window.webkit = {
    messageHandlers: {
      orvantix: {
        postMessage(text) {
          const { id, cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          const entry = answers[cmd];
          if (entry && entry.hold) held.push({ id, cmd });
          else replyWith(id, entry);
        },
      },
    },
  };
}

// lang: a locale such as "de-DE" for the whole browser, as a trader's desktop gives it: its
// interface language (--lang) and the process's LANG.
export async function launchBrowser({ lang } = {}) {
  if (!lang) return chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
  return chromium.launch({
    executablePath: '/usr/bin/chromium', args: [...chromiumArgs, `--lang=${lang}`],
    env: { ...process.env, LANG: `${lang.replace('-', '_')}.UTF-8`, LANGUAGE: lang.replace('-', '_') },
  });
}

// Opens the page with the stand-in native side. Options:
//   answers: entries merged over defaultAnswers();  clock: false to keep real timers;
//   time: the fake clock's start;  viewport: {width, height} (default the window's 1000 x 620);
//   waitForStartup: false to return before get_state has been invoked;  locale: the page's locale;
//   frontend: another page folder to serve;  initScripts: texts run at document start after bridge.js.
export async function openPage(browser, options = {}) {
  const server = await startServer(options.frontend);
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1000, height: 620 },
    ...(options.locale ? { locale: options.locale } : {}),
  });
  // The stand-in answers in microtasks, so a wait that ends at all ends soon; its limit only
  // keeps a page that never gets there from hanging the run, and a machine whose cores are all
  // busy can take several seconds to load a page. Speed is the benchmarks' to check.
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  if (options.clock !== false) {
    // Paused from the start: timers move only when a test runs the clock (runFor, fastForward).
    // The installed clock runs in real time until the pause, which must still lie ahead of it:
    // a minute's lead keeps a slow machine from passing it first (the page has no timers yet).
    const start = new Date(options.time || '2026-03-02T15:00:00Z').getTime();
    await page.clock.install({ time: start - 59000 });
    await page.clock.pauseAt(start + 1000);
  }
  const answers = { ...defaultAnswers(), ...(options.answers || {}) };
  await page.addInitScript(standInTransport, answers);
  await page.addInitScript({ content: readFileSync(join(options.frontend || frontendDir, 'bridge.js'), 'utf8') });
  for (const content of options.initScripts || []) await page.addInitScript({ content });
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await page.goto(server.url);
  const p = {
    page,
    errors,
    calls: (cmd) => page.evaluate((c) => window.__standIn.calls.filter((x) => !c || x.cmd === c), cmd),
    clearCalls: () => page.evaluate(() => { window.__standIn.calls.length = 0; }),
    answer: (cmd, entry) => page.evaluate(([c, e]) => { window.__standIn.answers[c] = e; }, [cmd, entry]),
    reply: (cmd, entry, { newest = false } = {}) =>
      page.evaluate(([c, e, n]) => window.__standIn.reply(c, e, n), [cmd, entry, newest]),
    push: (event, payload) => page.evaluate(([e, x]) => {
      window.__orvantixDeliver({ kind: 'event', event: e, payload: x });
    }, [event, payload === undefined ? null : payload]),
    // Lets queued microtasks and replies settle without moving the fake clock.
    settle: () => page.evaluate(() => new Promise((resolve) => queueMicrotask(() => queueMicrotask(resolve)))),
    text: (selector) => page.locator(selector).textContent(),
    cspViolations: () => page.evaluate(() => window.__cspViolations),
    close: async () => { await context.close(); await server.close(); },
  };
  if (options.waitForStartup !== false) {
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === 'get_config'), null, { polling: 20 });
    // The splash sits between get_config and get_state; get_state follows at once.
    await page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === 'get_state'), null, { polling: 20 });
    await p.settle();
  }
  return p;
}

async function page_dismissSplash(p) {
  await p.page.evaluate(() => dismissSplash());
  await p.page.waitForFunction(() => getComputedStyle(document.getElementById('hotkey-splash')).display === 'none');
}

// A connected session: start-up, then "connection-status" true and one "state-update".
export async function openConnected(browser, state, options = {}) {
  const p = await openPage(browser, options);
  // Let the splash go so clicks reach the page.
  if (options.clock === false) await page_dismissSplash(p);
  else await p.page.clock.runFor(4400);
  await p.push('connection-status', { connected: true, account: state?.current_account?.id ?? null, status: 'Connected' });
  if (state) await p.push('state-update', { state });
  return p;
}

// An AppState in its JSON form, with the keys the page reads.
export function makeState(overrides = {}) {
  return {
    current_account: { id: 'ACC-1', accountCode: 'D1', paperMoney: true, cashType: null, tradeAssetTypes: ['STOCK'], currency: 'USD' },
    accounts: [{ id: 'ACC-1', accountCode: 'D1', paperMoney: true, cashType: null, tradeAssetTypes: ['STOCK'], currency: 'USD' }],
    metrics: null,
    positions: [],
    orders: [],
    instruments: [],
    prices: {},
    connected: true,
    status: 'Connected',
    short_locate_requests: [],
    ...overrides,
  };
}

export function makeOrder(fields = {}) {
  return {
    account: 'ACC-1', orderId: null, orderCode: null, version: null, clientOrderId: null, actionCode: null,
    legCount: 1, type: 'LIMIT', instrument: 'AAPL', status: 'WORKING', finalStatus: false, side: 'BUY', tif: 'DAY',
    legs: [{ positionEffect: fields.positionEffect || 'OPENING' }],
    issueTime: null, transactionTime: null, orderChainId: null, quantity: 100, limitPrice: null,
    averagePrice: null, filledQuantity: 0, remainingQuantity: null, timeInForce: 'DAY',
    ...Object.fromEntries(Object.entries(fields).filter(([k]) => k !== 'positionEffect')),
  };
}
