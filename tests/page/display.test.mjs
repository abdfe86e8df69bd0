// Session display: connection status, state updates, metrics, positions, accounts, quote line, session actions.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { defaultConfig, launchBrowser, makeOrder, makeState, openConnected, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const ACCOUNTS = [
  { id: 'ACC-1', accountCode: 'D1', paperMoney: true, tradeAssetTypes: ['STOCK', 'OPTION'], currency: 'USD' },
  { id: 'ACC-2', accountCode: '', paperMoney: false, tradeAssetTypes: [], currency: null },
  { id: 42, accountCode: 'X9', paperMoney: null },
];

describe('metrics bar', () => {
  const cases = [
    { name: 'no metrics', metrics: null, want: ['--', '--', '--', '--', '--'], day: '', open: '' },
    {
      name: 'full figures in two decimals, no grouping',
      metrics: { equity: 1234567.891, stockBuyingPower: 5000, initialMargin: 0.005, dayClosedPl: -12.5, openPl: 3 },
      want: ['1234567.89', '5000.00', '3.00', '-12.50', '0.01'], day: 'negative', open: 'positive',
    },
    {
      name: 'missing figures: plain ones "--", P&L ones 0.00 in the positive colour',
      metrics: { availableFunds: 1 },
      want: ['--', '--', '0.00', '0.00', '--'], day: 'positive', open: 'positive',
    },
    { name: 'zero counts as positive', metrics: { dayClosedPl: 0, openPl: -0.001 }, want: ['--', '--', '-0.00', '0.00', '--'], day: 'positive', open: 'negative' },
  ];
  it('formats each case', async () => {
    const p = await openConnected(browser, makeState());
    for (const c of cases) {
      await p.push('state-update', { state: makeState({ metrics: c.metrics }) });
      const got = await p.page.evaluate(() => ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'].map((id) => byId(id).textContent));
      assert.deepEqual(got, c.want, c.name);
      const cls = await p.page.evaluate(() => [byId('m-dayrpl').className, byId('m-openpl').className]);
      assert.equal(cls[0].replace('metric-value', '').trim(), c.day, c.name + ' (day class)');
      assert.equal(cls[1].replace('metric-value', '').trim(), c.open, c.name + ' (open class)');
    }
    await p.close();
  });

  it('forgets the last metrics when a state carries none, so no fill sizes from them', async () => {
    const p = await openConnected(browser, makeState({ metrics: { stockBuyingPower: 900 }, prices: { S: { symbol: 'S', ask: 10 } } }));
    await p.push('state-update', { state: makeState({ metrics: null }) });
    assert.equal(await p.text('#m-bp'), '--');
    assert.equal(await p.page.evaluate(() => pageState.currentMetrics), null);
    await p.page.fill('#ob-symbol', 'S');
    await p.page.fill('#ob-qty', '3');
    await p.page.evaluate(() => fillQtyFromBP(1));
    assert.equal(await p.text('#ob-status'), 'No buying power data');
    assert.equal(await p.page.inputValue('#ob-qty'), '3');
    await p.close();
  });
});

describe('positions table', () => {
  it('draws each position with its formats and a Close button only when not flat', async () => {
    const positions = [
      { symbol: 'AAPL', quantity: 100, cost: 15000.456, costBasis: 150.00456, positionKey: { positionCode: 'P1' } },
      { symbol: null, quantity: -2.25, cost: null, positionKey: { instrumentId: '9', positionCode: 'PC-7' } },
      { quantity: 0, cost: 1, costBasis: 2 },
      { symbol: 'MSFT' },
    ];
    const p = await openConnected(browser, makeState({ positions }));
    const rows = await p.page.evaluate(() => [...byId('positions-body').rows].map((r) => ({
      cells: [...r.cells].map((c) => c.textContent),
      colour: r.cells[1].style.color,
      buttons: r.querySelectorAll('button.btn-close').length,
    })));
    assert.deepEqual(rows.map((r) => r.cells), [
      ['AAPL', '100.0', '15000.46', '150.00', 'Close'],
      ['PC-7', '-2.3', '--', '--', 'Close'],
      ['?', '0.0', '1.00', '2.00', ''],
      ['MSFT', '0.0', '--', '--', ''],
    ]);
    assert.deepEqual(rows.map((r) => r.colour), ['var(--positive)', 'var(--negative)', 'var(--positive)', 'var(--positive)']);
    assert.deepEqual(rows.map((r) => r.buttons), [1, 1, 0, 0]);
    assert.equal(await p.text('#pos-count'), '4');
    assert.equal(await p.page.isVisible('#positions-empty'), false);
    const cache = await p.page.evaluate(() => [...pageState.cachedPositions.entries()]);
    assert.deepEqual(cache, [['AAPL', 100], ['MSFT', 0]]);
    await p.close();
  });

  it('hands the row symbol and position code to the close action', async () => {
    const p = await openConnected(browser, makeState({ positions: [{ symbol: 'AAPL', quantity: 3, positionKey: { positionCode: 'P1' } }] }));
    await p.page.evaluate(() => { window.handleClosePosition = (...args) => { window.__closed = args; }; });
    await p.page.click('#positions-body .btn-close');
    assert.deepEqual(await p.page.evaluate(() => window.__closed), ['P1', 'AAPL']);
    // The row is reused by the next update and its button acts on the new data.
    await p.push('state-update', { state: makeState({ positions: [{ symbol: 'TSLA', quantity: -1 }] }) });
    await p.page.click('#positions-body .btn-close');
    assert.deepEqual(await p.page.evaluate(() => window.__closed), [null, 'TSLA']);
    await p.close();
  });

  it('empties the table for an empty or absent list, and keeps the cache for an absent one', async () => {
    const p = await openConnected(browser, makeState({ positions: [{ symbol: 'AAPL', quantity: 3 }] }));
    await p.push('state-update', { state: makeState({ positions: undefined }) });
    assert.equal(await p.text('#pos-count'), '0');
    assert.equal(await p.page.isVisible('#positions-empty'), true);
    assert.equal(await p.page.evaluate(() => byId('positions-body').rows.length), 0);
    assert.equal(await p.page.evaluate(() => pageState.cachedPositions.get('AAPL')), 3);
    await p.push('state-update', { state: makeState({ positions: [] }) });
    assert.equal(await p.page.evaluate(() => pageState.cachedPositions.size), 0);
    await p.close();
  });
});

describe('account description and selector', () => {
  it('describes the current account and lists the accounts', async () => {
    const p = await openConnected(browser, makeState({ accounts: ACCOUNTS, current_account: ACCOUNTS[0] }));
    assert.equal(await p.text('#account-desc'), 'D1 · Paper · STOCK/OPTION · USD');
    const options = await p.page.evaluate(() => [...byId('account-select').options].map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [['ACC-1', 'ACC-1 · D1 · Paper'], ['ACC-2', 'ACC-2 · Live'], ['42', '42 · X9 · Live']]);
    assert.equal(await p.page.inputValue('#account-select'), 'ACC-1');
    await p.push('state-update', { state: makeState({ accounts: ACCOUNTS, current_account: ACCOUNTS[1] }) });
    assert.equal(await p.text('#account-desc'), 'Live');
    assert.equal(await p.page.inputValue('#account-select'), 'ACC-2');
    // No current account leaves the description as it was.
    await p.push('state-update', { state: makeState({ accounts: ACCOUNTS, current_account: null }) });
    assert.equal(await p.text('#account-desc'), 'Live');
    await p.close();
  });

  it('rebuilds the options only when the id signature changes', async () => {
    const p = await openConnected(browser, makeState({ accounts: ACCOUNTS, current_account: ACCOUNTS[0] }));
    await p.page.evaluate(() => { window.__first = byId('account-select').options[0]; });
    const renamed = ACCOUNTS.map((a) => ({ ...a, accountCode: 'RENAMED' }));
    await p.push('state-update', { state: makeState({ accounts: renamed, current_account: renamed[0] }) });
    assert.equal(await p.page.evaluate(() => byId('account-select').options[0] === window.__first), true);
    assert.equal(await p.page.evaluate(() => byId('account-select').options[0].textContent), 'ACC-1 · D1 · Paper');
    await p.push('state-update', { state: makeState({ accounts: [], current_account: renamed[0] }) });
    assert.equal(await p.page.evaluate(() => byId('account-select').options.length), 3);
    await p.push('state-update', { state: makeState({ accounts: ACCOUNTS.slice(0, 2), current_account: ACCOUNTS[0] }) });
    assert.equal(await p.page.evaluate(() => byId('account-select').options.length), 2);
    await p.close();
  });

  it('switches account: clears the history, "Switching…", then "Switch failed: " on failure', async () => {
    const p = await openConnected(browser, makeState({
      accounts: ACCOUNTS, current_account: ACCOUNTS[0],
      orders: [{ orderChainId: 'c1', instrument: 'AAPL', status: 'WORKING' }],
    }));
    await p.answer('switch_account', { hold: true });
    await p.page.selectOption('#account-select', 'ACC-2');
    assert.equal(await p.text('#status-text'), 'Switching…');
    assert.equal(await p.page.evaluate(() => sessionOrders.size), 0);
    assert.deepEqual((await p.calls('switch_account')).map((c) => c.args), [{ accountId: 'ACC-2' }]);
    await p.reply('switch_account', { error: 'Switch failed: HTTP error: 500' });
    await p.settle();
    assert.equal(await p.text('#status-text'), 'Switch failed: Switch failed: HTTP error: 500');
    await p.close();
  });

  // A refused switch leaves the trader on the account they were on: the selector, the figures
  // the fills size from and the session's history come back as they were.
  describe('a refused switch restores what the pick took away', () => {
    const SWITCH_ACCOUNTS = [{ id: 'ACC-1', accountCode: 'D1', paperMoney: true }, { id: 'ACC-2', accountCode: 'D2', paperMoney: true }];
    const order = (key, status, time) => makeOrder({ orderChainId: key, instrument: 'AAPL', status, transactionTime: time });
    const state = (fields) => makeState({ accounts: SWITCH_ACCOUNTS, current_account: SWITCH_ACCOUNTS[0],
      metrics: { stockBuyingPower: 5000 }, prices: { AAPL: { symbol: 'AAPL', ask: 10 } }, ...fields });
    const cases = [
      { name: 'refused by the guard', error: 'Blocked: ACC-2 is a live account (enable Allow Live Accounts in config)',
        want: { select: 'ACC-1', history: 'c1:FILLED', fill: '50% BP = 250 shares @ $10.00' } },
      { name: 'refused by the back end', error: 'Switch failed: HTTP error: 500',
        want: { select: 'ACC-1', history: 'c1:FILLED', fill: '50% BP = 250 shares @ $10.00' } },
      { name: 'refused after updates of the same account came meanwhile', error: 'Switch failed: HTTP error: 500',
        meanwhile: [{ seq: 11, partial: true, state: { orders: [order('c2', 'WORKING', 'T2'), order('c1', 'WORKING', 'T1')] } },
          { seq: 12, partial: true, state: { metrics: { stockBuyingPower: 3000 } } }],
        want: { select: 'ACC-1', history: 'c1:FILLED,c2:WORKING', fill: '50% BP = 150 shares @ $10.00' } },
      { name: 'answered with an error after a state showed the new account current', error: 'Task join error: worker lost',
        meanwhile: [{ seq: 11, state: state({ current_account: SWITCH_ACCOUNTS[1], metrics: { stockBuyingPower: 800 },
          orders: [{ ...order('n1', 'WORKING', 'T3'), account: 'ACC-2' }] }) }],
        want: { select: 'ACC-2', history: 'n1:WORKING', fill: '50% BP = 40 shares @ $10.00' } },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        const p = await openConnected(browser, null, { answers: { switch_account: { hold: true } } });
        await p.push('state-update', { seq: 10, state: state({ orders: [order('c1', 'FILLED', 'T1')] }) });
        await p.page.selectOption('#account-select', 'ACC-2');
        for (const update of c.meanwhile || []) await p.push('state-update', update);
        await p.reply('switch_account', { error: c.error });
        await p.settle();
        await p.page.fill('#ob-symbol', 'AAPL');
        await p.page.evaluate(() => fillQtyFromBP(0.5));
        const seen = await p.page.evaluate(() => ({
          select: byId('account-select').value,
          history: [...sessionOrders.values()].map((o) => `${o.orderChainId}:${o.status}`).join(),
          fill: byId('ob-status').textContent,
        }));
        assert.deepEqual(seen, c.want);
        assert.equal(await p.text('#status-text'), 'Switch failed: ' + c.error);
        assert.equal(await p.text('#ord-count'), String(c.want.history.split(',').length));
        await p.close();
      });
    }

    it('a pick answered after a newer pick restores nothing; the newest one decides', async () => {
      const p = await openConnected(browser, null, { answers: { switch_account: { hold: true } } });
      await p.push('state-update', { seq: 10, state: state({ orders: [order('c1', 'FILLED', 'T1')],
        accounts: [...SWITCH_ACCOUNTS, { id: 'ACC-3', paperMoney: true }] }) });
      await p.page.selectOption('#account-select', 'ACC-2');
      await p.page.selectOption('#account-select', 'ACC-3');
      await p.reply('switch_account', { error: 'Switch failed: first' });
      await p.settle();
      assert.equal(await p.page.evaluate(() => sessionOrders.size), 0, 'the newer pick still waits');
      assert.equal(await p.page.inputValue('#account-select'), 'ACC-3');
      await p.reply('switch_account', { error: 'Switch failed: second' });
      await p.settle();
      assert.equal(await p.page.evaluate(() => [...sessionOrders.keys()].join()), 'c1');
      assert.equal(await p.page.inputValue('#account-select'), 'ACC-1');
      await p.close();
    });
  });
});

