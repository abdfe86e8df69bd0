// Key routing: key + modifiers + focus state -> the command and arguments sent, or nothing; the hotkeys' status texts.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { launchBrowser, makeOrder, makeState, openConnected, openPage } from './harness.mjs';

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

const BINDINGS = [
  { key: 'Ctrl+B', action: 'limit_buy', quantity: 100, price_offset: 0.05 },
  { key: 'Ctrl+S', action: 'limit_sell', quantity: null, price_offset: 0.02 },
  { key: 'F1', action: 'market_buy', quantity: 10, price_offset: null },
  { key: 'Shift+F1', action: 'market_sell', quantity: 0, price_offset: null },
  { key: 'Alt+C', action: 'close_position', quantity: null, price_offset: 0.1 },
  { key: 'Alt+H', action: 'close_half', quantity: null, price_offset: null },
  { key: 'ctrl+q', action: 'market_buy', quantity: 1, price_offset: null },
  { key: 'Ctrl+Alt+Shift+K', action: 'market_sell', quantity: 5, price_offset: null },
  { key: 'Shift+!', action: 'fill_full_bp', quantity: null, price_offset: null },
  { key: 'Alt+1', action: 'fill_half_bp', quantity: null, price_offset: null },
  { key: 'Ctrl+U', action: 'bogus', quantity: null, price_offset: null },
];

const STATE = makeState({
  metrics: { stockBuyingPower: 1000 },
  positions: [{ symbol: 'AAPL', quantity: 50 }],
  prices: { AAPL: { symbol: 'AAPL', bid: 10, ask: 10.1, last: 10.05 } },
});

// Calls that a key press may cause; the look-up and subscription of the symbol are not among them.
const IGNORED = new Set(['get_version', 'search_symbol', 'subscribe_quotes']);
const sent = async (p) => (await p.calls()).filter((c) => !IGNORED.has(c.cmd));

async function readyPage(options = {}) {
  const answers = { get_hotkeys: { value: BINDINGS }, ...(options.answers || {}) };
  const p = options.disconnected
    ? await openPage(browser, { answers })
    : await openConnected(browser, STATE, { answers });
  await p.page.clock.runFor(4400); // the start-up splash goes away
  // The order bar is hidden while disconnected, so its fields are set directly.
  await p.page.evaluate(() => {
    byId('ob-symbol').value = ' aapl ';
    byId('ob-symbol').dispatchEvent(new Event('input'));
    byId('ob-qty').value = '7';
  });
  await p.page.clock.runFor(400);
  await p.settle();
  return p;
}

// Puts the page back between table rows: no dialog, no pane, BUY side, nothing focused.
async function reset(p) {
  await p.page.evaluate(() => {
    if (pageState.configModalOpen) closeConfigModal();
    if (locatePaneOpen) toggleLocatePane();
    setOrderSide('BUY');
    byId('ob-symbol').value = ' aapl ';
    byId('ob-price').value = '';
    byId('ob-qty').value = '7';
    setOrderStatus('');
    if (document.activeElement) document.activeElement.blur();
  });
  if (await p.page.evaluate(() => pageState.splashOpen)) await p.page.clock.runFor(4400);
  await p.clearCalls();
}

async function focus(p, where) {
  if (where === 'dialog') {
    await p.page.evaluate(() => openConfigModal());
    await p.settle();
    await p.clearCalls();
  } else if (where === 'splash') {
    await p.page.evaluate(() => showSplash());
  } else if (where) {
    await p.page.focus(where);
  }
}

// A real key press, or a synthetic keydown for what a keyboard cannot be told to do here
// (Caps Lock, auto-repeat, a shifted character).
async function press(p, row) {
  if (row.press) {
    await p.page.keyboard.press(row.press);
  } else {
    await p.page.evaluate((init) => {
      const target = document.activeElement || document.body;
      target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
    }, row.event);
  }
  await p.settle();
  await p.settle();
}

const order = (fields) => ({ cmd: 'place_order', args: { symbol: 'AAPL', tif: 'DAY', ...fields } });
const BOUGHT_AT_BID = order({ side: 'BUY', orderType: 'LIMIT', quantity: 100, price: 10.05 });
const CLOSE_WINDOW = [{ cmd: 'close_window', args: {} }];

