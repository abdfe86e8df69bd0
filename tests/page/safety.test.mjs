// Server, broker and error texts show as plain text: markup in any of them adds no element.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, makeOrder, makeState, openConnected, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const evil = (tag) => `<img src=x onerror="window.__pwned=1"><b class="pwn">${tag}</b>`;
const injected = (p) => p.page.evaluate(() => ({
  imgs: document.querySelectorAll('img').length,
  pwn: document.querySelectorAll('.pwn').length,
  pwned: window.__pwned === 1,
}));
const clean = { imgs: 0, pwn: 0, pwned: false };

describe('markup in server texts', () => {
  it('shows account, position and order texts literally', async () => {
    const account = { id: evil('id'), accountCode: evil('code'), paperMoney: true, tradeAssetTypes: [evil('t1'), 'STOCK'], currency: evil('cur') };
    const state = makeState({
      current_account: account,
      accounts: [account],
      positions: [
        { symbol: evil('sym'), quantity: 1, cost: 1, costBasis: 1 },
        { symbol: null, positionKey: { positionCode: evil('pc') }, quantity: 2 },
      ],
      orders: [makeOrder({
        orderChainId: evil('chain'), instrument: evil('inst'), side: evil('side'), type: evil('type'),
        status: evil('status'), transactionTime: evil('time'),
      })],
    });
    const p = await openConnected(browser, state);
    assert.equal(await p.text('#account-desc'), [evil('code'), 'Paper', `${evil('t1')}/STOCK`, evil('cur')].join(' · '));
    assert.equal(await p.page.evaluate(() => byId('account-select').options[0].textContent), `${evil('id')} · ${evil('code')} · Paper`);
    assert.equal(await p.page.evaluate(() => byId('account-select').options[0].value), evil('id'));
    const posCells = await p.page.evaluate(() => [...byId('positions-body').rows].map((r) => r.cells[0].textContent));
    assert.deepEqual(posCells, [evil('sym'), evil('pc')]);
    const orderCells = await p.page.evaluate(() => [...byId('orders-body').rows[0].cells].map((c) => c.textContent));
    assert.deepEqual([orderCells[0], orderCells[1], orderCells[2], orderCells[7], orderCells[8]],
      [evil('inst'), evil('side'), evil('type'), evil('status'), '--']);
    // The chain id goes back to the native side as it came.
    await p.page.click('#orders-body .btn-cancel');
    await p.settle();
    assert.deepEqual((await p.calls('cancel_order')).map((c) => c.args.orderChainId), [evil('chain')]);
    assert.deepEqual(await injected(p), clean);
    await p.close();
  });

  it('shows hotkey keys and actions in the splash literally', async () => {
    const p = await openPage(browser, { answers: { get_hotkeys: { value: [{ key: evil('key'), action: evil('act'), quantity: 5, price_offset: null }] } } });
    const row = await p.page.evaluate(() => [...document.querySelectorAll('#splash-trade-keys .splash-row')[0].children].map((c) => c.textContent));
    assert.deepEqual(row, [evil('key'), `${evil('act')} (5)`]);
    assert.deepEqual(await injected(p), clean);
    await p.close();
  });

  it('shows error texts behind their labels literally', async () => {
    const p = await openConnected(browser, makeState({
      accounts: [{ id: 'A1' }, { id: 'A2' }], current_account: { id: 'A1' },
      orders: [makeOrder({ orderChainId: 'c1' })],
    }));
    const steps = [
      ['refresh', () => p.page.evaluate(() => handleRefresh()), '#status-text', 'Refresh error: '],
      ['switch_account', () => p.page.selectOption('#account-select', 'A2'), '#status-text', 'Switch failed: '],
      ['cancel_order', () => p.page.click('#orders-body .btn-cancel'), '#ob-status', 'Cancel error: '],
      ['disconnect', () => p.page.evaluate(() => handleDisconnect()), '#status-text', 'Error: '],
      ['connect', () => p.page.evaluate(() => handleConnect()), '#status-text', 'Error: '],
    ];
    for (const [cmd, act, where, label] of steps) {
      await p.answer(cmd, { error: evil(cmd) });
      await act();
      for (let i = 0; i < 3; i++) await p.settle();
      assert.equal(await p.text(where), label + evil(cmd), cmd);
    }
    assert.deepEqual(await injected(p), clean);
    await p.close();
  });
});