// A switch waits from the pick until its answer or a state that shows where it went. Only a
// refusal puts the old account back; an answer that leaves the fate open waits for the stream;
// the old account's orders and figures never mix with the new one's.
describe('while a switch waits and after it', () => {
  const ACCS = [{ id: 'ACC-1', accountCode: 'D1', paperMoney: true }, { id: 'ACC-2', accountCode: 'D2', paperMoney: true },
    { id: 'ACC-3', accountCode: 'D3', paperMoney: false }];
  const UNKNOWN = 'HTTP error: No answer from the server: the account may have been switched ' +
    '(https://demo.example.test/api/accounts/switch?accountId=ACC-2: status code 502)';
  const BLOCKED = 'Blocked: ACC-3 is a live account (enable Allow Live Accounts in config)';
  const of = (account, fields) => makeOrder({ account, side: 'BUY', transactionTime: 'T1', ...fields });
  const OLD_ORDERS = [
    of('ACC-1', { orderChainId: 'w1', instrument: 'OLDW', status: 'WORKING' }),
    of('ACC-1', { orderChainId: 'o1', instrument: 'AAPL', status: 'FILLED', filledQuantity: 100, averagePrice: 10 }),
  ];
  const NEW_CLOSE = of('ACC-2', { orderChainId: 'n1', instrument: 'AAPL', status: 'FILLED', side: 'SELL',
    positionEffect: 'CLOSING', filledQuantity: 100, averagePrice: 11, transactionTime: 'T2' });
  const state = (current, fields) => makeState({ accounts: ACCS, current_account: ACCS[current - 1],
    prices: { AAPL: { symbol: 'AAPL', ask: 10 } }, ...fields });
  const OLD = { seq: 10, state: state(1, { metrics: { stockBuyingPower: 5000 }, orders: OLD_ORDERS }) };
  const NEW = { seq: 20, state: state(2, { metrics: { stockBuyingPower: 8000 }, orders: [NEW_CLOSE] }) };
  const TICK = { seq: 15, partial: true, state: { metrics: { stockBuyingPower: 5200 } } };

  // What the trader sees: the selector, the listed orders (symbol, status, P&L, Cancel), the
  // buying power shown and what a 50 % fill makes of it.
  const seen = async (p) => {
    await p.settle();
    await p.page.fill('#ob-symbol', 'AAPL');
    await p.page.evaluate(() => fillQtyFromBP(0.5));
    return p.page.evaluate(() => ({
      select: byId('account-select').value,
      rows: [...byId('orders-body').rows].map((r) =>
        [r.cells[0].textContent, r.cells[7].textContent, r.cells[6].textContent, r.querySelector('.btn-cancel') ? 'Cancel' : ''].join(' ')),
      count: byId('ord-count').textContent,
      bp: byId('m-bp').textContent,
      fill: byId('ob-status').textContent,
    }));
  };
  const OLD_VIEW = { select: 'ACC-1', rows: ['OLDW WORKING -- Cancel', 'AAPL FILLED -- '], count: '2', bp: '5000.00',
    fill: '50% BP = 250 shares @ $10.00' };
  const NEW_VIEW = { select: 'ACC-2', rows: ['AAPL FILLED -- '], count: '1', bp: '8000.00', fill: '50% BP = 400 shares @ $10.00' };

  // Each step: ['pick', account] | ['push', update] | ['answer', reply, {newest}] | ['see', want]
  // | ['asked', how many refreshes the page has asked for].
  const cases = [
    { name: 'an unknown outcome, then the stream reports the switch: only the new account is listed',
      steps: [['pick', 'ACC-2'], ['answer', { error: UNKNOWN }], ['see', { status: 'Switch: ' + UNKNOWN }],
        ['push', NEW], ['see', NEW_VIEW]] },
    { name: 'an old batch while the switch waits, an unknown outcome, then the switch: the old batch is not listed',
      steps: [['pick', 'ACC-2'], ['push', { seq: 11, partial: true, state: { orders: OLD_ORDERS } }],
        ['answer', { error: UNKNOWN }], ['push', NEW], ['see', NEW_VIEW]] },
    { name: 'an unknown outcome, then a state that still names the old account: the old account comes back',
      steps: [['pick', 'ACC-2'], ['answer', { error: UNKNOWN }], ['push', TICK],
        ['see', { select: 'ACC-1', rows: [], count: '0', bp: '5200.00', fill: 'No buying power data' }],
        ['push', { seq: 16, state: state(1, { metrics: { stockBuyingPower: 5000 }, orders: [] }) }], ['see', OLD_VIEW]] },
    { name: 'the old account\'s ticks size no fill until the new account\'s figures arrive',
      steps: [['pick', 'ACC-2'], ['push', TICK],
        ['see', { select: 'ACC-1', rows: [], count: '0', bp: '5200.00', fill: 'No buying power data' }],
        ['push', NEW], ['see', NEW_VIEW], ['answer', { value: null }], ['see', NEW_VIEW]] },
    { name: 'a switch answered without the new account\'s state: the next figures size fills again',
      steps: [['pick', 'ACC-2'], ['answer', { value: null }], ['push', TICK],
        ['see', { select: 'ACC-1', rows: [], count: '0', bp: '5200.00', fill: '50% BP = 260 shares @ $10.00' }]] },
    { name: 'a second pick refused after the first switch\'s state came, before the first answer',
      steps: [['pick', 'ACC-2'], ['push', NEW], ['pick', 'ACC-3'], ['answer', { error: BLOCKED }, { newest: true }],
        ['see', { ...NEW_VIEW, status: 'Switch failed: ' + BLOCKED }], ['answer', { value: null }], ['see', NEW_VIEW]] },
    { name: 'a second pick refused after the first switch\'s state and answer came',
      steps: [['pick', 'ACC-2'], ['push', NEW], ['answer', { value: null }], ['pick', 'ACC-3'], ['answer', { error: BLOCKED }],
        ['see', { ...NEW_VIEW, status: 'Switch failed: ' + BLOCKED }]] },
    // The refusal of the newer pick takes only its own pick away: the older one still waits, so
    // the old account's figures size no fill and its history stays aside until that answer.
    { name: 'pick 2, pick 3, 3 refused before 2\'s answer and state, then 2 switched',
      steps: [['pick', 'ACC-2'], ['pick', 'ACC-3'], ['answer', { error: BLOCKED }, { newest: true }],
        ['see', { select: 'ACC-1', rows: [], count: '0', bp: '5000.00', fill: 'No buying power data', status: 'Switch failed: ' + BLOCKED }],
        ['push', TICK], ['see', { select: 'ACC-1', rows: [], count: '0', bp: '5200.00', fill: 'No buying power data' }],
        ['answer', { value: null }], ['push', NEW], ['see', NEW_VIEW]] },
    { name: 'pick 2, pick 3, 3 refused before 2\'s answer and state, then 2 refused',
      steps: [['pick', 'ACC-2'], ['pick', 'ACC-3'], ['answer', { error: BLOCKED }, { newest: true }],
        ['answer', { error: 'Switch failed: HTTP error: 500' }],
        ['see', { ...OLD_VIEW, status: 'Switch failed: Switch failed: HTTP error: 500' }], ['asked', 0]] },
    { name: 'pick 2, pick 3, 2 switched, then 3 refused before 2\'s state: nothing of the old account comes back',
      steps: [['pick', 'ACC-2'], ['pick', 'ACC-3'], ['answer', { value: null }], ['answer', { error: BLOCKED }],
        ['see', { select: 'ACC-1', rows: [], count: '0', bp: '5000.00', fill: 'No buying power data', status: 'Switch failed: ' + BLOCKED }],
        ['push', NEW], ['see', NEW_VIEW]] },
    // The native side sends no state after an unknown outcome: the page asks for a whole one.
    { name: 'an unknown outcome asks for a whole state, which settles it',
      steps: [['pick', 'ACC-2'], ['answer', { error: UNKNOWN }], ['asked', 1],
        ['see', { select: 'ACC-2', rows: [], count: '0', bp: '5000.00', fill: 'No buying power data' }],
        ['push', { seq: 16, state: state(1, { metrics: { stockBuyingPower: 5000 }, orders: OLD_ORDERS }) }], ['see', OLD_VIEW]] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const p = await openConnected(browser, null, { answers: { switch_account: { hold: true } } });
      await p.push('state-update', OLD);
      assert.deepEqual(await seen(p), OLD_VIEW);
      for (const [what, arg, options] of c.steps) {
        if (what === 'pick') await p.page.selectOption('#account-select', arg);
        if (what === 'push') await p.push('state-update', arg);
        if (what === 'answer') assert.ok(await p.reply('switch_account', arg, options), 'a switch was waiting');
        if (what === 'asked') assert.equal((await p.calls('refresh')).length, arg, c.name + ': refreshes asked for');
        if (what !== 'see') continue;
        const { status, ...view } = arg;
        if (Object.keys(view).length) assert.deepEqual(await seen(p), view, c.name);
        if (status) assert.equal(await p.text('#status-text'), status, c.name);
      }
      await p.close();
    });
  }

  it('a pick, "Connection lost", then its refusal: the disconnected screen stays empty and sizes no fill', async () => {
    const p = await openConnected(browser, null, { answers: { switch_account: { hold: true } } });
    await p.push('state-update', OLD);
    await p.page.selectOption('#account-select', 'ACC-2');
    await p.push('connection-status', { connected: false, account: null, status: 'Connection lost' });
    await p.reply('switch_account', { error: 'Switch failed: HTTP error: 500' });
    await p.settle();
    const view = await p.page.evaluate(() => {
      byId('ob-symbol').value = 'AAPL';
      fillQtyFromBP(0.5);
      return { rows: byId('orders-body').rows.length, count: byId('ord-count').textContent,
        options: byId('account-select').options.length, fill: byId('ob-status').textContent };
    });
    assert.deepEqual(view, { rows: 0, count: '0', options: 0, fill: 'No buying power data' });
    await p.close();
  });
});