const CONNECTED_ROWS = [
  { name: 'Ctrl+B on the page', press: 'Control+b', expect: [BOUGHT_AT_BID] },
  { name: 'Ctrl+B with Caps Lock (key value "B")', event: { key: 'B', ctrlKey: true }, expect: [BOUGHT_AT_BID] },
  { name: 'Ctrl+B with the focus on the SEND button', focus: '#ob-send', press: 'Control+b', expect: [BOUGHT_AT_BID] },
  { name: 'Ctrl+B in the symbol field', focus: '#ob-symbol', press: 'Control+b', expect: [] },
  { name: 'Ctrl+B in the quantity field', focus: '#ob-qty', press: 'Control+b', expect: [] },
  { name: 'Ctrl+B on the order type selector', focus: '#ob-type', press: 'Control+b', expect: [] },
  { name: 'Ctrl+B with the dialog open', focus: 'dialog', press: 'Control+b', expect: [] },
  { name: 'Ctrl+B while the splash is up', focus: 'splash', event: { key: 'b', ctrlKey: true }, expect: [] },
  { name: 'Ctrl+B held down (auto-repeat)', event: { key: 'b', ctrlKey: true, repeat: true }, expect: [] },
  { name: 'Ctrl+S takes the quantity field and the ask minus the offset', press: 'Control+s',
    expect: [order({ side: 'SELL', orderType: 'LIMIT', quantity: 7, price: 10.08 })] },
  { name: 'F1 is a market buy with no price', press: 'F1',
    expect: [order({ side: 'BUY', orderType: 'MARKET', quantity: 10, price: null })] },
  { name: 'Meta never joins a combination', press: 'Meta+F1',
    expect: [order({ side: 'BUY', orderType: 'MARKET', quantity: 10, price: null })] },
  { name: 'Shift+F1 with quantity 0 in the binding uses the field', press: 'Shift+F1',
    expect: [order({ side: 'SELL', orderType: 'MARKET', quantity: 7, price: null })] },
  { name: 'Ctrl+Alt+Shift+K', press: 'Control+Alt+Shift+K',
    expect: [order({ side: 'SELL', orderType: 'MARKET', quantity: 5, price: null })] },
  { name: 'Alt+C closes the long at the ask minus the offset', press: 'Alt+c',
    expect: [{ cmd: 'close_symbol_position', args: { symbol: 'AAPL', fraction: 1, price: 10 } }] },
  { name: 'Alt+H closes half at the ask', press: 'Alt+h',
    expect: [{ cmd: 'close_symbol_position', args: { symbol: 'AAPL', fraction: 0.5, price: 10.1 } }] },
  { name: 'a binding written "ctrl+q" never fires', press: 'Control+q', expect: [] },
  { name: 'Ctrl+W closes the window', press: 'Control+w', expect: CLOSE_WINDOW },
  { name: 'Ctrl+W closes the window from a field', focus: '#ob-symbol', press: 'Control+w', expect: CLOSE_WINDOW },
  { name: 'Ctrl+W closes the window with the dialog open', focus: 'dialog', press: 'Control+w', expect: CLOSE_WINDOW },
  { name: 'Ctrl+Shift+W does not close the window', press: 'Control+Shift+W', expect: [] },
  { name: 'Ctrl+W with Caps Lock (key value "W") does not', event: { key: 'W', ctrlKey: true }, expect: [] },
  { name: 'Escape opens the dialog', press: 'Escape', expect: [{ cmd: 'get_config', args: {} }], dialog: true },
  { name: 'Escape opens the dialog from a field', focus: '#ob-qty', press: 'Escape', expect: [{ cmd: 'get_config', args: {} }], dialog: true },
  { name: 'Escape closes an open dialog', focus: 'dialog', press: 'Escape', expect: [], dialog: false },
  { name: 'Escape while the splash is up', focus: 'splash', event: { key: 'Escape' }, expect: [], dialog: false },
  { name: 'd disconnects', press: 'd', expect: [{ cmd: 'disconnect', args: {} }] },
  { name: 'r refreshes', press: 'r', expect: [{ cmd: 'refresh', args: {} }] },
  { name: 'c does nothing while connected', press: 'c', expect: [] },
  { name: 't cycles the theme', press: 't', expect: [{ cmd: 'save_theme', args: { theme: 'terminal' } }] },
  { name: 't typed into the symbol field', focus: '#ob-symbol', press: 't', expect: [], typed: ' aapl t' },
  { name: 'x does nothing', press: 'x', expect: [] },
];

