// Order bar: the limit-price and buying-power rules, SEND's checks, the symbol look-up and badge, the row Close.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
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
const tracked = (p) => { openPages.add(p); return p; };

const PRICES = {
  A: { symbol: 'A', bid: 10, ask: 10.2, last: 9 },
  B: { symbol: 'B', bid: 0, ask: 0, last: 5 },
  C: { symbol: 'C', bid: null, ask: null, last: null },
  E: { symbol: 'E', bid: null, ask: 3, last: null },
  H: { symbol: 'H', bid: 10, ask: 10.25, last: null },
  S: { symbol: 'S', bid: 7, ask: 7, last: 7 },
};

async function connectedPage(state = {}, options = {}) {
  const p = await openConnected(browser, makeState({ prices: PRICES, ...state }), options);
  await p.page.clock.runFor(4400);
  await p.clearCalls();
  return p;
}

async function setSymbol(p, text) {
  await p.page.fill('#ob-symbol', text);
}

describe('price and size rules', () => {
  let p;
  before(async () => { p = await connectedPage(); });
  after(async () => { await p.close(); });

  it('getLimitPrice: bid + offset to buy, ask - offset to sell, the last price for a missing or zero side, cents rounded half up', async () => {
    const rows = [
      ['A', 'BUY', 0, 10],
      ['A', 'BUY', 0.05, 10.05],
      ['A', 'SELL', 0.05, 10.15],
      ['B', 'BUY', 0, 5],
      ['B', 'SELL', 0.1, 4.9],
      ['E', 'BUY', 0, null],
      ['E', 'SELL', 0, 3],
      ['C', 'BUY', 0, null],
      ['ZZZ', 'SELL', 0, null],
      ['H', 'BUY', 0.125, 10.13],
      ['H', 'SELL', 0.125, 10.13],
      ['A', 'BUY', -0.004, 10],
    ];
    const got = await p.page.evaluate((list) => list.map(([s, side, off]) => getLimitPrice(s, side, off)), rows);
    assert.deepEqual(got, rows.map((r) => r[3]));
  });

  it('fillQtyFromBP: whole shares of the buying power at the ask (or last), with its reasons for refusing', async () => {
    const rows = [
      { symbol: 'S', metrics: { stockBuyingPower: 900 }, fraction: 1, qty: '128', status: '100% BP = 128 shares @ $7.00' },
      { symbol: 'S', metrics: { stockBuyingPower: 900 }, fraction: 0.5, qty: '64', status: '50% BP = 64 shares @ $7.00' },
      { symbol: 'b', metrics: { stockBuyingPower: 999 }, fraction: 1, qty: '199', status: '100% BP = 199 shares @ $5.00' },
      { symbol: 'S', metrics: { stockBuyingPower: 6 }, fraction: 1, status: 'Qty too small' },
      { symbol: 'S', metrics: { stockBuyingPower: 0 }, fraction: 1, status: 'No buying power data' },
      { symbol: 'S', metrics: { stockBuyingPower: -5 }, fraction: 1, status: 'No buying power data' },
      { symbol: 'S', metrics: { equity: 3 }, fraction: 1, status: 'No buying power data' },
      { symbol: 'C', metrics: { stockBuyingPower: 900 }, fraction: 1, status: 'No price data' },
      { symbol: 'NOPE', metrics: { stockBuyingPower: 900 }, fraction: 1, status: 'No price data' },
      { symbol: '   ', metrics: { stockBuyingPower: 900 }, fraction: 1, status: 'Enter symbol first' },
    ];
    for (const row of rows) {
      await p.push('state-update', { state: makeState({ prices: PRICES, metrics: row.metrics }) });
      await setSymbol(p, row.symbol);
      await p.page.fill('#ob-qty', '3');
      await p.page.evaluate((f) => fillQtyFromBP(f), row.fraction);
      assert.equal(await p.text('#ob-status'), row.status, JSON.stringify(row));
      assert.equal(await p.page.inputValue('#ob-qty'), row.qty || '3', JSON.stringify(row));
    }
    assert.deepEqual(await p.calls('place_order'), []);
  });

  it('autoFillPrice: the ask (or last) to buy and the bid (or last) to sell, in two decimals', async () => {
    const rows = [['a', 'BUY', '10.20'], ['a', 'SELL', '10.00'], ['B', 'BUY', '5.00'], ['B', 'SELL', '5.00'], ['C', 'BUY', ''], ['', 'BUY', '']];
    for (const [symbol, side, price] of rows) {
      await setSymbol(p, symbol);
      await p.page.fill('#ob-price', '');
      await p.page.evaluate((s) => autoFillPrice(s), side);
      assert.equal(await p.page.inputValue('#ob-price'), price, `${symbol} ${side}`);
    }
  });
});

