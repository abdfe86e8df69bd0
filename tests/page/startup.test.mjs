// Page start-up: the order of the start-up reads, the policy, the splash and its timings.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, makeState, openPage, defaultConfig, VERSION } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const names = async (p) => (await p.calls()).map((c) => c.cmd);

describe('start-up', () => {
  it('reads hotkeys, then the configuration, then the state, each after the previous answer', async () => {
    const p = await openPage(browser, { answers: { get_hotkeys: { hold: true } }, waitForStartup: false });
    await p.settle();
    assert.deepEqual((await names(p)).filter((n) => n !== 'get_version'), ['get_hotkeys']);
    await p.answer('get_config', { hold: true });
    await p.reply('get_hotkeys', { value: [] });
    await p.settle();
    assert.deepEqual((await names(p)).filter((n) => n !== 'get_version'), ['get_hotkeys', 'get_config']);
    await p.reply('get_config', { value: defaultConfig({ broker_type: 'ibkr', theme: 'blood' }) });
    await p.page.waitForFunction(() => window.__standIn.calls.some((c) => c.cmd === 'get_state'), null, { polling: 20 });
    assert.deepEqual((await names(p)).filter((n) => n !== 'get_version'), ['get_hotkeys', 'get_config', 'get_state']);
    assert.equal(await p.page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'blood');
    assert.equal(await p.page.inputValue('#cfg-broker'), 'ibkr');
    assert.ok(!(await names(p)).includes('connect'), 'the start-up never connects by itself');
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  it('shows the version from the inline script under the policy, and the policy blocks other inline script', async () => {
    const p = await openPage(browser);
    assert.equal(await p.text('#version-badge'), 'v' + VERSION);
    assert.deepEqual(await p.cspViolations(), []);
    const ran = await p.page.evaluate(async () => {
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.append(script);
      return window.__inlineRan === true;
    });
    await p.page.clock.runFor(10);
    assert.equal(ran, false);
    assert.equal((await p.cspViolations()).length, 1);
    await p.close();
  });

  it('leaves the badge empty when get_version fails', async () => {
    const p = await openPage(browser, { answers: { get_version: { error: 'nope' } } });
    assert.equal(await p.text('#version-badge'), '');
    await p.close();
  });

  it('carries no inline event handlers in the markup', async () => {
    const p = await openPage(browser);
    const inline = await p.page.evaluate(() => [...document.querySelectorAll('*')]
      .flatMap((node) => [...node.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${node.id}:${a.name}`)));
    assert.deepEqual(inline, []);
    await p.close();
  });

  it('restores a running session from get_state', async () => {
    const state = makeState({
      metrics: { equity: 100, stockBuyingPower: 50 },
      positions: [{ symbol: 'AAPL', quantity: 5, cost: 10, costBasis: 2 }],
      prices: { AAPL: { symbol: 'AAPL', bid: 1, ask: 2 } },
    });
    const p = await openPage(browser, {
      answers: {
        get_state: { value: { connected: true, account: 'ACC-1', state } },
        get_config: { value: defaultConfig({ broker_type: 'ibkr' }) },
      },
    });
    assert.equal(await p.text('#status-text'), 'IBKR');
    assert.equal(await p.text('#connect-btn'), 'Disconnect');
    assert.equal(await p.page.getAttribute('#status-dot', 'class'), 'connected');
    assert.equal(await p.page.getAttribute('#order-bar', 'class'), '');
    assert.equal(await p.page.isVisible('#account-select'), true);
    assert.equal(await p.text('#m-equity'), '100.00');
    assert.equal(await p.text('#pos-count'), '1');
    assert.equal(await p.text('#account-desc'), 'D1 · Paper · STOCK · USD');
    await p.close();
  });

  // The read and the news of the session's end reach the page in either order; once the page
  // was told, it shows no live session, and only a new session's news brings one back.
  it('shows no live session after "Connection lost", whichever of it and the read comes first', async () => {
    const LOST = { connected: false, account: null, status: 'Connection lost' };
    const read = { connected: true, account: 'ACC-1', seq: 3,
      state: makeState({ metrics: { equity: 100 }, positions: [{ symbol: 'AAPL', quantity: 5 }] }) };
    const DOWN = { dot: 'disconnected', text: 'Connection lost', button: 'Connect', orderBar: 'hidden', positions: '0', equity: '--', live: false };
    const cases = [
      { name: 'the news while the read is on its way', steps: ['lost', 'read'], want: DOWN },
      { name: 'the read, then the news', steps: ['read', 'lost'], want: DOWN },
      { name: 'the news, then a new session, while the read is on its way', steps: ['lost', 'connected', 'read'],
        want: { dot: 'connected', text: 'dxTrade', button: 'Disconnect', orderBar: '', positions: '1', equity: '100.00', live: true } },
    ];
    for (const c of cases) {
      const p = await openPage(browser, { answers: { get_state: { hold: true } } });
      await p.page.clock.runFor(4400);
      for (const step of c.steps) {
        if (step === 'lost') await p.push('connection-status', LOST);
        if (step === 'connected') await p.push('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
        if (step === 'read') await p.reply('get_state', { value: read });
        await p.settle();
      }
      const seen = await p.page.evaluate(() => ({
        dot: byId('status-dot').className, text: byId('status-text').textContent, button: byId('connect-btn').textContent,
        orderBar: byId('order-bar').className, positions: byId('pos-count').textContent, equity: byId('m-equity').textContent,
        live: pageState.connected,
      }));
      assert.deepEqual(seen, c.want, c.name);
      await p.close();
    }
  });

  // A page reloaded during a session (the web view's Reload) trades from what get_state
  // brought until every part has come again: updates that carry only quotes leave the rest.
  describe('a reloaded page trades from the state get_state brought', () => {
    const readState = makeState({
      metrics: { equity: 100, stockBuyingPower: 5000 },
      positions: [{ symbol: 'AAPL', quantity: 100 }, { symbol: 'MSFT', quantity: -20 }],
      prices: { AAPL: { symbol: 'AAPL', bid: 10, ask: 10.1 } },
    });
    const quotes = { seq: 8, partial: true, state: { prices: { AAPL: { symbol: 'AAPL', bid: 11, ask: 11.1 } } } };
    const orderings = [
      { name: 'the quote update after the read', quoteFirst: false },
      { name: 'the quote update before the read is answered', quoteFirst: true },
    ];
    for (const ordering of orderings) {
      it(ordering.name, async () => {
        const p = await openPage(browser, { answers: { get_state: { hold: true } } });
        await p.page.clock.runFor(4400);
        if (ordering.quoteFirst) await p.push('state-update', quotes);
        await p.reply('get_state', { value: { connected: true, account: 'ACC-1', seq: 7, state: readState } });
        await p.settle();
        if (!ordering.quoteFirst) await p.push('state-update', quotes);
        const seen = await p.page.evaluate(() => ({
          aapl: pageState.cachedPositions.get('AAPL') ?? null,
          closeAapl: getPositionSide('AAPL'),
          closeMsft: getPositionSide('MSFT'),
          power: pageState.currentMetrics ? pageState.currentMetrics.stockBuyingPower : null,
          bid: pageState.currentPrices.get('AAPL')?.bid,
        }));
        assert.deepEqual(seen, { aapl: 100, closeAapl: 'SELL', closeMsft: 'BUY', power: 5000, bid: 11 });
        await p.page.fill('#ob-symbol', 'AAPL');
        await p.page.evaluate(() => fillQtyFromBP(0.5));
        assert.equal(await p.text('#ob-status'), '50% BP = 225 shares @ $11.10');
        // The close of the long offers at the ask.
        assert.equal(await p.page.evaluate(() => getLimitPrice('AAPL', getPositionSide('AAPL'), 0.05)), 11.05);
        await p.close();
      });
    }
  });

  // The window loads the page again after its web process ended, with what happened in the
  // address: the status says it once the start-up read has drawn the session, and a live
  // session's locate destinations, sent once at its connect, are read again.
  it('says in its status why it was loaded again, unless news of the connection came first', async () => {
    const NOTICE = 'Page reloaded after it crashed';
    const live = { connected: true, account: 'ACC-1', seq: 3, state: makeState() };
    const cases = [
      { name: 'a live session', read: live, want: { text: 'dxTrade \u2014 ' + NOTICE, destinations: 1, locate: true } },
      { name: 'no session', read: { connected: false, state: null }, want: { text: 'Disconnected \u2014 ' + NOTICE, destinations: 0, locate: false } },
      { name: 'the session lost while the read is on its way', read: live, lost: true,
        want: { text: 'Connection lost', destinations: 0, locate: false } },
    ];
    for (const c of cases) {
      const p = await openPage(browser, {
        answers: { get_state: { hold: true }, get_short_locate_destinations: { value: ['ABC_SHORT_LOCATE'] } },
        waitForStartup: false,
      });
      await p.page.goto(p.page.url() + '?reloaded=' + encodeURIComponent(NOTICE));
      await p.page.waitForFunction(() => window.__standIn.calls.some((call) => call.cmd === 'get_state'), null, { polling: 20 });
      if (c.lost) await p.push('connection-status', { connected: false, account: null, status: 'Connection lost' });
      await p.reply('get_state', { value: c.read });
      for (let i = 0; i < 4; i++) await p.settle();
      const seen = {
        text: await p.text('#status-text'),
        destinations: (await p.calls('get_short_locate_destinations')).length,
        locate: await p.page.isVisible('#locate-toggle'),
      };
      assert.deepEqual(seen, c.want, c.name);
      assert.deepEqual(p.errors, [], c.name);
      await p.close();
    }
  });

  it('keeps going when a start-up read fails, and only writes to the console', async () => {
    const p = await openPage(browser, {
      answers: {
        get_hotkeys: { error: 'hk <b>down</b>' },
        get_config: { error: 'cfg down' },
        get_state: { error: 'state down' },
      },
    });
    await p.settle();
    assert.equal(await p.text('#status-text'), 'Disconnected');
    assert.equal(await p.page.isVisible('#hotkey-splash'), true);
    assert.equal(await p.page.inputValue('#cfg-broker'), 'dxtrade');
    await p.close();
  });

  it('reloads the hotkeys on "hotkeys-updated", a later binding with the same key keeping its place', async () => {
    const p = await openPage(browser);
    await p.answer('get_hotkeys', {
      value: [
        { key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.05 },
        { key: 'Alt+1', action: 'market_sell', quantity: null, price_offset: null },
        { key: 'Shift+!', action: 'close_half', quantity: null, price_offset: null },
      ],
    });
    await p.push('hotkeys-updated', null);
    await p.settle();
    const map = await p.page.evaluate(() => [...pageState.hotkeyMap.entries()].map(([k, b]) => [k, b.action]));
    assert.deepEqual(map, [['Shift+!', 'close_half'], ['Alt+1', 'market_sell']]);
    await p.close();
  });
});

describe('hotkey splash', () => {
  const bindings = [
    { key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.05 },
    { key: 'Alt+2', action: 'fill_half_bp', quantity: 0, price_offset: null },
    { key: 'F9', action: 'my_macro', quantity: 2.5, price_offset: null },
  ];

  it('lists the app keys and the trading hotkeys with their labels and quantities', async () => {
    const p = await openPage(browser, { answers: { get_hotkeys: { value: bindings } } });
    const rows = (id) => p.page.evaluate((i) => [...document.querySelectorAll(`#${i} .splash-row`)]
      .map((r) => [...r.children].map((c) => c.textContent)), id);
    assert.equal(await p.text('#splash-app-keys .splash-col-title'), 'App');
    assert.deepEqual(await rows('splash-app-keys'), [
      ['Esc', 'Config'], ['c', 'Connect'], ['d', 'Disconnect'], ['b', 'Buy mode'], ['s', 'Sell mode'],
      ['l', 'Locate pane'], ['r', 'Refresh'], ['t', 'Cycle theme'], ['?', 'This screen'],
    ]);
    assert.equal(await p.text('#splash-trade-keys .splash-col-title'), 'Trading');
    assert.deepEqual(await rows('splash-trade-keys'), [
      ['Shift+!', 'Limit Buy (100)'], ['Alt+2', '50% Buying Power'], ['F9', 'my_macro (2.5)'],
    ]);
    await p.close();
  });

  it('says "No hotkeys configured" for an empty map', async () => {
    const p = await openPage(browser);
    assert.match(await p.text('#splash-trade-keys'), /No hotkeys configured/);
    await p.close();
  });

  it('dismisses itself after 4000 ms, fading for 300 ms', async () => {
    const p = await openPage(browser);
    const state = () => p.page.evaluate(() => [
      getComputedStyle(byId('hotkey-splash')).display !== 'none', byId('hotkey-splash').classList.contains('fade-out'), pageState.splashOpen,
    ]);
    assert.deepEqual(await state(), [true, false, true]);
    await p.page.clock.runFor(3990);
    assert.deepEqual(await state(), [true, false, true]);
    await p.page.clock.runFor(20);
    assert.deepEqual(await state(), [true, true, false]);
    await p.page.clock.runFor(300);
    assert.deepEqual(await state(), [false, false, false]);
    await p.close();
  });

  it('ignores keys for the first 50 ms, then one key dismisses it and does nothing else', async () => {
    const p = await openPage(browser);
    await p.page.evaluate(() => {
      window.__routed = [];
      document.addEventListener('keydown', (e) => window.__routed.push(e.key));
    });
    await p.page.keyboard.press('x');
    assert.equal(await p.page.evaluate(() => pageState.splashOpen), true);
    await p.page.clock.runFor(60);
    await p.page.keyboard.press('t');
    assert.equal(await p.page.evaluate(() => pageState.splashOpen), false);
    assert.deepEqual(await p.page.evaluate(() => window.__routed), ['x']);
    // The timer is cancelled and the listener gone: later keys pass through untouched.
    await p.page.clock.runFor(5000);
    await p.page.keyboard.press('y');
    assert.deepEqual(await p.page.evaluate(() => window.__routed), ['x', 'y']);
    assert.equal(await p.page.isVisible('#hotkey-splash'), false);
    await p.close();
  });

  it('drops its key listener when the timer dismisses it', async () => {
    const p = await openPage(browser);
    await p.page.clock.runFor(4400);
    await p.page.evaluate(() => {
      window.__routed = [];
      document.addEventListener('keydown', (e) => window.__routed.push(e.key));
    });
    await p.page.keyboard.press('q');
    assert.deepEqual(await p.page.evaluate(() => window.__routed), ['q']);
    await p.close();
  });
});