describe('key routing while connected', () => {
  let p;
  before(async () => { p = await readyPage(); });
  after(async () => { await p.close(); });

  for (const row of CONNECTED_ROWS) {
    it(row.name, async () => {
      await reset(p);
      await focus(p, row.focus);
      await press(p, row);
      assert.deepEqual(await sent(p), row.expect);
      if (row.dialog !== undefined) assert.equal(await p.page.evaluate(() => pageState.configModalOpen), row.dialog);
      if (row.typed !== undefined) assert.equal(await p.page.inputValue('#ob-symbol'), row.typed);
    });
  }

  it('b and s choose the side, fill the crossing price and put the focus in the symbol field', async () => {
    for (const [key, side, price] of [['b', 'BUY', '10.10'], ['s', 'SELL', '10.00']]) {
      await reset(p);
      await p.page.evaluate(() => setOrderSide(getOrderSide() === 'BUY' ? 'SELL' : 'BUY'));
      await press(p, { press: key });
      assert.equal(await p.page.evaluate(() => getOrderSide()), side);
      assert.equal(await p.page.inputValue('#ob-price'), price);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'ob-symbol');
      assert.deepEqual(await sent(p), []);
      // The next key goes into the field, not to a hotkey.
      await p.page.keyboard.press('Control+b');
      await p.settle();
      assert.deepEqual(await sent(p), []);
    }
  });

  it('l opens and closes the short-locate pane', async () => {
    await reset(p);
    await press(p, { press: 'l' });
    assert.equal(await p.page.isVisible('#locate-pane'), true);
    await p.page.evaluate(() => document.activeElement.blur());
    await press(p, { press: 'l' });
    assert.equal(await p.page.isVisible('#locate-pane'), false);
  });

  it('? shows the splash', async () => {
    await reset(p);
    await press(p, { press: '?' });
    assert.equal(await p.page.evaluate(() => pageState.splashOpen), true);
  });

  it('Shift+! and Alt+1 fill the quantity from the buying power; nothing is sent', async () => {
    for (const [event, quantity, status] of [
      [{ key: '!', shiftKey: true }, '99', '100% BP = 99 shares @ $10.10'],
      [{ key: '1', altKey: true }, '49', '50% BP = 49 shares @ $10.10'],
    ]) {
      await reset(p);
      await press(p, { event });
      assert.equal(await p.page.inputValue('#ob-qty'), quantity);
      assert.equal(await p.text('#ob-status'), status);
      assert.deepEqual(await sent(p), []);
    }
  });
});

describe('what a hotkey acts on', () => {
  const fullFill = { event: { key: '!', shiftKey: true } };
  const ACCOUNTS = [{ id: 'ACC-1', accountCode: 'D1', paperMoney: true }, { id: 'ACC-2', accountCode: 'D2', paperMoney: true }];

  it('a buying-power fill never sizes from the account the trader switched away from', async () => {
    const p = tracked(await readyPage({ answers: { switch_account: { hold: true } } }));
    await p.push('state-update', { state: { ...STATE, accounts: ACCOUNTS, metrics: { stockBuyingPower: 100000 } } });
    const steps = [
      // Picking the other account: its figures are not known yet.
      ['switching', () => p.page.selectOption('#account-select', 'ACC-2')],
      ['the new account\'s state without metrics', () => p.push('state-update', {
        state: { ...STATE, accounts: ACCOUNTS, current_account: ACCOUNTS[1], metrics: null } })],
      ['a state of the same account without metrics', async () => {
        await p.push('state-update', { state: { ...STATE, accounts: ACCOUNTS, current_account: ACCOUNTS[1], metrics: { stockBuyingPower: 500 } } });
        await p.push('state-update', { state: { ...STATE, accounts: ACCOUNTS, current_account: ACCOUNTS[1], metrics: null } });
      }],
    ];
    for (const [what, step] of steps) {
      await reset(p);
      await step();
      await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
      await press(p, fullFill);
      assert.equal(await p.page.inputValue('#ob-qty'), '7', what);
      assert.equal(await p.text('#ob-status'), 'No buying power data', what);
    }
    assert.equal(await p.text('#m-bp'), '--');
    // The new account's own figures size the next fill.
    await p.push('state-update', { state: { ...STATE, accounts: ACCOUNTS, current_account: ACCOUNTS[1], metrics: { stockBuyingPower: 505 } } });
    await reset(p);
    await press(p, fullFill);
    assert.equal(await p.text('#ob-status'), '100% BP = 50 shares @ $10.10');
  });

  it('a locate update that opens the pane leaves the focus where it was, so the next hotkey trades', async () => {
    const p = tracked(await readyPage());
    await p.push('short-locate-destinations', ['ABC_SHORT_LOCATE']);
    for (const focusBefore of ['', '#ob-send']) {
      await reset(p);
      if (focusBefore) await p.page.focus(focusBefore);
      await p.push('short-locate-update', { id: `r-${focusBefore}`, symbol: 'ABC', requestedQuantity: 100, status: 'PENDING' });
      assert.equal(await p.page.isVisible('#locate-pane'), true);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), focusBefore.slice(1), `focus on "${focusBefore}"`);
      await press(p, { press: 'F1' });
      assert.deepEqual(await sent(p), [order({ side: 'BUY', orderType: 'MARKET', quantity: 10, price: null })], `focus on "${focusBefore}"`);
      assert.equal(await p.page.inputValue('#loc-symbol'), '');
    }
    // The trader's own opening still puts the focus in the symbol field.
    await reset(p);
    await press(p, { press: 'l' });
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'loc-symbol');
  });

  it('a row Close waiting for its answer blocks neither the close hotkeys nor the other rows', async () => {
    const positions = [{ symbol: 'AAPL', quantity: 50 }, { symbol: 'MSFT', quantity: -3 }];
    const p = tracked(await readyPage({ answers: { close_symbol_position: { hold: true } } }));
    await p.push('state-update', { state: { ...STATE, positions } });
    await reset(p);
    await p.page.locator('#positions-body .btn-close').nth(0).click();
    assert.equal(await p.page.locator('#positions-body .btn-close').nth(0).isDisabled(), true);
    assert.equal(await p.page.locator('#positions-body .btn-close').nth(1).isDisabled(), false);
    await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
    await press(p, { press: 'Alt+c' });
    await p.page.locator('#positions-body .btn-close').nth(1).click();
    assert.deepEqual((await sent(p)).map((c) => c.args.symbol), ['AAPL', 'AAPL', 'MSFT']);
  });
});

