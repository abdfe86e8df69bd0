// Redraw cost of one "state-update" with a full session: prints the figures, asserts only the result.
import assert from 'node:assert/strict';
import { after, before, it } from 'node:test';
import { launchBrowser, makeOrder, makeState, openConnected } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

function sessionState() {
  const symbols = Array.from({ length: 500 }, (_, i) => `S${String(i).padStart(3, '0')}`);
  const positions = symbols.map((symbol, i) => ({
    symbol, quantity: i % 3 === 0 ? -100 - i : 100 + i, cost: 1000 + i * 1.25, costBasis: 10 + i / 100,
    positionKey: { instrumentId: String(i), positionCode: `P${i}` },
  }));
  const orders = Array.from({ length: 1000 }, (_, i) => {
    const closing = i % 2 === 1;
    return makeOrder({
      orderChainId: `chain-${i}`, orderId: i, instrument: symbols[(i >> 1) % 500],
      side: closing ? 'SELL' : 'BUY', positionEffect: closing ? 'CLOSING' : 'OPENING',
      status: i % 10 === 9 ? 'WORKING' : 'FILLED', quantity: 100, filledQuantity: 100,
      limitPrice: 10 + (i % 50) / 10, averagePrice: 10 + (i % 50) / 10 + (closing ? 0.5 : 0),
      transactionTime: new Date(Date.UTC(2026, 2, 2, 13, 30) + i * 7000).toISOString(),
    });
  });
  const prices = Object.fromEntries(symbols.slice(0, 150).map((s, i) => [s, { symbol: s, bid: 10 + i, ask: 10.05 + i, last: 10.02 + i, timestamp: 0 }]));
  return makeState({
    metrics: { equity: 100000, stockBuyingPower: 400000, openPl: 12.5, dayClosedPl: -3, initialMargin: 2500 },
    positions, orders, prices,
  });
}

it('redraws a 1,000-order, 500-position, 150-price state-update', async () => {
  const p = await openConnected(browser, null, { clock: false });
  await p.page.fill('#ob-symbol', 'S001');
  const state = sessionState();
  const figures = await p.page.evaluate((base) => {
    // Each tick is a fresh payload text, parsed and delivered the way the shell hands it over,
    // then laid out, so the figure covers parse, script, style and layout.
    const run = (mutate) => {
      const s = structuredClone(base);
      mutate(s);
      const text = JSON.stringify({ kind: 'event', event: 'state-update', payload: { state: s } });
      const t0 = performance.now();
      window.__orvantixDeliver(JSON.parse(text));
      void document.body.offsetHeight;
      return performance.now() - t0;
    };
    const cold = run(() => {});
    const ticks = [];
    for (let i = 0; i < 40; i++) {
      ticks.push(run((s) => {
        const sym = `S${String(i % 150).padStart(3, '0')}`;
        s.prices[sym].bid += 0.01 * (i + 1);
        s.positions[i % 500].cost += i + 1;
        s.metrics.openPl += i;
      }));
    }
    const orderChanges = [];
    for (let i = 0; i < 20; i++) {
      orderChanges.push(run((s) => {
        s.orders[999 - i].status = 'FILLED';
        s.orders.push({ ...s.orders[0], orderChainId: `new-${i}`, transactionTime: new Date(Date.UTC(2026, 2, 2, 20) + i).toISOString() });
      }));
    }
    const stats = (xs) => {
      const sorted = xs.slice().sort((a, b) => a - b);
      return { median: sorted[Math.floor(sorted.length / 2)], p95: sorted[Math.floor(sorted.length * 0.95)], max: sorted[sorted.length - 1] };
    };
    return { cold, tick: stats(ticks), order: stats(orderChanges) };
  }, state);
  const ms = (x) => x.toFixed(2) + ' ms';
  console.log(`# redraw, headless Chromium: first draw ${ms(figures.cold)}; price tick median ${ms(figures.tick.median)}, p95 ${ms(figures.tick.p95)}, max ${ms(figures.tick.max)}; ` +
    `order change + new order median ${ms(figures.order.median)}, p95 ${ms(figures.order.p95)}`);
  assert.equal(await p.page.evaluate(() => byId('orders-body').rows.length), 1020);
  assert.equal(await p.page.evaluate(() => byId('positions-body').rows.length), 500);
  assert.equal(await p.text('#ord-count'), '1020');
  assert.equal(await p.page.evaluate(() => byId('orders-body').rows[0].cells[0].textContent), 'S000');
  assert.equal(await p.text('#ob-quote'), '11.00 / 11.05Last: 11.02');
  await p.close();
});
