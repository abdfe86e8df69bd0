// Session order history: merge by chain id, sort, final statuses, FIFO profit and loss, Cancel.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, makeOrder, makeState, openConnected } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const rows = (p) => p.page.evaluate(() => [...byId('orders-body').rows].map((r) => ({
  cells: [...r.cells].slice(0, 9).map((c) => c.textContent),
  cancel: r.cells[9].querySelectorAll('button.btn-cancel').length,
  opacity: r.style.opacity,
  sideClass: r.cells[1].className,
  pnlColour: r.cells[6].style.color,
  pnlWeight: r.cells[6].style.fontWeight,
})));
const update = (p, orders) => p.push('state-update', { state: makeState({ orders }) });

// A filled order; qty = filled quantity, price = average price.
const fill = (key, time, instrument, side, effect, qty, price, extra = {}) => makeOrder({
  orderChainId: key, transactionTime: time, instrument, side, positionEffect: effect,
  quantity: qty, filledQuantity: qty, averagePrice: price, status: 'FILLED', ...extra,
});

describe('merging and drawing', () => {
  it('keys by chain id, else order id, replaces in place and keeps orders that later batches drop', async () => {
    const p = await openConnected(browser, makeState());
    await update(p, [
      makeOrder({ orderChainId: 'c1', instrument: 'AAPL', transactionTime: 'T' }),
      makeOrder({ orderChainId: '', orderId: 77, instrument: 'MSFT', transactionTime: 'T' }),
      makeOrder({ orderChainId: null, orderId: null, instrument: 'NOKEY' }),
      makeOrder({ orderChainId: 'c3', instrument: 'TSLA', transactionTime: 'T' }),
    ]);
    assert.deepEqual((await rows(p)).map((r) => r.cells[0]), ['AAPL', 'MSFT', 'TSLA']);
    assert.equal(await p.text('#ord-count'), '3');
    await update(p, [makeOrder({ orderChainId: 'c1', instrument: 'AAPL', status: 'CANCELLED', transactionTime: 'T' })]);
    const after1 = await rows(p);
    assert.deepEqual(after1.map((r) => [r.cells[0], r.cells[7]]), [['AAPL', 'CANCELLED'], ['MSFT', 'WORKING'], ['TSLA', 'WORKING']]);
    assert.equal(await p.page.evaluate(() => [...sessionOrders.keys()].join()), 'c1,77,c3');
    await update(p, []);
    assert.equal(await p.text('#ord-count'), '3');
    await p.close();
  });

  it('sorts newest first by time text, equal texts in history order, absent times last', async () => {
    const p = await openConnected(browser, makeState());
    await update(p, [
      makeOrder({ orderChainId: 'a', instrument: 'A', transactionTime: '2026-03-02T14:00:00Z' }),
      makeOrder({ orderChainId: 'b', instrument: 'B', issueTime: '2026-03-02T15:00:00Z' }),
      makeOrder({ orderChainId: 'c', instrument: 'C' }),
      makeOrder({ orderChainId: 'd', instrument: 'D', transactionTime: '2026-03-02T14:00:00Z' }),
      makeOrder({ orderChainId: 'e', instrument: 'E', transactionTime: '2026-03-02T14:30:00Z', issueTime: '2026-03-02T16:00:00Z' }),
    ]);
    assert.deepEqual((await rows(p)).map((r) => r.cells[0]), ['B', 'E', 'A', 'D', 'C']);
    await p.close();
  });

  it('draws each field with its format and fallback', async () => {
    const p = await openConnected(browser, makeState());
    await update(p, [
      makeOrder({ orderChainId: 'x', instrument: 'AAPL', side: 'SELL', type: 'MARKET', quantity: -1234.56,
        limitPrice: 1234.5, averagePrice: 0.125, status: 'PARTIALLY_FILLED', transactionTime: '2026-03-02T09:05:07Z' }),
      { orderId: 'bare' },
    ]);
    const [full, bare] = await rows(p);
    assert.deepEqual(full.cells.slice(0, 8), ['AAPL', 'SELL', 'MARKET', '1234.6', '1234.50', '0.13', '--', 'PARTIALLY_FILLED']);
    assert.equal(full.sideClass, 'sell');
    const local = await p.page.evaluate(() => new Date('2026-03-02T09:05:07Z').toLocaleTimeString());
    assert.equal(full.cells[8], local);
    assert.deepEqual(bare.cells, ['?', '?', '?', '0.0', '--', '--', '--', '?', '--']);
    assert.equal(bare.sideClass, 'sell');
    await update(p, [makeOrder({ orderChainId: 'y', side: 'BUY', transactionTime: 'not a time' })]);
    const y = (await rows(p)).find((r) => r.cells[7] === 'WORKING' && r.cells[1] === 'BUY');
    assert.equal(y.sideClass, 'buy');
    assert.equal(y.cells[8], '--');
    await p.close();
  });

  it('dims final orders and offers Cancel only for working orders with a chain id', async () => {
    const statuses = ['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED', 'filled', 'WORKING', null];
    const p = await openConnected(browser, makeState());
    await update(p, [
      ...statuses.map((status, i) => makeOrder({ orderChainId: `k${i}`, status, transactionTime: `2026-03-02T10:00:0${i}Z` })),
      makeOrder({ orderChainId: null, orderId: 'only-id', status: 'WORKING', transactionTime: '2026-03-02T09:00:00Z' }),
    ]);
    const got = (await rows(p)).map((r) => [r.cells[7], r.opacity, r.cancel]);
    assert.deepEqual(got, [
      ['?', '', 1], ['WORKING', '', 1], ['filled', '', 1],
      ['EXPIRED', '0.5', 0], ['REJECTED', '0.5', 0], ['CANCELED', '0.5', 0], ['CANCELLED', '0.5', 0],
      ['COMPLETED', '0.5', 0], ['FILLED', '0.5', 0],
      ['WORKING', '', 0],
    ]);
    await p.close();
  });

  it('cancels by chain id and shows "Cancel error: " on failure', async () => {
    const p = await openConnected(browser, makeState({ orders: [makeOrder({ orderChainId: 77, status: 'WORKING' })] }));
    await p.answer('cancel_order', { error: 'Order not found' });
    await p.page.click('#orders-body .btn-cancel');
    await p.settle();
    assert.deepEqual((await p.calls('cancel_order')).map((c) => c.args), [{ orderChainId: '77' }]);
    assert.equal(await p.text('#ob-status'), 'Cancel error: Order not found');
    await p.answer('cancel_order', { value: 'ok' });
    await p.page.evaluate(() => setOrderStatus(''));
    await p.page.click('#orders-body .btn-cancel');
    await p.settle();
    assert.equal(await p.text('#ob-status'), '');
    await p.close();
  });

  it('clears only the screen on disconnect and refills from the kept history', async () => {
    const p = await openConnected(browser, makeState({ orders: [makeOrder({ orderChainId: 'c1' })] }));
    await p.push('connection-status', { connected: false, account: null, status: 'Disconnected' });
    assert.equal(await p.page.evaluate(() => byId('orders-body').rows.length), 0);
    await p.push('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
    await update(p, [makeOrder({ orderChainId: 'c2' })]);
    assert.equal(await p.text('#ord-count'), '2');
    await p.close();
  });

  // Each state the page is sent carries only the broker's last batch: a fill followed within
  // one frame by another order's update must both land in the history, however the drawing
  // is spread over frames.
  it('merges every update received within one frame', async () => {
    const p = await openConnected(browser, makeState());
    await update(p, [fill('open', '2026-03-02T14:00:00Z', 'AAPL', 'BUY', 'OPENING', 100, 10)]);
    const filled = makeState({ orders: [fill('A', '2026-03-02T14:01:00Z', 'AAPL', 'SELL', 'CLOSING', 100, 11)] });
    const working = makeState({ orders: [makeOrder({ orderChainId: 'B', instrument: 'MSFT', transactionTime: '2026-03-02T14:02:00Z' })] });
    await p.page.evaluate(([first, second]) => {
      window.__orvantixDeliver({ kind: 'event', event: 'state-update', payload: { state: first } });
      window.__orvantixDeliver({ kind: 'event', event: 'state-update', payload: { state: second } });
    }, [filled, working]);
    await p.page.clock.runFor(100);
    const drawn = (await rows(p)).map((r) => [r.cells[0], r.cells[7], r.cells[6], r.cancel]);
    assert.deepEqual(drawn, [
      ['MSFT', 'WORKING', '--', 1],
      ['AAPL', 'FILLED', '+100.00', 0],
      ['AAPL', 'FILLED', '--', 0],
    ]);
    await p.close();
  });
});

describe('FIFO profit and loss', () => {
  const T = (n) => `2026-03-02T10:00:${String(n).padStart(2, '0')}Z`;
  const cases = [
    {
      name: 'long sold across two lots',
      orders: [fill('o1', T(1), 'AAPL', 'BUY', 'OPENING', 60, 10), fill('o2', T(2), 'AAPL', 'BUY', 'OPENING', 40, 10.5),
        fill('c', T(3), 'AAPL', 'SELL', 'CLOSING', 100, 11)],
      want: { c: ['+80.00', 'var(--positive)'] },
    },
    {
      name: 'short covered at a profit',
      orders: [fill('o', T(1), 'TSLA', 'SELL', 'OPENING', -50, 21), fill('c', T(2), 'TSLA', 'BUY', 'CLOSING', 50, 20)],
      want: { c: ['+50.00', 'var(--positive)'] },
    },
    {
      name: 'short covered at a loss',
      orders: [fill('o', T(1), 'TSLA', 'SELL', 'OPENING', -50, 21), fill('c', T(2), 'TSLA', 'BUY', 'CLOSING', 50, 22)],
      want: { c: ['-50.00', 'var(--negative)'] },
    },
    {
      name: 'a close beyond all lots counts only the matched shares',
      orders: [fill('o', T(1), 'X', 'BUY', 'OPENING', 100, 5), fill('c', T(2), 'X', 'SELL', 'CLOSING', 150, 6)],
      want: { c: ['+100.00', 'var(--positive)'] },
    },
    {
      name: 'a lot left with dust is dropped, the next close starts at the following lot',
      // Kept, the dust would cost c2 0.00005 x 99993 = 5.00 against the first lot's price.
      orders: [fill('o1', T(1), 'X', 'BUY', 'OPENING', 10.00005, 100000), fill('o2', T(2), 'X', 'BUY', 'OPENING', 10, 7),
        fill('c1', T(3), 'X', 'SELL', 'CLOSING', 10, 100000), fill('c2', T(4), 'X', 'SELL', 'CLOSING', 10, 7)],
      want: { c1: ['+0.00', 'var(--positive)'], c2: ['+0.00', 'var(--positive)'] },
    },
    {
      name: 'a lot left with more than 0.0001 stays',
      orders: [fill('o1', T(1), 'X', 'BUY', 'OPENING', 10.001, 100000), fill('o2', T(2), 'X', 'BUY', 'OPENING', 10, 7),
        fill('c1', T(3), 'X', 'SELL', 'CLOSING', 10, 100000), fill('c2', T(4), 'X', 'SELL', 'CLOSING', 10, 7)],
      want: { c2: ['-99.99', 'var(--negative)'] },
    },
    {
      name: 'no opening fill this session',
      orders: [fill('c', T(1), 'OLD', 'SELL', 'CLOSING', 10, 6)],
      want: { c: ['--', ''] },
    },
    {
      name: 'an opening fill still working gives no lot',
      orders: [fill('o', T(1), 'X', 'BUY', 'OPENING', 10, 5, { status: 'PARTIALLY_FILLED' }), fill('c', T(2), 'X', 'SELL', 'CLOSING', 10, 6)],
      want: { c: ['--', ''], o: ['--', ''] },
    },
    {
      name: 'openings after the close still count: every lot is collected first',
      orders: [fill('c', T(1), 'X', 'SELL', 'CLOSING', 10, 6), fill('o', T(2), 'X', 'BUY', 'OPENING', 10, 5)],
      want: { c: ['+10.00', 'var(--positive)'] },
    },
    {
      name: 'a break-even close shows +0.00',
      orders: [fill('o', T(1), 'X', 'BUY', 'OPENING', 10, 5), fill('c', T(2), 'X', 'SELL', 'CLOSING', 10, 5)],
      want: { c: ['+0.00', 'var(--positive)'] },
    },
    {
      name: 'lots are per instrument; a close without fill price, quantity or final status is skipped',
      orders: [fill('o', T(1), 'A', 'BUY', 'OPENING', 10, 5), fill('c1', T(2), 'B', 'SELL', 'CLOSING', 10, 6),
        fill('c2', T(3), 'A', 'SELL', 'CLOSING', 10, null), fill('c3', T(4), 'A', 'SELL', 'CLOSING', 0, 6),
        fill('c4', T(5), 'A', 'SELL', 'CLOSING', 10, 6, { status: 'WORKING' }), fill('c5', T(6), 'A', 'SELL', 'CLOSING', 4, 7)],
      want: { c1: ['--', ''], c2: ['--', ''], c3: ['--', ''], c4: ['--', ''], c5: ['+8.00', 'var(--positive)'] },
    },
    {
      name: 'an order id without chain id still gets its figure',
      orders: [fill('o', T(1), 'A', 'BUY', 'OPENING', 10, 5), fill(null, T(2), 'A', 'SELL', 'CLOSING', 10, 5.5, { orderId: 9 })],
      want: { 9: ['+5.00', 'var(--positive)'] },
    },
  ];

  it('matches closing fills against opening lots', async () => {
    const p = await openConnected(browser, makeState());
    for (const c of cases) {
      await p.page.evaluate(() => clearSessionOrders());
      await update(p, c.orders);
      const got = await p.page.evaluate(() => {
        const out = {};
        for (const [key, row] of orderRows) out[key] = [row.cells[6].textContent, row.cells[6].style.color, row.cells[6].style.fontWeight];
        return out;
      });
      for (const [key, [text, colour]] of Object.entries(c.want)) {
        assert.deepEqual(got[key], [text, colour, colour ? '600' : ''], `${c.name}: ${key}`);
      }
    }
    await p.close();
  });
});

// The broker's lists reach the page out of their order: an IB refresh's list can predate a fill
// the stream already brought and still come in a state with a higher number.
describe('copies of one order arriving out of their order', () => {
  const T = (n) => `2026-03-02T10:00:${String(n).padStart(2, '0')}Z`;
  const numbered = (p, seq, orders, partial = false) =>
    p.push('state-update', partial ? { seq, partial: true, state: { orders } } : { seq, state: makeState({ orders }) });
  const closing = (fields) => makeOrder({ orderChainId: 'close', transactionTime: T(2), instrument: 'AAPL', side: 'SELL',
    positionEffect: 'CLOSING', quantity: 100, ...fields });

  it('an older list in a newer state takes no fill back', async () => {
    const p = await openConnected(browser, null);
    await numbered(p, 20, [fill('open', T(1), 'AAPL', 'BUY', 'OPENING', 100, 10),
      closing({ status: 'FILLED', filledQuantity: 100, averagePrice: 11 })]);
    const steps = [
      { name: 'the refresh listing the close as working', seq: 21, partial: false,
        orders: [closing({ status: 'WORKING', filledQuantity: 0 })] },
      { name: 'a partial update listing it part-filled', seq: 22, partial: true,
        orders: [closing({ status: 'WORKING', filledQuantity: 40, averagePrice: 11 })] },
    ];
    for (const step of steps) {
      await numbered(p, step.seq, step.orders, step.partial);
      const drawn = (await rows(p)).map((r) => [r.cells[0], r.cells[5], r.cells[6], r.cells[7], r.cancel, r.opacity]);
      assert.deepEqual(drawn, [
        ['AAPL', '11.00', '+100.00', 'FILLED', 0, '0.5'],
        ['AAPL', '10.00', '--', 'FILLED', 0, '0.5'],
      ], step.name);
    }
    await p.close();
  });

  it('a working order keeps its largest fill, and a newer copy of the same progress replaces the kept one', async () => {
    const p = await openConnected(browser, null);
    const working = (filled, limit) => closing({ status: 'WORKING', filledQuantity: filled, limitPrice: limit });
    const steps = [
      { seq: 30, order: working(60, 11), want: ['11.00', 'WORKING', 1] },
      { seq: 31, order: working(30, 12), want: ['11.00', 'WORKING', 1] },
      { seq: 29, order: working(60, 13), want: ['11.00', 'WORKING', 1] },
      { seq: 32, order: working(60, 14), want: ['14.00', 'WORKING', 1] },
      { seq: 33, order: closing({ status: 'CANCELLED', filledQuantity: 60, limitPrice: 14 }), want: ['14.00', 'CANCELLED', 0] },
      { seq: 34, order: working(80, 15), want: ['14.00', 'CANCELLED', 0] },
    ];
    for (const step of steps) {
      await numbered(p, step.seq, [step.order], true);
      const [row] = await rows(p);
      assert.deepEqual([row.cells[4], row.cells[7], row.cancel], step.want, `seq ${step.seq}`);
    }
    await p.close();
  });

  // A cancel report can name the final status alone: the fill the working copy carried stays,
  // for the row and for the lots the closes match against.
  it('a final copy without fills keeps the fill of the copy that carried it', async () => {
    const opening = (fields) => makeOrder({ orderChainId: 'open', transactionTime: T(1), instrument: 'AAPL', side: 'BUY',
      positionEffect: 'OPENING', quantity: 100, ...fields });
    const without = (keys) => { const order = opening({ status: 'CANCELLED' }); for (const key of keys) delete order[key]; return order; };
    const cases = [
      { name: 'no filled quantity or price at all', copy: without(['filledQuantity', 'averagePrice']) },
      { name: 'both null', copy: opening({ status: 'CANCELLED', filledQuantity: null, averagePrice: null }) },
      { name: 'filled 0 and no price', copy: opening({ status: 'CANCELLED', filledQuantity: 0, averagePrice: null }) },
      { name: 'fewer filled at another price', copy: opening({ status: 'CANCELLED', filledQuantity: 20, averagePrice: 9 }) },
      { name: 'the same fill without its price', copy: opening({ status: 'CANCELLED', filledQuantity: 60 }) },
    ];
    for (const c of cases) {
      const p = await openConnected(browser, null);
      await numbered(p, 40, [opening({ status: 'WORKING', filledQuantity: 60, averagePrice: 10.5 })], true);
      await numbered(p, 41, [c.copy], true);
      await numbered(p, 42, [closing({ status: 'FILLED', quantity: 60, filledQuantity: 60, averagePrice: 11 })], true);
      const drawn = (await rows(p)).map((r) => [r.cells[5], r.cells[6], r.cells[7], r.cancel]);
      assert.deepEqual(drawn, [['11.00', '+30.00', 'FILLED', 0], ['10.50', '--', 'CANCELLED', 0]], c.name);
      assert.equal(await p.page.evaluate(() => sessionOrders.get('open').filledQuantity), 60, c.name);
      await p.close();
    }
  });

  // Many orders each move along their own course (pending, working, part-filled, then filled,
  // cancelled or rejected); the broker sends whole lists, partial ones and stale ones (copies
  // from earlier in an order's course, in a newer state), and the page receives them in any
  // order. After every arrival: no final record goes back, no filled quantity goes down, every
  // order a list brought is in the history, and the record kept is the copy that came furthest.
  it('holds its rules for random arrival orders of whole, partial and stale lists', async () => {
    const p = await openConnected(browser, null);
    const rngOf = (seed) => () => {
      seed = (seed + 0x6d2b79f5) | 0;
      let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    const sequence = (seed) => {
      const rng = rngOf(seed);
      const pick = (n) => Math.floor(rng() * n);
      // Each order's course: its copies in the order the broker made them.
      const courses = [];
      for (let i = 0, count = 2 + pick(5); i < count; i++) {
        const key = `o${i}`;
        const copy = (status, filled) => makeOrder({ orderChainId: key, instrument: 'S', transactionTime: T(i),
          status, quantity: 100, filledQuantity: filled, averagePrice: filled > 0 ? 10 + i : null });
        const course = [copy('PENDING', 0), copy('WORKING', 0)];
        let filled = 0;
        while (filled < 100 && rng() < 0.6) {
          filled = Math.min(100, filled + 10 * (1 + pick(5)));
          course.push(copy(filled === 100 ? 'FILLED' : 'WORKING', filled));
        }
        const end = pick(4);
        if (filled < 100 && end === 0) course.push(copy('CANCELLED', filled));
        else if (filled === 0 && end === 1) course.push(copy('REJECTED', 0));
        else if (filled < 100 && end === 2) course.push(copy('FILLED', 100));
        courses.push({ course, at: 0 });
      }
      const lists = [];
      for (let seq = 1, steps = 6 + pick(14); seq <= steps; seq++) {
        const moving = courses[pick(courses.length)];
        moving.at = Math.min(moving.course.length - 1, moving.at + 1);
        const kind = pick(3);
        const orders = [];
        for (const order of courses) {
          if (kind === 0) orders.push(order.course[order.at]);
          else if (rng() < 0.5) orders.push(order.course[kind === 1 ? order.at : pick(order.at + 1)]);
        }
        lists.push({ seq, partial: kind !== 0 && rng() < 0.7, orders });
      }
      for (let i = lists.length - 1; i > 0; i--) {
        const j = pick(i + 1);
        [lists[i], lists[j]] = [lists[j], lists[i]];
      }
      return lists;
    };

    const sequences = [];
    for (let seed = 1; seed <= 300; seed++) sequences.push({ seed, lists: sequence(seed) });
    const fault = await p.page.evaluate((all) => {
      const baseState = (orders) => ({ current_account: null, accounts: [], metrics: null, positions: [], orders,
        instruments: [], prices: {}, connected: true, status: 'Connected', short_locate_requests: [] });
      const progress = (order) => [FINAL_STATUSES.has(order.status) ? 1 : 0, Math.abs(order.filledQuantity || 0)];
      const ahead = (a, b) => a[0] - b[0] || a[1] - b[1];
      for (const { seed, lists } of all) {
        clearSessionOrders();
        const furthest = new Map();
        const seen = new Map();
        for (let step = 0; step < lists.length; step++) {
          const { seq, partial, orders } = lists[step];
          const state = partial ? { orders } : baseState(orders);
          window.__orvantixDeliver({ kind: 'event', event: 'state-update', payload: partial ? { seq, partial, state } : { seq, state } });
          for (const order of orders) {
            const best = furthest.get(order.orderChainId);
            if (!best || ahead(progress(order), best) > 0) furthest.set(order.orderChainId, progress(order));
          }
          const where = `seed ${seed}, arrival ${step + 1} (state ${seq})`;
          for (const [key, best] of furthest) {
            const kept = sessionOrders.get(key);
            if (!kept) return `${where}: ${key} is missing from the history`;
            const now = progress(kept);
            const before = seen.get(key);
            if (before && before[0] === 1 && now[0] === 0) return `${where}: ${key} went back from final to ${kept.status}`;
            if (before && now[1] < before[1]) return `${where}: ${key} filled went down from ${before[1]} to ${now[1]}`;
            if (ahead(now, best) !== 0) return `${where}: ${key} keeps ${kept.status} ${now[1]}, a copy came to ${best}`;
            seen.set(key, now);
            const row = orderRows.get(key);
            if (!row || row.cells[7].textContent !== kept.status) return `${where}: ${key}'s row does not show ${kept.status}`;
            if ((row.button !== null) === FINAL_STATUSES.has(kept.status)) return `${where}: ${key}'s Cancel button is wrong`;
          }
        }
      }
      return null;
    }, sequences);
    assert.equal(fault, null);
    await p.close();
  });
});
