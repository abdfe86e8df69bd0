// What the short-locate page tests share: one browser, pages closed after each test, a
// connected page with destinations, and quoted requests timed against the page's fake clock.
import { after, afterEach, before } from 'node:test';
import { launchBrowser, makeState, openConnected } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });
// A page a failed test left open would keep its asset server, and so this file's run, alive.
const openPages = new Set();
afterEach(async () => {
  for (const page of openPages) await page.close().catch(() => {});
  openPages.clear();
});

const START = '2026-03-02T15:00:00.000Z';
// Times as the native side writes them, whole seconds after the page's fake "now" at set-up.
export const at = (p, seconds) => new Date(p.base + seconds * 1000).toISOString().replace('.000Z', 'Z');

export function quoted(p, id, expiresIn, fields = {}) {
  return {
    id, symbol: 'ABC', requestedQuantity: 1000, status: 'QUOTED', createdAt: at(p, 0),
    quote: { availableQuantity: 12345, ratePerShare: 0.015, totalCost: 185.1, expiresAt: expiresIn === null ? null : at(p, expiresIn) },
    ...fields,
  };
}

export async function pane(options = {}) {
  const p = await openConnected(browser, makeState(), { time: options.time || START, answers: options.answers });
  openPages.add(p);
  await p.page.clock.runFor(4400); // the start-up splash goes away
  if (options.destinations !== false) await p.push('short-locate-destinations', ['ABC_SHORT_LOCATE', 'NITE_SLS']);
  await p.clearCalls();
  p.base = await p.page.evaluate(() => Date.now());
  return p;
}

export const declines = async (p) => (await p.calls('decline_short_locate')).map((c) => c.args);
