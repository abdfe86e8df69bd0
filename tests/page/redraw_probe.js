// Redraw probe run inside the page (Chromium and WebKit): a full session's state-update, timed.
// Defines window.__orvantixBusyState() -> the session's state (1,000 orders, 500 positions,
// 150 prices) and window.__orvantixRedrawProbe() -> figures in milliseconds; the probe leaves
// the page showing the session (1,020 orders, 500 positions) so the caller can check what it drew.
window.__orvantixBusyState = () => {
  const symbols = Array.from({ length: 500 }, (_, i) => `S${String(i).padStart(3, '0')}`);
  const order = (i) => {
    const closing = i % 2 === 1;
    return {
      account: 'ACC-1', orderId: i, orderCode: null, version: 1, clientOrderId: null, actionCode: null, legCount: 1,
      type: 'LIMIT', instrument: symbols[(i >> 1) % 500], status: i % 10 === 9 ? 'WORKING' : 'FILLED', finalStatus: null,
      side: closing ? 'SELL' : 'BUY', tif: 'DAY', legs: [{ positionEffect: closing ? 'CLOSING' : 'OPENING' }],
      issueTime: null, transactionTime: new Date(Date.UTC(2026, 2, 2, 13, 30) + i * 7000).toISOString(),
      orderChainId: `chain-${i}`, quantity: 100, limitPrice: 10 + (i % 50) / 10,
      averagePrice: 10 + (i % 50) / 10 + (closing ? 0.5 : 0), filledQuantity: 100, remainingQuantity: 0, timeInForce: 'DAY',
    };
  };
  const account = { id: 'ACC-1', accountCode: 'D1', paperMoney: true, cashType: null, tradeAssetTypes: ['STOCK'], currency: 'USD' };
  const base = {
    current_account: account, accounts: [account],
    metrics: { equity: 100000, stockBuyingPower: 400000, openPl: 12.5, dayClosedPl: -3, initialMargin: 2500 },
    positions: symbols.map((symbol, i) => ({
      symbol, quantity: i % 3 === 0 ? -100 - i : 100 + i, cost: 1000 + i * 1.25, costBasis: 10 + i / 100,
      positionKey: { instrumentId: String(i), positionCode: `P${i}` },
    })),
    orders: Array.from({ length: 1000 }, (_, i) => order(i)),
    instruments: [],
    prices: Object.fromEntries(symbols.slice(0, 150).map((s, i) => [s, { symbol: s, bid: 10 + i, ask: 10.05 + i, last: 10.02 + i, timestamp: 0 }])),
    connected: true, status: 'Connected', short_locate_requests: [],
  };
  return base;
};

window.__orvantixRedrawProbe = () => {
  const base = window.__orvantixBusyState();
  const symbols = base.positions.map((position) => position.symbol);
  const baseText = JSON.stringify(base);
  // Each update is a fresh payload text, parsed and delivered the way the shell hands it over,
  // then laid out: the parse builds the state, the script handles it, and the forced layout
  // is the style and layout work the update left for the next frame.
  const run = (mutate) => {
    const s = JSON.parse(baseText);
    mutate(s);
    const text = JSON.stringify({ kind: 'event', event: 'state-update', payload: { state: s } });
    const t0 = performance.now();
    const message = JSON.parse(text);
    const t1 = performance.now();
    window.__orvantixDeliver(message);
    const t2 = performance.now();
    void document.body.offsetHeight;
    const t3 = performance.now();
    return { parse: t1 - t0, script: t2 - t1, layout: t3 - t2, total: t3 - t0 };
  };
  const stats = (runs) => {
    const out = {};
    for (const part of ['parse', 'script', 'layout', 'total']) {
      const sorted = runs.map((r) => r[part]).sort((a, b) => a - b);
      out[part] = { median: sorted[Math.floor(sorted.length / 2)], p95: sorted[Math.floor(sorted.length * 0.95)], max: sorted[sorted.length - 1] };
    }
    return out;
  };
  const cold = run(() => {}).total;
  const ticks = [];
  for (let i = 0; i < 40; i++) {
    ticks.push(run((s) => {
      s.prices[symbols[i % 150]].bid += 0.01 * (i + 1);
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
  return { cold, tick: stats(ticks), order: stats(orderChanges) };
};

window.__orvantixRedrawSummary = (engine, f) => {
  const ms = (x) => x.toFixed(2);
  const line = (s) => `median ${ms(s.total.median)} ms (parse ${ms(s.parse.median)}, script ${ms(s.script.median)}, ` +
    `style+layout ${ms(s.layout.median)}), p95 ${ms(s.total.p95)}, max ${ms(s.total.max)}`;
  return `redraw, ${engine}: first draw ${ms(f.cold)} ms; price tick ${line(f.tick)}; order change + new order ${line(f.order)}`;
};