describe('quote line', () => {
  const cases = [
    { quote: { symbol: 'AAPL', bid: 10, ask: 10.5, last: 10.25 }, want: [['bid', '10.00'], ['', ' / '], ['ask', '10.50'], ['last', 'Last: 10.25']] },
    { quote: { symbol: 'AAPL', bid: 10.01, ask: 10.6, last: 9.99 }, want: [['bid', '10.01'], ['', ' / '], ['ask', '10.60'], ['last', 'Last: 9.99']] },
    { quote: { symbol: 'AAPL', bid: 1234.5 }, want: [['bid', '1234.50']] },
    { quote: { symbol: 'AAPL', ask: 2, last: null }, want: [['ask', '2.00']] },
    { quote: { symbol: 'AAPL', last: 0 }, want: [['last', 'Last: 0.00']] },
    { quote: { symbol: 'AAPL', bid: null, ask: null, last: null }, want: [] },
  ];
  it('draws bid / ask and last for the order bar symbol', async () => {
    const p = await openConnected(browser, makeState());
    await p.page.fill('#ob-symbol', '  aapl ');
    for (const c of cases) {
      await p.push('state-update', { state: makeState({ prices: { AAPL: c.quote } }) });
      const got = await p.page.evaluate(() => [...byId('ob-quote').children].map((n) => [n.className, n.textContent]));
      assert.deepEqual(got, c.want, JSON.stringify(c.quote));
    }
    assert.equal(await p.page.evaluate(() => byId('ob-quote').children.length), 0);
    await p.push('state-update', { state: makeState({ prices: { AAPL: cases[0].quote } }) });
    assert.equal(await p.page.evaluate(() => byId('ob-quote').querySelector('span:not([class])').style.opacity), '0.4');
    await p.close();
  });

  it('merges prices into the cache and leaves other symbols alone', async () => {
    const p = await openConnected(browser, makeState({ prices: { AAPL: { symbol: 'AAPL', bid: 1 }, MSFT: { symbol: 'MSFT', bid: 2 } } }));
    await p.push('state-update', { state: makeState({ prices: { AAPL: { symbol: 'AAPL', bid: 3 } } }) });
    const cache = await p.page.evaluate(() => [...pageState.currentPrices.entries()].map(([k, v]) => [k, v.bid]));
    assert.deepEqual(cache, [['AAPL', 3], ['MSFT', 2]]);
    await p.close();
  });
});