describe('key routing while disconnected', () => {
  let p;
  before(async () => { p = await readyPage({ disconnected: true }); });
  after(async () => { await p.close(); });

  const rows = [
    { name: 'c connects', press: 'c', expect: ['get_config', 'connect', 'get_short_locate_destinations'] },
    { name: 'd does nothing', press: 'd', expect: [] },
    { name: 'r does nothing', press: 'r', expect: [] },
    { name: 'l does nothing', press: 'l', expect: [] },
    { name: 'a trading hotkey only says "Not connected"', press: 'Control+b', expect: [], status: 'Not connected' },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      await reset(p);
      await press(p, row);
      assert.deepEqual((await sent(p)).map((c) => c.cmd), row.expect);
      if (row.status) assert.equal(await p.text('#ob-status'), row.status);
    });
  }

  it('the footer reminds of the page\'s own keys, drawn from the keys the routing knows', async () => {
    const hints = '?: hotkeys | esc: config | c/d: connect/disconnect | b/s: buy/sell | l: locate | r: refresh | t: theme';
    assert.equal(await p.text('#hotkeys'), hints);
    assert.equal(await p.page.getAttribute('#hotkeys', 'title'), hints);
  });
});

describe('hotkey status texts', () => {
  const cases = [
    { name: 'limit buy', key: 'Control+b', during: 'Buying 100 AAPL @ 10.05...', done: 'Bought 100 AAPL @ 10.05' },
    { name: 'limit sell', key: 'Control+s', during: 'Selling 7 AAPL @ 10.08...', done: 'Sold 7 AAPL @ 10.08' },
    { name: 'market buy', key: 'F1', during: 'Buying 10 AAPL...', done: 'Bought 10 AAPL' },
    { name: 'close with a price', key: 'Alt+c', during: 'Closing AAPL @ 10...', done: 'Closed AAPL' },
    { name: 'close half', key: 'Alt+h', during: 'Closing half AAPL @ 10.1...', done: 'Closed half AAPL' },
  ];
  let p;
  before(async () => {
    p = await readyPage({ answers: { place_order: { hold: true }, close_symbol_position: { hold: true } } });
  });
  after(async () => { await p.close(); });

  for (const row of cases) {
    it(`${row.name}: "${row.during}" while it runs, then "${row.done}"`, async () => {
      await reset(p);
      await press(p, { press: row.key });
      assert.equal(await p.text('#ob-status'), row.during);
      const cmd = (await sent(p))[0].cmd;
      await p.reply(cmd, { value: 'ok' });
      await p.page.waitForFunction((t) => byId('ob-status').textContent === t, row.done);
    });
  }

  it('a failed order shows "Error: " and the text', async () => {
    await reset(p);
    await press(p, { press: 'F1' });
    await p.reply('place_order', { error: 'Insufficient <b>funds</b>' });
    await p.page.waitForFunction(() => byId('ob-status').textContent === 'Error: Insufficient <b>funds</b>');
    assert.equal(await p.page.evaluate(() => byId('ob-status').children.length), 0);
  });

  it('an unknown action, no quantity, no price and no symbol are reported and send nothing', async () => {
    const rows = [
      [async () => {}, 'Control+u', 'Unknown action: bogus'],
      [() => p.page.fill('#ob-qty', ''), 'Control+s', 'No quantity'],
      [() => p.page.fill('#ob-qty', '-3'), 'Shift+F1', 'No quantity'],
      [() => p.push('state-update', { state: { ...STATE, prices: { AAPL: { symbol: 'AAPL', bid: null, ask: null, last: null } } } }),
        'Control+b', 'No price data'],
      [() => p.page.fill('#ob-symbol', '  '), 'Control+b', 'Enter symbol first'],
    ];
    for (const [prepare, key, status] of rows) {
      await reset(p);
      await prepare();
      await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
      await p.clearCalls();
      await press(p, { press: key });
      assert.equal(await p.text('#ob-status'), status);
      assert.deepEqual(await sent(p), []);
    }
  });
});

