// Long tables: only the rows in view are drawn, scrolling shows every record in its place, and a
// state-update whose sections did not change leaves the tables alone.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, makeOrder, makeState, openConnected } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const ROW = 26;
const name = (prefix, i) => prefix + String(i).padStart(4, '0');
// Order i is newer than order i - 1, so the table shows them from the last to the first; every
// third one is working (with a Cancel button), the others are filled and dimmed.
const orders = (n) => Array.from({ length: n }, (_, i) => makeOrder({
  orderChainId: `c${i}`, instrument: name('O', i), status: i % 3 === 0 ? 'WORKING' : 'FILLED',
  transactionTime: new Date(Date.UTC(2026, 2, 2, 14) + i * 1000).toISOString(),
}));
// Every other position is flat, so half of the rows carry no Close button.
const positions = (n) => Array.from({ length: n }, (_, i) => ({
  symbol: name('P', i), quantity: i % 2 === 0 ? 10 + i : 0, cost: 100 + i, costBasis: 1 + i, positionKey: { positionCode: `PC${i}` },
}));
const busyState = (extra = {}) => makeState({ orders: orders(1000), positions: positions(500), ...extra });

const frames = (p) => p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const scrollTo = async (p, section, top) => {
  await p.page.evaluate(([id, y]) => { byId(id).scrollTop = y === 'end' ? 1e9 : y; }, [section, top]);
  await frames(p);
};
// What the trader can see of a table: the drawn rows with the record each shows, its place from
// the top of the list (from its box), its tint and its buttons; and the section's scroll range.
const view = (p, section, body) => p.page.evaluate(([sid, bid]) => {
  const s = byId(sid);
  const even = getComputedStyle(document.documentElement).getPropertyValue('--row-even').trim().replace(/\s/g, '');
  const top = byId(bid).parentElement.tHead.getBoundingClientRect().bottom - s.getBoundingClientRect().top + s.scrollTop;
  const rows = [...byId(bid).rows].map((r) => {
    const box = r.getBoundingClientRect();
    return {
      first: r.cells[0].textContent,
      place: Math.round((box.top - s.getBoundingClientRect().top + s.scrollTop - top) / 26),
      height: box.height,
      tinted: getComputedStyle(r).backgroundColor.replace(/\s/g, '') === even,
      buttons: r.querySelectorAll('button').length,
      inView: box.bottom > s.getBoundingClientRect().top && box.top < s.getBoundingClientRect().bottom,
    };
  });
  return { rows, scrollHeight: s.scrollHeight, headTop: top, clientHeight: s.clientHeight };
}, [section, body]);

// Newest first: the record at place k of the orders table is order 999 - k.
const orderAt = (k, n = 1000) => n - 1 - k;

function checkBand(v, count, recordAt) {
  assert.ok(v.rows.length > 0, 'rows are drawn');
  assert.ok(v.rows.length < 80, `only a band of rows is drawn (${v.rows.length})`);
  assert.ok(Math.abs(v.scrollHeight - (v.headTop + count * ROW)) <= 2, `the section scrolls over the whole list (${v.scrollHeight})`);
  for (const r of v.rows) {
    assert.equal(r.first, recordAt(r.place), `row at place ${r.place}`);
    assert.equal(r.tinted, r.place % 2 === 1, `tint of the row at place ${r.place}`);
    // The first row also holds half of the head's collapsed border.
    const fits = r.place === 0 ? r.height >= ROW && r.height <= ROW + 1 : r.height === ROW;
    assert.ok(fits, `height of the row at place ${r.place}: ${r.height}`);
  }
  // The rows in view are contiguous and fill the view.
  const shown = v.rows.filter((r) => r.inView).map((r) => r.place);
  assert.deepEqual(shown, shown.map((_, i) => shown[0] + i), 'the rows in view follow each other');
  return shown;
}