describe('SEND', () => {
  let p;
  before(async () => { p = await connectedPage({}, { answers: { place_order: { hold: true } } }); });
  after(async () => { await p.close(); });

  async function fillBar({ symbol = 'aapl', qty = '10', price = '10.5', type = 'LIMIT', tif = 'DAY', side = 'BUY' }) {
    await setSymbol(p, symbol);
    await p.page.selectOption('#ob-type', type);
    await p.page.fill('#ob-qty', qty);
    if (type === 'LIMIT') await p.page.fill('#ob-price', price);
    await p.page.selectOption('#ob-tif', tif);
    await p.page.click(side === 'BUY' ? '#ob-buy' : '#ob-sell');
  }

  it('refuses what it cannot send, in its order, and sends nothing', async () => {
    const rows = [
      [{ symbol: '  ', qty: '' }, 'Enter symbol'],
      [{ qty: '' }, 'Enter quantity'],
      [{ qty: '0' }, 'Enter quantity'],
      [{ qty: '-2' }, 'Enter quantity'],
      [{ price: '' }, 'Enter price'],
      [{ price: '0' }, 'Enter price'],
    ];
    for (const [bar, status] of rows) {
      await fillBar(bar);
      await p.page.click('#ob-send');
      assert.equal(await p.text('#ob-status'), status, JSON.stringify(bar));
    }
    assert.deepEqual(await p.calls('place_order'), []);
  });

  it('sends the bar as it stands, disabled until the answer, then "Order sent"', async () => {
    await fillBar({ symbol: ' msft ', qty: '2.5', price: '10.5', tif: 'GTC', side: 'SELL' });
    await p.page.click('#ob-send');
    assert.equal(await p.text('#ob-status'), 'Sending...');
    assert.equal(await p.page.isDisabled('#ob-send'), true);
    await p.page.click('#ob-send', { force: true });
    assert.deepEqual(await p.calls('place_order'), [{ cmd: 'place_order', args: {
      symbol: 'MSFT', side: 'SELL', orderType: 'LIMIT', quantity: 2.5, price: 10.5, tif: 'GTC',
    } }]);
    await p.reply('place_order', { value: 'accepted' });
    await p.page.waitForFunction(() => byId('ob-status').textContent === 'Order sent');
    assert.equal(await p.page.isDisabled('#ob-send'), false);
  });

  it('sends a market order with the price null whatever the price field holds, and shows a failure', async () => {
    await p.clearCalls();
    await p.page.selectOption('#ob-type', 'LIMIT');
    await p.page.fill('#ob-price', '99');
    await fillBar({ type: 'MARKET' });
    assert.equal(await p.page.isDisabled('#ob-price'), true);
    assert.equal(await p.page.evaluate(() => byId('ob-price').style.opacity), '0.4');
    await p.page.click('#ob-send');
    assert.deepEqual((await p.calls('place_order')).map((c) => c.args), [
      { symbol: 'AAPL', side: 'BUY', orderType: 'MARKET', quantity: 10, price: null, tif: 'DAY' },
    ]);
    await p.reply('place_order', { error: 'Not connected' });
    await p.page.waitForFunction(() => byId('ob-status').textContent === 'Error: Not connected');
    assert.equal(await p.page.isDisabled('#ob-send'), false);
    await p.page.selectOption('#ob-type', 'LIMIT');
    assert.equal(await p.page.isDisabled('#ob-price'), false);
    assert.equal(await p.page.evaluate(() => byId('ob-price').style.opacity), '1');
  });

  // The two fields are text fields (a number field writes the locale's decimal comma); their
  // arrow keys step them as a number field's did.
  it('steps the price by a cent and the quantity by a share with the arrow keys, onto whole steps, never below 0', async () => {
    const rows = [
      ['#ob-price', '188.49', 'ArrowUp', '188.50'],
      ['#ob-price', '188.49', 'ArrowDown', '188.48'],
      ['#ob-price', '188.4851', 'ArrowUp', '188.49'],
      ['#ob-price', '188.4851', 'ArrowDown', '188.48'],
      ['#ob-price', '0.01', 'ArrowDown', '0.00'],
      ['#ob-price', '0', 'ArrowDown', '0.00'],
      ['#ob-price', '', 'ArrowUp', '0.01'],
      ['#ob-price', '12,5', 'ArrowUp', '0.01'],
      ['#ob-qty', '10', 'ArrowUp', '11'],
      ['#ob-qty', '2.5', 'ArrowUp', '3'],
      ['#ob-qty', '2.5', 'ArrowDown', '2'],
      ['#ob-qty', '1', 'ArrowDown', '0'],
      ['#ob-qty', '0', 'ArrowDown', '0'],
    ];
    for (const [field, start, key, want] of rows) {
      await p.page.fill(field, start);
      await p.page.press(field, key);
      assert.equal(await p.page.inputValue(field), want, `${field} ${start} ${key}`);
    }
  });
});