// Answers come back in any order: an order answered after 20 s must not print "Bought" over
// the "Sold" of the order the trader sent after it.
describe('late answers', () => {
  const BUY = 'Buying 100 AAPL @ 10.05...';
  const SELL = 'Selling 7 AAPL @ 10.08...';
  const key = (name) => async (p) => press(p, { press: name });
  const answerNewest = (entry) => async (p) => p.reply('place_order', entry, { newest: true });
  const answerOldest = (entry) => async (p) => p.reply('place_order', entry);
  const send = async (p) => {
    await p.page.evaluate(() => { byId('ob-price').value = '9.5'; });
    await p.page.click('#ob-send');
    await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
    await p.settle();
  };
  const closeRow = async (p) => {
    await p.page.click('#positions-body .btn-close');
    await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
    await p.settle();
  };
  const cancel = async (p) => {
    await p.page.click('#orders-body .btn-cancel');
    await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
    await p.settle();
  };
  const cases = [
    { name: 'the newer order answered first, then the older', steps: [
      [key('Control+b'), BUY], [key('Control+s'), SELL],
      [answerNewest({ value: 'ok' }), 'Sold 7 AAPL @ 10.08'], [answerOldest({ value: 'ok' }), 'Sold 7 AAPL @ 10.08']] },
    { name: 'the older answered while the newer waits', steps: [
      [key('Control+b'), BUY], [key('Control+s'), SELL],
      [answerOldest({ value: 'ok' }), SELL], [answerOldest({ value: 'ok' }), 'Sold 7 AAPL @ 10.08']] },
    { name: 'an older error after a newer success', steps: [
      [key('Control+b'), BUY], [key('Control+s'), SELL],
      [answerNewest({ value: 'ok' }), 'Sold 7 AAPL @ 10.08'], [answerOldest({ error: 'timed out' }), 'Buy 100 AAPL @ 10.05: Error: timed out']] },
    { name: 'an older success after a newer error', steps: [
      [key('Control+b'), BUY], [key('Control+s'), SELL],
      [answerNewest({ error: 'refused' }), 'Error: refused'], [answerOldest({ value: 'ok' }), 'Error: refused']] },
    { name: 'a hotkey answered after the SEND that followed it', steps: [
      [key('Control+b'), BUY], [send, 'Sending...'],
      [answerNewest({ value: 'ok' }), 'Order sent'], [answerOldest({ value: 'ok' }), 'Order sent']] },
    { name: 'a hotkey answered after a buying-power fill', steps: [
      [key('Control+b'), BUY], [key('Shift+!'), '100% BP = 99 shares @ $10.10'],
      [answerOldest({ value: 'ok' }), '100% BP = 99 shares @ $10.10']] },
    { name: 'a Cancel that says nothing until its error leaves the line to the order before it', steps: [
      [key('Control+b'), BUY], [cancel, BUY],
      [answerOldest({ value: 'ok' }), 'Bought 100 AAPL @ 10.05'],
      [(p) => p.reply('cancel_order', { error: 'too late' }), 'Cancel error: too late']] },
    { name: 'a Cancel error after a newer order', steps: [
      [cancel, ''], [key('Control+s'), SELL],
      [(p) => p.reply('cancel_order', { error: 'too late' }), 'Cancel AAPL: Cancel error: too late'],
      [answerOldest({ value: 'ok' }), 'Sold 7 AAPL @ 10.08']] },
    { name: 'a row Close error after a newer SEND answered', steps: [
      [closeRow, ''], [send, 'Sending...'], [answerNewest({ value: 'ok' }), 'Order sent'],
      [(p) => p.reply('close_symbol_position', { error: 'rejected' }), 'Close AAPL: Close error: rejected']] },
    // The older failure keeps a line of its own: the newer action's answer writes the status only.
    { name: 'Close held, Send started, Close fails, then Send succeeds', steps: [
      [closeRow, '', ''], [send, 'Sending...', ''],
      [(p) => p.reply('close_symbol_position', { error: 'rejected' }), 'Close AAPL: Close error: rejected', 'Close AAPL: Close error: rejected'],
      [answerNewest({ value: 'ok' }), 'Order sent', 'Close AAPL: Close error: rejected'],
      [send, 'Sending...', ''], [answerNewest({ value: 'ok' }), 'Order sent', '']] },
    { name: 'a row Close success after a newer SEND answered', steps: [
      [closeRow, ''], [send, 'Sending...'], [answerNewest({ value: 'ok' }), 'Order sent'],
      [(p) => p.reply('close_symbol_position', { value: null }), 'Order sent']] },
    { name: 'a SEND error after a newer close hotkey answered', steps: [
      [send, 'Sending...'], [key('Alt+c'), 'Closing AAPL @ 10...'],
      [(p) => p.reply('close_symbol_position', { value: null }), 'Closed AAPL'],
      [answerOldest({ error: 'refused' }), 'BUY AAPL: Error: refused']] },
  ];
  let p;
  before(async () => {
    p = await readyPage({ answers: { place_order: { hold: true }, cancel_order: { hold: true }, close_symbol_position: { hold: true } } });
    await p.push('state-update', { state: { ...STATE, orders: [makeOrder({ orderChainId: 'c1', instrument: 'AAPL' })] } });
  });
  after(async () => { await p.close(); });

  for (const row of cases) {
    it(row.name, async () => {
      // Calls a failed case left waiting would take the answers meant for this one.
      await p.page.evaluate(() => {
        while (window.__standIn.held.length) window.__standIn.reply(window.__standIn.held[0].cmd, { value: null });
      });
      await p.settle();
      await reset(p);
      for (const [index, [step, want, failure]] of row.steps.entries()) {
        await step(p);
        await p.settle();
        assert.equal(await p.text('#ob-status'), want, `step ${index + 1}`);
        if (failure !== undefined) assert.equal(await p.text('#ob-failure'), failure, `step ${index + 1}: the failure line`);
      }
      assert.equal(await p.page.evaluate(() => window.__standIn.held.length), 0, 'every held call was answered');
    });
  }
});