describe('rows in view', () => {
  for (const viewport of [{ width: 1000, height: 620 }, { width: 900, height: 500 }]) {
    it(`draws a band around the view and every place as the list scrolls (${viewport.width}x${viewport.height})`, async () => {
      const p = await openConnected(browser, busyState(), { clock: false, viewport });
      await frames(p);
      assert.equal(await p.text('#ord-count'), '1000');
      assert.equal(await p.text('#pos-count'), '500');
      for (const top of [0, 26 * 37 + 11, 26 * 500, 'end', 26 * 3]) {
        await scrollTo(p, 'orders-section', top);
        const shown = checkBand(await view(p, 'orders-section', 'orders-body'), 1000, (k) => name('O', orderAt(k)));
        if (top === 'end') assert.equal(shown.at(-1), 999, 'the oldest order is at the bottom');
        await scrollTo(p, 'positions-section', top);
        checkBand(await view(p, 'positions-section', 'positions-body'), 500, (k) => name('P', k));
      }
      const buttons = await view(p, 'positions-section', 'positions-body');
      for (const r of buttons.rows) assert.equal(r.buttons, r.place % 2 === 0 ? 1 : 0, `Close on the row at place ${r.place}`);
      await p.close();
    });
  }

  it('sends the record of the row clicked, far down the list', async () => {
    const p = await openConnected(browser, busyState(), { clock: false });
    await scrollTo(p, 'orders-section', 26 * 700);
    // The working order at place 702 is order 297.
    const row = p.page.locator('#orders-body tr', { hasText: name('O', 297) });
    await row.locator('.btn-cancel').click();
    await p.settle();
    assert.deepEqual((await p.calls('cancel_order')).map((c) => c.args), [{ orderChainId: 'c297' }]);
    await scrollTo(p, 'positions-section', 26 * 300);
    await p.page.locator('#positions-body tr', { hasText: name('P', 310) }).locator('.btn-close').click();
    await p.settle();
    assert.deepEqual((await p.calls('close_symbol_position')).map((c) => c.args.symbol), [name('P', 310)]);
    // The clicked button had the focus; scrolled far away, its row shows another position, and
    // Enter must not close that one (the row leaves the page before it is refilled).
    await scrollTo(p, 'positions-section', 0);
    await p.page.keyboard.press('Enter');
    await p.settle();
    assert.equal((await p.calls('close_symbol_position')).length, 1);
    await p.close();
  });

  it('shows a new order at the top, also while scrolled down the list', async () => {
    const p = await openConnected(browser, busyState(), { clock: false });
    await scrollTo(p, 'orders-section', 26 * 400);
    const next = orders(1001);
    await p.push('state-update', { state: busyState({ orders: next }) });
    await frames(p);
    assert.equal(await p.text('#ord-count'), '1001');
    checkBand(await view(p, 'orders-section', 'orders-body'), 1001, (k) => name('O', orderAt(k, 1001)));
    await scrollTo(p, 'orders-section', 0);
    assert.equal(await p.page.evaluate(() => byId('orders-body').rows[0].cells[0].textContent), name('O', 1000));
    await p.close();
  });

  it('draws the rows that come into view when a section is shown again or made larger', async () => {
    const p = await openConnected(browser, makeState(), { clock: false });
    await p.page.evaluate(() => { byId('orders-section').style.display = 'none'; });
    await p.push('state-update', { state: busyState() });
    await p.page.evaluate(() => { byId('orders-section').style.display = ''; });
    await frames(p);
    checkBand(await view(p, 'orders-section', 'orders-body'), 1000, (k) => name('O', orderAt(k)));
    // The split dragged to its limit: the orders take 85 % of the height.
    await p.page.evaluate(() => { byId('positions-section').style.flex = '0.15'; byId('orders-section').style.flex = '0.85'; });
    await frames(p);
    const v = await view(p, 'orders-section', 'orders-body');
    checkBand(v, 1000, (k) => name('O', orderAt(k)));
    const inView = v.rows.filter((r) => r.inView).length;
    assert.ok(inView * ROW >= v.clientHeight - v.headTop, `the larger view is filled (${inView} rows)`);
    await p.close();
  });
});

describe('unchanged sections', () => {
  // Delivers the states one after the other and counts the row fills and the DOM changes inside
  // the two tables meanwhile.
  const watch = (p, states) => p.page.evaluate((list) => {
    const counts = { orderFills: 0, positionFills: 0, mutations: 0 };
    const fillOrder = window.fillOrderRow;
    const fillPosition = window.fillPositionRow;
    window.fillOrderRow = (...args) => { counts.orderFills++; return fillOrder(...args); };
    window.fillPositionRow = (...args) => { counts.positionFills++; return fillPosition(...args); };
    const observer = new MutationObserver(() => {});
    observer.observe(byId('main-area'), { subtree: true, childList: true, attributes: true, characterData: true });
    for (const state of list) window.__orvantixDeliver({ kind: 'event', event: 'state-update', payload: { state } });
    counts.mutations = observer.takeRecords().length;
    observer.disconnect();
    window.fillOrderRow = fillOrder;
    window.fillPositionRow = fillPosition;
    return counts;
  }, states);

  const changed = (fn) => { const s = busyState(); fn(s); return s; };
  const cases = [
    { name: 'the same state again', state: busyState(), orders: 0, positions: 0 },
    {
      name: 'only prices, metrics and the account list changed',
      state: busyState({ prices: { AAPL: { symbol: 'AAPL', bid: 1, ask: 2 } }, metrics: { equity: 5 } }), orders: 0, positions: 0,
    },
    { name: 'a batch that repeats orders already in the history', state: busyState({ orders: orders(10) }), orders: 0, positions: 0 },
    { name: 'one position changed', state: changed((s) => { s.positions[3].cost += 1; }), orders: 0, positions: 'band' },
    { name: 'one order changed', state: changed((s) => { s.orders[998].status = 'CANCELLED'; }), orders: 'band', positions: 0 },
  ];

  it('does no row work for a section whose data did not change', async () => {
    const p = await openConnected(browser, makeState());
    for (const c of cases) {
      await p.page.evaluate(() => clearSessionOrders());
      await p.push('state-update', { state: busyState() });
      const got = await watch(p, [c.state]);
      for (const [section, want] of [['orders', c.orders], ['positions', c.positions]]) {
        const fills = got[section === 'orders' ? 'orderFills' : 'positionFills'];
        if (want === 0) assert.equal(fills, 0, `${c.name}: ${section} filled`);
        else assert.ok(fills > 0 && fills < 80, `${c.name}: ${section} filled ${fills} rows, only the band`);
      }
      if (c.orders === 0 && c.positions === 0) assert.equal(got.mutations, 0, `${c.name}: DOM changes in the tables`);
    }
    await p.close();
  });

  it('draws the tables again after they were cleared, also from the same data', async () => {
    const p = await openConnected(browser, busyState());
    await p.push('connection-status', { connected: false, account: null, status: 'Disconnected' });
    await p.push('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
    await p.push('state-update', { state: busyState() });
    const drawn = () => p.page.evaluate(() => [byId('orders-body').rows.length > 0, byId('ord-count').textContent,
      byId('positions-body').rows.length > 0, byId('pos-count').textContent, byId('orders-empty').style.display]);
    assert.deepEqual(await drawn(), [true, '1000', true, '500', 'none']);
    // An account switch empties the history; the next state's empty list shows it empty.
    await p.page.evaluate(() => clearSessionOrders());
    await p.push('state-update', { state: busyState({ orders: [] }) });
    assert.deepEqual(await drawn(), [false, '0', true, '500', '']);
    await p.close();
  });
});