describe('symbol look-up', () => {
  const INFO = { symbol: 'AAPL', description: 'Apple Inc.', borrow_status: 'ETB' };

  it('waits 350 ms after the last change and searches the text as typed', async () => {
    const p = tracked(await connectedPage({}, { answers: { search_symbol: { value: INFO } } }));
    await setSymbol(p, ' aa');
    await p.page.clock.runFor(300);
    await setSymbol(p, ' aapl ');
    await p.page.clock.runFor(349);
    assert.deepEqual(await p.calls('search_symbol'), []);
    await p.page.clock.runFor(1);
    await p.settle();
    assert.deepEqual((await p.calls('search_symbol')).map((c) => c.args), [{ query: 'aapl' }]);
    await p.page.waitForFunction(() => byId('ob-symbol-name').textContent === 'Apple Inc.');
    assert.equal(await p.text('#ob-borrow'), 'ETB');
    assert.equal(await p.page.getAttribute('#ob-borrow', 'class'), 'etb');
    assert.deepEqual((await p.calls('subscribe_quotes')).map((c) => c.args), [{ symbols: ['AAPL'] }]);
    await p.close();
  });

  it('Enter looks up at once, sends no order, and the look-up scheduled by typing still runs', async () => {
    const p = tracked(await connectedPage({}, { answers: { search_symbol: { value: INFO } } }));
    await setSymbol(p, 'aapl');
    await p.page.press('#ob-symbol', 'Enter');
    await p.settle();
    assert.equal((await p.calls('search_symbol')).length, 1);
    await p.page.clock.runFor(350);
    await p.settle();
    assert.equal((await p.calls('search_symbol')).length, 2);
    assert.deepEqual(await p.calls('place_order'), []);
    await p.close();
  });

  it('draws each kind of answer', async () => {
    // Each row follows a found symbol with a quote (A), whose line must not stay under another.
    const A = { symbol: 'A', description: 'Agilent', borrow_status: 'ETB' };
    const rows = [
      [{ symbol: '', description: '', borrow_status: 'HTB' }, 'xyz', 'XYZ', 'HTB', 'htb', ''],
      [{ symbol: 'XYZ', description: '', borrow_status: 'MAYBE' }, 'xyz', 'XYZ', 'MAYBE', 'htb', ''],
      [{ symbol: 'XYZ', description: 'Xyz Corp' }, 'xyz', 'Xyz Corp', '', '', ''],
      [{ symbol: 'S', description: 'Sprint' }, 's', 'Sprint', '', '', '7.00 / 7.00Last: 7.00'],
      [null, 'zzzz', '', '', '', ''],
      [null, ' s ', '', '', '', '7.00 / 7.00Last: 7.00'],
    ];
    const p = tracked(await connectedPage({}, { answers: { search_symbol: { value: A } } }));
    const drawn = () => p.page.evaluate(() => [byId('ob-symbol-name').textContent, byId('ob-borrow').textContent,
      byId('ob-borrow').className, byId('ob-quote').textContent]);
    for (const [answer, query, name, badge, badgeClass, quote] of rows) {
      await p.answer('search_symbol', { value: A });
      await p.page.evaluate(() => lookupSymbol('a'));
      assert.deepEqual(await drawn(), ['Agilent', 'ETB', 'etb', '10.00 / 10.20Last: 9.00']);
      await p.answer('search_symbol', { value: answer });
      await p.page.evaluate((q) => lookupSymbol(q), query);
      assert.deepEqual(await drawn(), [name, badge, badgeClass, quote], JSON.stringify(answer));
    }
    // A failed look-up empties only the name.
    await p.answer('search_symbol', { value: A });
    await p.page.evaluate(() => lookupSymbol('a'));
    await p.answer('search_symbol', { error: 'HTTP error: 500' });
    await p.page.evaluate(() => lookupSymbol('a'));
    assert.deepEqual(await drawn(), ['', 'ETB', 'etb', '10.00 / 10.20Last: 9.00']);
    await p.close();
  });

  it('emptying the field empties the name but keeps the badge and the quote line', async () => {
    const p = tracked(await connectedPage({}, { answers: { search_symbol: { value: { symbol: 'A', description: 'Agilent', borrow_status: 'ETB' } } } }));
    await setSymbol(p, 'a');
    await p.page.clock.runFor(350);
    await p.page.waitForFunction(() => byId('ob-symbol-name').textContent === 'Agilent');
    assert.equal(await p.page.locator('#ob-quote .bid').textContent(), '10.00');
    await setSymbol(p, '  ');
    await p.page.clock.runFor(1000);
    assert.equal(await p.text('#ob-symbol-name'), '');
    assert.equal(await p.text('#ob-borrow'), 'ETB');
    assert.equal(await p.page.locator('#ob-quote .bid').textContent(), '10.00');
    assert.equal((await p.calls('search_symbol')).length, 1);
    await p.close();
  });

  it('drops an answer that comes back after the symbol was replaced: no name, no subscription', async () => {
    const p = tracked(await connectedPage({}, { answers: { search_symbol: { hold: true } } }));
    await setSymbol(p, 'aa');
    await p.page.clock.runFor(350);
    await p.answer('search_symbol', { value: INFO });
    await setSymbol(p, 'aapl');
    await p.page.clock.runFor(350);
    await p.page.waitForFunction(() => byId('ob-symbol-name').textContent === 'Apple Inc.');
    await p.reply('search_symbol', { value: { symbol: 'AA', description: 'Alcoa', borrow_status: 'HTB' } });
    await p.settle();
    await p.settle();
    assert.deepEqual(await p.page.evaluate(() => [byId('ob-symbol-name').textContent, byId('ob-borrow').textContent]), ['Apple Inc.', 'ETB']);
    assert.deepEqual((await p.calls('subscribe_quotes')).map((c) => c.args.symbols), [['AAPL']]);

    // Cleared while the answer is under way: the late answer names nothing either.
    await p.answer('search_symbol', { hold: true });
    await setSymbol(p, 'msft');
    await p.page.clock.runFor(350);
    await setSymbol(p, '');
    await p.reply('search_symbol', { value: { symbol: 'MSFT', description: 'Microsoft' } });
    await p.settle();
    await p.settle();
    assert.equal(await p.text('#ob-symbol-name'), '');
    assert.deepEqual((await p.calls('subscribe_quotes')).map((c) => c.args.symbols), [['AAPL']]);
    await p.close();
  });

  it('does not subscribe while disconnected', async () => {
    const p = tracked(await connectedPage({}, { answers: { search_symbol: { value: INFO } } }));
    await p.push('connection-status', { connected: false, account: null, status: 'Disconnected' });
    await p.page.evaluate(() => lookupSymbol('aapl'));
    await p.settle();
    assert.equal(await p.text('#ob-symbol-name'), 'Apple Inc.');
    assert.deepEqual(await p.calls('subscribe_quotes'), []);
    await p.close();
  });

  it('puts server texts in as text', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const p = tracked(await connectedPage({}, { answers: { search_symbol: { value: { symbol: 'X<b>', description: hostile, borrow_status: '<i>HTB</i>' } } } }));
    await p.page.evaluate(() => lookupSymbol('x'));
    await p.settle();
    await p.page.clock.runFor(100);
    assert.equal(await p.text('#ob-symbol-name'), hostile);
    assert.equal(await p.text('#ob-borrow'), '<i>HTB</i>');
    assert.deepEqual(await p.page.evaluate(() => [document.querySelectorAll('#ob-symbol-group img, #ob-symbol-group b, #ob-symbol-group i').length, window.__pwned]), [0, undefined]);
    await p.close();
  });
});