describe('normalizeKeyEvent', () => {
  it('writes modifiers as Ctrl, Alt, Shift in that order and capitals only for a to z', async () => {
    const p = tracked(await openPage(browser));
    const rows = [
      [{ key: 'k', ctrlKey: true, altKey: true, shiftKey: true }, 'Ctrl+Alt+Shift+K'],
      [{ key: 'b' }, 'B'],
      [{ key: 'B', shiftKey: true }, 'Shift+B'],
      [{ key: '!', shiftKey: true }, 'Shift+!'],
      [{ key: '1', altKey: true }, 'Alt+1'],
      [{ key: 'F1', metaKey: true }, 'F1'],
      [{ key: 'ArrowUp', ctrlKey: true }, 'Ctrl+ArrowUp'],
      [{ key: 'é' }, 'é'],
      [{ key: 'Shift', shiftKey: true }, null],
      [{ key: 'Control', ctrlKey: true }, null],
      [{ key: 'Alt', altKey: true }, null],
      [{ key: 'Meta', metaKey: true }, null],
    ];
    const got = await p.page.evaluate((list) => list.map(([init]) => normalizeKeyEvent(new KeyboardEvent('keydown', init))), rows);
    assert.deepEqual(got, rows.map(([, text]) => text));
    await p.close();
  });
});
