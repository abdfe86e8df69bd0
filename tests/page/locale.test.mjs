// Under a German or a French locale the page writes every number as it does everywhere else, with a
// point and without grouping, and reads what is typed into its number fields the same way: an
// order goes out with the exact number the trader sees, and a text that could mean another number
// is refused.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, makeOrder, makeState, openConnected } from './harness.mjs';

const QUOTE = { symbol: 'AAPL', bid: 188.46, ask: 188.49, last: 188.47, timestamp: 0 };

const state = makeState({
  prices: { AAPL: QUOTE },
  metrics: { equity: 1234567.891, stockBuyingPower: 15000.5, openPl: -1234.5, dayClosedPl: 0, initialMargin: 1000 },
  positions: [{ symbol: 'AAPL', quantity: 1500, cost: 282690, costBasis: 188.46, positionKey: { positionCode: 'P1' } }],
  orders: [makeOrder({ orderChainId: 'c1', quantity: 1500, limitPrice: 188.49, transactionTime: '2026-03-02T14:38:49Z' })],
});

const offer = {
  id: 'L1', symbol: 'ABC', requestedQuantity: 1500, status: 'QUOTED', createdAt: '2026-03-02T14:38:49Z',
  quote: { availableQuantity: 1500, ratePerShare: 0.0125, totalCost: 18.75, expiresAt: '2026-03-02T15:10:00Z' },
};

for (const lang of ['de-DE', 'fr-FR']) {
  describe(`under ${lang}`, () => {
    let browser;
    let p;
    before(async () => {
      browser = await launchBrowser({ lang });
      p = await openConnected(browser, state, { locale: lang });
      await p.page.clock.runFor(400);
      await p.push('short-locate-destinations', ['ABC_SHORT_LOCATE']);
      await p.push('short-locate-update', offer);
    });
    after(async () => {
      await p.close();
      await browser.close();
    });

    it('is a locale that writes numbers otherwise', async () => {
      const [language, price, count] = await p.page.evaluate(() => [navigator.language, (188.49).toLocaleString(), (1500).toLocaleString()]);
      assert.equal(language, lang);
      assert.notEqual(price, '188.49');
      assert.notEqual(count, '1500');
    });

    it('writes every figure with a point and no grouping, times in the digits 0 to 9', async () => {
      await p.page.fill('#ob-symbol', 'aapl');
      await p.page.evaluate(() => updateQuoteDisplay('AAPL'));
      // "b" prepares the ask in the price field: a field of type number would show it as the
      // locale writes it ("188,49").
      await p.page.locator('#ob-buy').focus();
      await p.page.keyboard.press('b');
      const shown = await p.page.evaluate(() => ({
        fields: ['ob-qty', 'ob-price', 'loc-qty'].map((id) => [byId(id).type, byId(id).value]),
        quote: byId('ob-quote').textContent,
        metrics: ['m-equity', 'm-bp', 'm-openpl'].map((id) => byId(id).textContent),
        position: [...byId('positions-body').rows[0].cells].slice(1, 4).map((c) => c.textContent),
        order: [...byId('orders-body').rows[0].cells].map((c) => c.textContent),
        offer: ['lq-avail', 'lq-rate', 'lq-total'].map((id) => byId(id).textContent),
        history: [...byId('locate-body').rows[0].cells].map((c) => c.textContent),
      }));
      assert.deepEqual(shown.fields, [['text', '1'], ['text', '188.49'], ['text', '100']]);
      assert.equal(shown.quote, '188.46 / 188.49Last: 188.47');
      assert.deepEqual(shown.metrics, ['1234567.89', '15000.50', '-1234.50']);
      assert.deepEqual(shown.position, ['1500.0', '282690.00', '188.46']);
      assert.deepEqual(shown.order.slice(3, 5), ['1500.0', '188.49']);
      assert.deepEqual(shown.offer, ['1500', '$0.0125', '$18.75']);
      assert.deepEqual(shown.history.slice(1, 3), ['1500', '$0.0125']);
      for (const time of [shown.order[8], shown.history[4]]) assert.match(time, /^[0-9]{1,2}:[0-9]{2}:[0-9]{2}$/);
    });

    it('sends the number typed as the page writes it, exactly, and refuses one written otherwise', async () => {
      await p.answer('place_order', { value: 'accepted' });
      const rows = [
        // [quantity, price, the status, what is sent]
        ['150', '188.49', 'Order sent', { quantity: 150, price: 188.49 }],
        ['2.5', '0.125', 'Order sent', { quantity: 2.5, price: 0.125 }],
        ['150', '188,49', 'Enter price', null],
        ['1,500', '188.49', 'Enter quantity', null],
        // 1500 to a trader who writes a point between thousands.
        ['1.500', '188.49', 'Enter quantity', null],
        ['150', '1.885', 'Enter price', null],
        ['150', '188.49abc', 'Enter price', null],
      ];
      for (const [quantity, price, status, sent] of rows) {
        await p.clearCalls();
        await p.page.fill('#ob-qty', quantity);
        await p.page.fill('#ob-price', price);
        await p.page.click('#ob-send');
        await p.page.waitForFunction((s) => byId('ob-status').textContent === s, status);
        const calls = (await p.calls('place_order')).map((c) => c.args);
        const want = sent ? [{ symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', tif: 'DAY', ...sent }] : [];
        assert.deepEqual(calls, want, `${quantity} @ ${price}`);
      }
    });
  });
}