describe('borrow badge from the state', () => {
  it('reads ETB only from the two named fields holding "true", HTB otherwise', async () => {
    const p = tracked(await connectedPage());
    const rows = [
      [{ VELOCITY_EASY_TO_BORROW: 'true' }, 'ETB', 'etb'],
      [{ VISION_EASY_TO_BORROW: 'true' }, 'ETB', 'etb'],
      [{ VELOCITY_EASY_TO_BORROW: 'True' }, 'HTB', 'htb'],
      [{ EASY_TO_BORROW: 'true' }, 'HTB', 'htb'],
      [{}, 'HTB', 'htb'],
    ];
    await setSymbol(p, ' aapl');
    for (const [fields, text, className] of rows) {
      await p.page.evaluate(() => { byId('ob-borrow').textContent = 'old'; byId('ob-borrow').className = 'old'; });
      await p.push('state-update', { state: makeState({ instruments: [
        { symbol: 'MSFT', additionalFields: { VISION_EASY_TO_BORROW: 'true' } },
        { symbol: 'AAPL', additionalFields: fields },
        { symbol: 'AAPL', additionalFields: { VISION_EASY_TO_BORROW: 'true' } },
      ] }) });
      assert.deepEqual([await p.text('#ob-borrow'), await p.page.getAttribute('#ob-borrow', 'class')], [text, className], JSON.stringify(fields));
    }
    // No matching instrument, or one without attributes, leaves the badge alone.
    for (const instruments of [[{ symbol: 'MSFT', additionalFields: {} }], [{ symbol: 'AAPL', additionalFields: null }], [{ symbol: 'aapl', additionalFields: {} }]]) {
      await p.push('state-update', { state: makeState({ instruments }) });
      assert.equal(await p.text('#ob-borrow'), 'HTB');
    }
    await p.close();
  });
});