describe('numbered and partial updates', () => {
  const seen = (p) => p.page.evaluate(() => ({
    equity: byId('m-equity').textContent,
    positions: byId('pos-count').textContent,
    history: [...sessionOrders.values()].map((o) => `${o.orderChainId}:${o.status}`).join(),
    bid: pageState.currentPrices.get('S')?.bid,
    account: byId('account-desc').textContent,
  }));
  const order = (key, status) => makeOrder({ orderChainId: key, instrument: 'S', status, transactionTime: 'T' });

  it('keeps each part from the newest state that carried it, and every record of an older list that is new', async () => {
    const p = await openConnected(browser, null);
    const full = makeState({
      metrics: { equity: 100 }, positions: [{ symbol: 'S', quantity: 5 }], orders: [order('a', 'WORKING')],
      prices: { S: { symbol: 'S', bid: 1 } },
    });
    const steps = [
      { name: 'a whole state', push: { seq: 10, state: full },
        want: { equity: '100.00', positions: '1', history: 'a:WORKING', bid: 1, account: 'D1 · Paper · STOCK · USD' } },
      { name: 'a partial one leaves the parts it does not carry', push: { seq: 11, partial: true, state: { prices: { S: { symbol: 'S', bid: 2 } } } },
        want: { equity: '100.00', positions: '1', history: 'a:WORKING', bid: 2, account: 'D1 · Paper · STOCK · USD' } },
      { name: 'an older one arriving late changes no part drawn from a newer one',
        push: { seq: 9, partial: true, state: { metrics: { equity: 50 }, positions: [], prices: { S: { symbol: 'S', bid: 0 } } } },
        want: { equity: '100.00', positions: '1', history: 'a:WORKING', bid: 2, account: 'D1 · Paper · STOCK · USD' } },
      { name: 'an older order list adds what is new to the history and takes no record back',
        push: { seq: 8, partial: true, state: { orders: [order('a', 'PENDING'), order('b', 'FILLED')] } },
        want: { equity: '100.00', positions: '1', history: 'a:WORKING,b:FILLED', bid: 2, account: 'D1 · Paper · STOCK · USD' } },
      { name: 'a newer list replaces the records it carries',
        push: { seq: 12, partial: true, state: { orders: [order('a', 'FILLED')], metrics: null } },
        want: { equity: '--', positions: '1', history: 'a:FILLED,b:FILLED', bid: 2, account: 'D1 · Paper · STOCK · USD' } },
    ];
    for (const step of steps) {
      await p.push('state-update', step.push);
      assert.deepEqual(await seen(p), step.want, step.name);
    }
    await p.close();
  });

  it('keeps an update drawn before the start-up read it is newer than', async () => {
    const p = await openPage(browser, { answers: { get_state: { hold: true } } });
    await p.page.clock.runFor(4400);
    await p.push('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
    await p.push('state-update', { seq: 6, partial: true, state: { metrics: { equity: 7 }, orders: [order('a', 'FILLED')] } });
    await p.reply('get_state', { value: { connected: true, account: 'ACC-1', seq: 5,
      state: makeState({ metrics: { equity: 1 }, positions: [{ symbol: 'S', quantity: 5 }], orders: [order('a', 'WORKING')] }) } });
    await p.settle();
    assert.deepEqual(await seen(p), { equity: '7.00', positions: '1', history: 'a:FILLED', bid: undefined, account: 'D1 · Paper · STOCK · USD' });
    await p.close();
  });
});

describe('connection status', () => {
  it('clears the screen on "connected" false and keeps the caches', async () => {
    const p = await openConnected(browser, makeState({
      metrics: { equity: 5, dayClosedPl: -1, openPl: 2 },
      positions: [{ symbol: 'AAPL', quantity: 1 }],
      orders: [{ orderChainId: 'c1', instrument: 'AAPL', status: 'WORKING' }],
      accounts: ACCOUNTS,
      prices: { AAPL: { symbol: 'AAPL', bid: 1, ask: 2 } },
    }));
    await p.page.evaluate(() => { window.resetLocatePane = () => { window.__reset = (window.__reset || 0) + 1; }; });
    await p.page.evaluate(() => setOrderStatus('Order sent'));
    await p.page.clock.runFor(1000);
    assert.match(await p.text('#last-update'), /^Updated: /);
    await p.push('connection-status', { connected: false, account: null, status: 'Disconnected' });
    const view = await p.page.evaluate(() => ({
      dot: byId('status-dot').className, text: byId('status-text').textContent, button: byId('connect-btn').textContent,
      buttonClass: byId('connect-btn').className, orderBar: byId('order-bar').className,
      select: byId('account-select').style.display, options: byId('account-select').options.length,
      desc: byId('account-desc').textContent, status: byId('ob-status').textContent,
      metrics: ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'].map((id) => byId(id).textContent),
      metricClasses: [byId('m-dayrpl').className, byId('m-openpl').className],
      pos: [byId('positions-body').rows.length, byId('pos-count').textContent, byId('positions-empty').style.display],
      ord: [byId('orders-body').rows.length, byId('ord-count').textContent, byId('orders-empty').style.display],
      last: byId('last-update').textContent, reset: window.__reset,
      caches: [pageState.currentPrices.size, pageState.currentMetrics.equity, pageState.cachedPositions.size, sessionOrders.size],
    }));
    assert.deepEqual(view, {
      dot: 'disconnected', text: 'Disconnected', button: 'Connect', buttonClass: '', orderBar: 'hidden',
      select: 'none', options: 0, desc: '', status: '',
      metrics: ['--', '--', '--', '--', '--'], metricClasses: ['metric-value', 'metric-value'],
      pos: [0, '0', ''], ord: [0, '0', ''], last: '--', reset: 1,
      caches: [1, 5, 1, 1],
    });
    await p.close();
  });

  it('says why a session ended when the native side gives a reason', async () => {
    const p = await openConnected(browser, makeState());
    const rows = [
      [{ connected: false, account: 'ACC-1', status: 'Connection lost' }, 'Connection lost'],
      [{ connected: false, account: null, status: 'Disconnected' }, 'Disconnected'],
      [{ connected: false, account: null, status: '' }, 'Disconnected'],
      [{ connected: false, account: null }, 'Disconnected'],
      [{ connected: false, account: null, status: '<b>lost</b>' }, '<b>lost</b>'],
    ];
    for (const [payload, text] of rows) {
      await p.push('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
      await p.push('connection-status', payload);
      assert.equal(await p.text('#status-text'), text, JSON.stringify(payload));
      assert.equal(await p.page.getAttribute('#status-dot', 'class'), 'disconnected');
    }
    assert.equal(await p.page.evaluate(() => byId('status-text').children.length), 0);
    await p.close();
  });

  it('shows the broker label of the selector when connected', async () => {
    const p = await openPage(browser);
    await p.page.evaluate(() => { byId('cfg-broker').value = 'ibkr'; });
    await p.push('connection-status', { connected: true, account: 'A', status: 'Connected' });
    assert.equal(await p.text('#status-text'), 'IBKR');
    await p.page.evaluate(() => { const o = document.createElement('option'); o.value = 'other'; byId('cfg-broker').append(o); byId('cfg-broker').value = 'other'; });
    await p.push('connection-status', { connected: true, account: 'A', status: 'Connected' });
    assert.equal(await p.text('#status-text'), 'other');
    await p.close();
  });

  it('tells, while connected, what the gateway says of its own link until a plain "Connected"', async () => {
    const p = await openConnected(browser, makeState());
    await p.page.evaluate(() => { byId('cfg-broker').value = 'ibkr'; });
    const lost = 'Connectivity between IB and Trader Workstation has been lost.';
    const rows = [
      [lost, 'IBKR \u2014 ' + lost],
      ['<img src=x onerror="window.__hit=1">', 'IBKR \u2014 <img src=x onerror="window.__hit=1">'],
      ['Connected', 'IBKR'],
      ['', 'IBKR'],
      [undefined, 'IBKR'],
    ];
    for (const [status, text] of rows) {
      await p.push('connection-status', { connected: true, account: 'ACC-1', status });
      assert.equal(await p.text('#status-text'), text, String(status));
      assert.equal(await p.page.getAttribute('#status-dot', 'class'), 'connected');
      assert.equal(await p.page.getAttribute('#order-bar', 'class'), '', 'the session stays live');
    }
    assert.deepEqual(await p.page.evaluate(() => [byId('status-text').children.length, window.__hit === undefined]), [0, true]);
    await p.close();
  });

  // The gateway's word on its own link stays in view while the link is down: a later status
  // text carries it, and a page drawn anew gets it from the state read.
  it('keeps what the gateway says of its own link through later status texts and a reload', async () => {
    const lost = 'Connectivity between IB and Trader Workstation has been lost.';
    const p = await openConnected(browser, makeState({ accounts: ACCOUNTS, current_account: ACCOUNTS[0] }));
    await p.page.evaluate(() => { byId('cfg-broker').value = 'ibkr'; });
    await p.push('connection-status', { connected: true, account: 'ACC-1', status: lost });
    await p.answer('refresh', { hold: true });
    await p.page.evaluate(() => handleRefresh());
    assert.equal(await p.text('#status-text'), 'Refreshing\u2026 \u2014 ' + lost);
    await p.reply('refresh', { value: null });
    await p.settle();
    assert.equal(await p.text('#status-text'), 'Refreshed \u2014 ' + lost);
    await p.answer('switch_account', { hold: true });
    await p.page.selectOption('#account-select', 'ACC-2');
    assert.equal(await p.text('#status-text'), 'Switching\u2026 \u2014 ' + lost);
    await p.push('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
    await p.answer('refresh', { value: null });
    await p.page.evaluate(() => handleRefresh());
    await p.settle();
    assert.equal(await p.text('#status-text'), 'Refreshed', 'the link is back');
    await p.close();

    const reads = [
      [lost, 'IBKR \u2014 ' + lost],
      ['<img src=x onerror="window.__hit=1">', 'IBKR \u2014 <img src=x onerror="window.__hit=1">'],
      [undefined, 'IBKR'],
    ];
    for (const [gatewayTrouble, text] of reads) {
      const reloaded = await openPage(browser, {
        answers: {
          get_config: { value: defaultConfig({ broker_type: 'ibkr' }) },
          get_state: { value: { connected: true, account: 'ACC-1', seq: 1, state: makeState(), gatewayTrouble } },
        },
      });
      assert.equal(await reloaded.text('#status-text'), text, String(gatewayTrouble));
      assert.deepEqual(await reloaded.page.evaluate(() => [byId('status-text').children.length, window.__hit === undefined]), [0, true]);
      await reloaded.close();
    }
  });
});

describe('last-update text', () => {
  it('writes once, one second after the first update that found no write pending', async () => {
    const p = await openConnected(browser, null);
    await p.push('state-update', { state: makeState() });
    await p.page.clock.runFor(200);
    await p.push('state-update', { state: makeState() });
    await p.page.clock.runFor(790);
    assert.equal(await p.text('#last-update'), '--');
    await p.page.clock.runFor(20);
    const first = await p.text('#last-update');
    assert.match(first, /^Updated: \d{1,2}:\d{2}:\d{2}/);
    await p.page.clock.runFor(3000);
    assert.equal(await p.text('#last-update'), first);
    await p.push('state-update', null);
    await p.push('state-update', { state: null });
    await p.page.clock.runFor(2000);
    assert.equal(await p.text('#last-update'), first, 'a payload without state does nothing');
    await p.close();
  });

  it('a disconnect cancels a write still pending, and the next session writes again', async () => {
    const p = await openConnected(browser, null);
    for (const status of ['Disconnected', 'Connection lost']) {
      await p.push('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
      await p.push('state-update', { state: makeState() });
      await p.page.clock.runFor(500);
      await p.push('connection-status', { connected: false, account: null, status });
      await p.page.clock.runFor(2000);
      assert.equal(await p.text('#last-update'), '--', status);
    }
    await p.push('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
    await p.push('state-update', { state: makeState() });
    await p.page.clock.runFor(1000);
    assert.match(await p.text('#last-update'), /^Updated: /);
    await p.close();
  });
});

describe('session actions', () => {
  it('connects: "Connecting to …", destinations after success, button back from the event', async () => {
    const p = await openPage(browser, {
      answers: {
        get_config: { value: defaultConfig({ broker_type: '' }) },
        get_short_locate_destinations: { value: ['ABC_SHORT_LOCATE'] },
      },
    });
    await p.page.evaluate(() => { window.updateLocateDestinations = (codes) => { window.__dest = codes; }; });
    await p.answer('connect', { hold: true });
    await p.page.clock.runFor(4400);
    await p.page.click('#connect-btn');
    await p.settle();
    assert.equal(await p.text('#status-text'), 'Connecting to dxTrade…');
    assert.equal(await p.page.isDisabled('#connect-btn'), true);
    await p.push('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
    await p.reply('connect', { value: null });
    await p.settle();
    await p.settle();
    assert.deepEqual(await p.page.evaluate(() => window.__dest), ['ABC_SHORT_LOCATE']);
    assert.equal(await p.page.isDisabled('#connect-btn'), false);
    assert.equal(await p.text('#connect-btn'), 'Disconnect');
    await p.close();
  });

  const failures = [
    { name: 'connect fails', answers: { connect: { error: 'No config loaded. Press Escape to configure.' } } },
    { name: 'get_config fails', answers: { get_config: { error: 'boom' } } },
  ];
  for (const f of failures) {
    it(`shows "Error: " and enables the button when ${f.name}`, async () => {
      const p = await openPage(browser);
      for (const [cmd, entry] of Object.entries(f.answers)) await p.answer(cmd, entry);
      await p.page.evaluate(() => handleConnect());
      await p.settle();
      await p.settle();
      const text = Object.values(f.answers)[0].error;
      assert.equal(await p.text('#status-text'), 'Error: ' + text);
      assert.equal(await p.page.isDisabled('#connect-btn'), false);
      await p.close();
    });
  }

  it('ignores an empty or failed destination list after connecting', async () => {
    for (const entry of [{ value: [] }, { error: 'no' }]) {
      const p = await openPage(browser, { answers: { get_short_locate_destinations: entry } });
      await p.page.evaluate(() => { window.updateLocateDestinations = () => { window.__dest = true; }; });
      await p.page.evaluate(() => handleConnect());
      for (let i = 0; i < 4; i++) await p.settle();
      assert.equal(await p.page.evaluate(() => window.__dest), undefined);
      assert.equal((await p.calls('get_short_locate_destinations')).length, 1);
      await p.close();
    }
  });

  it('disconnects: clears the history first, "Error: " on failure, button enabled in either case', async () => {
    const p = await openConnected(browser, makeState({ orders: [{ orderChainId: 'c1', instrument: 'AAPL', status: 'WORKING' }] }));
    await p.answer('disconnect', { hold: true });
    await p.page.evaluate(() => handleDisconnect());
    assert.equal(await p.page.evaluate(() => sessionOrders.size), 0);
    assert.equal(await p.page.isDisabled('#connect-btn'), true);
    await p.reply('disconnect', { error: 'stuck' });
    await p.settle();
    await p.settle();
    assert.equal(await p.text('#status-text'), 'Error: stuck');
    assert.equal(await p.page.isDisabled('#connect-btn'), false);
    await p.close();
  });

  it('refreshes with "Refreshing…", then "Refreshed" or "Refresh error: "', async () => {
    const p = await openConnected(browser, makeState());
    await p.answer('refresh', { hold: true });
    await p.page.evaluate(() => handleRefresh());
    assert.equal(await p.text('#status-text'), 'Refreshing…');
    await p.reply('refresh', { value: null });
    await p.settle();
    assert.equal(await p.text('#status-text'), 'Refreshed');
    await p.answer('refresh', { error: 'Not connected' });
    await p.page.evaluate(() => handleRefresh());
    await p.settle();
    assert.equal(await p.text('#status-text'), 'Refresh error: Not connected');
    await p.close();
  });
});