describe('row Close', () => {
  const positions = [
    { symbol: 'A', quantity: 100, positionKey: { positionCode: 'P1' } },
    { symbol: 'H', quantity: -40, positionKey: { positionCode: 'P2' } },
    { symbol: 'N', quantity: 5 },
  ];

  it('closes a long at the ask - 0.05, a short at the bid + 0.05, without a quote at market', async () => {
    const p = tracked(await connectedPage({ positions }));
    await p.page.locator('#positions-body .btn-close').nth(0).click();
    await p.page.locator('#positions-body .btn-close').nth(1).click();
    await p.page.locator('#positions-body .btn-close').nth(2).click();
    await p.settle();
    assert.deepEqual((await p.calls('close_symbol_position')).map((c) => c.args), [
      { symbol: 'A', fraction: 1, price: 10.15 },
      { symbol: 'H', fraction: 1, price: 10.05 },
      { symbol: 'N', fraction: 1, price: null },
    ]);
    await p.page.waitForFunction(() => byId('ob-status').textContent === 'Closed N');
    await p.answer('close_symbol_position', { error: 'No position in A' });
    await p.page.locator('#positions-body .btn-close').nth(0).click();
    await p.page.waitForFunction(() => byId('ob-status').textContent === 'Close error: No position in A');
    await p.close();
  });

  it('names a position without a symbol by its position code', async () => {
    const p = tracked(await connectedPage({ positions: [{ symbol: null, quantity: -2, positionKey: { instrumentId: '9', positionCode: 'PC-7' } }] }));
    await p.page.locator('#positions-body .btn-close').click();
    await p.page.waitForFunction(() => byId('ob-status').textContent === 'Closed PC-7');
    assert.deepEqual((await p.calls('close_symbol_position')).map((c) => c.args), [{ symbol: 'PC-7', fraction: 1, price: null }]);
    await p.close();
  });

  it('sends one close for two quick presses, and takes presses again once the answer came', async () => {
    const p = tracked(await connectedPage({ positions }, { answers: { close_symbol_position: { hold: true } } }));
    const button = (i) => p.page.locator('#positions-body .btn-close').nth(i);
    await button(0).click();
    assert.equal(await button(0).isDisabled(), true);
    await button(0).click({ force: true });
    await button(0).dispatchEvent('click');
    assert.equal((await p.calls('close_symbol_position')).length, 1);
    // The rows are reused by place: while A's close waits, the row now showing N takes presses
    // and the row showing A again stays blocked.
    await p.push('state-update', { state: makeState({ prices: PRICES, positions: [positions[2], positions[0]] }) });
    assert.deepEqual([await button(0).isDisabled(), await button(1).isDisabled()], [false, true]);
    await p.reply('close_symbol_position', { error: 'busy' });
    await p.page.waitForFunction(() => byId('ob-status').textContent === 'Close error: busy');
    assert.deepEqual([await button(0).isDisabled(), await button(1).isDisabled()], [false, false]);
    await button(1).click();
    assert.deepEqual((await p.calls('close_symbol_position')).map((c) => c.args.symbol), ['A', 'A']);
    await p.close();
  });
});

describe('price field', () => {
  it('is drawn for LIMIT, the type selected at start, before any change of the type', async () => {
    const p = tracked(await connectedPage());
    const look = await p.page.evaluate(() => [byId('ob-type').value, byId('ob-price').disabled, getComputedStyle(byId('ob-price')).opacity]);
    assert.deepEqual(look, ['LIMIT', false, '1']);
    await p.close();
  });
});
