// Short-locate pane: destinations, request checks, updates and history, and the reset at the end of the session.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { at, quoted, pane, declines } from './locate_fixture.mjs';

const quoteShown = (p) => p.page.isVisible('#locate-quote');
// The empty message sits in the pane, which may be closed: read its own display.
const emptyShown = (p) => p.page.evaluate(() => byId('locate-empty').style.display !== 'none');

describe('destinations', () => {
  it('labels each code, and shows the Locate button only while there are any', async () => {
    const p = await pane({ destinations: false });
    assert.equal(await p.page.isVisible('#locate-toggle'), false);
    const codes = ['ABC_SHORT_LOCATE', 'NITE_SLS', 'X_SHORT_LOCATE_2', '<b>EVIL</b>_SHORT_LOCATE', 'SHORT_LOCATE'];
    await p.push('short-locate-destinations', codes);
    const options = await p.page.evaluate(() => [...byId('loc-dest').options].map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['ABC_SHORT_LOCATE', 'ABC'], ['NITE_SLS', 'NITE SLS'], ['X_SHORT_LOCATE_2', 'X SHORT LOCATE 2'],
      ['<b>EVIL</b>_SHORT_LOCATE', '<b>EVIL</b>'], ['SHORT_LOCATE', ''],
    ]);
    assert.equal(await p.page.isVisible('#locate-toggle'), true);
    await p.page.click('#locate-toggle');
    assert.equal(await p.page.getAttribute('#locate-toggle', 'class'), 'toolbar-btn active');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'loc-symbol');
    // An empty list hides the button and empties the selector, but an open pane stays open.
    await p.push('short-locate-destinations', []);
    assert.equal(await p.page.isVisible('#locate-toggle'), false);
    assert.equal(await p.page.evaluate(() => byId('loc-dest').options.length), 0);
    assert.equal(await p.page.isVisible('#locate-pane'), true);
    await p.page.click('#locate-close');
    assert.equal(await p.page.isVisible('#locate-pane'), false);
  });
});

describe('requesting a locate', () => {
  it('checks symbol, shares and destination in that order and sends nothing', async () => {
    const p = await pane({ destinations: false });
    await p.page.evaluate(() => toggleLocatePane());
    const rows = [
      ['  ', '', 'Enter symbol'],
      ['abc', '', 'Enter quantity'],
      ['abc', '0', 'Enter quantity'],
      ['abc', '0.7', 'Enter quantity'],
      ['abc', '-5', 'Enter quantity'],
      ['abc', '100', 'No destination'],
    ];
    for (const [symbol, qty, status] of rows) {
      await p.page.fill('#loc-symbol', symbol);
      await p.page.fill('#loc-qty', qty);
      await p.page.click('#loc-submit');
      assert.equal(await p.text('#loc-status'), status, `${symbol} ${qty}`);
    }
    assert.deepEqual(await p.calls('request_short_locate'), []);
  });

  it('sends the whole shares, the symbol in capitals and the chosen code; Enter presses the button', async () => {
    const p = await pane({ answers: { request_short_locate: { hold: true } } });
    await p.page.evaluate(() => toggleLocatePane());
    await p.page.fill('#loc-symbol', ' abc ');
    await p.page.fill('#loc-qty', '12.7');
    await p.page.selectOption('#loc-dest', 'NITE_SLS');
    await p.page.press('#loc-symbol', 'Enter');
    assert.equal(await p.text('#loc-status'), 'Requesting...');
    assert.equal(await p.page.isDisabled('#loc-submit'), true);
    await p.page.press('#loc-symbol', 'Enter');
    assert.deepEqual((await p.calls('request_short_locate')).map((c) => c.args), [{ symbol: 'ABC', quantity: 12, destination: 'NITE_SLS' }]);
    await p.reply('request_short_locate', { value: null });
    await p.page.waitForFunction(() => byId('loc-status').textContent === 'Locate requested for ABC');
    assert.equal(await p.page.isDisabled('#loc-submit'), false);
    await p.page.click('#loc-submit');
    await p.reply('request_short_locate', { error: 'HTTP error: Short locate not supported' });
    await p.page.waitForFunction(() => byId('loc-status').textContent === 'Error: HTTP error: Short locate not supported');
    assert.equal(await p.page.isDisabled('#loc-submit'), false);
  });
});

describe('updates and history', () => {
  const rows = (p) => p.page.evaluate(() => [...document.querySelectorAll('#locate-body tr')].map((tr) => ({
    cells: [...tr.children].map((td) => td.textContent), status: tr.children[3].style.color, opacity: tr.style.opacity,
  })));

  it('prepends new ids, replaces known ones in place, and ignores requests without an id', async () => {
    const p = await pane();
    assert.equal(await emptyShown(p), true);
    await p.push('short-locate-update', { symbol: 'NOID', status: 'PENDING' });
    await p.push('short-locate-update', null);
    assert.deepEqual(await rows(p), []);
    await p.push('short-locate-update', { id: 'r1', symbol: 'AAA', requestedQuantity: 1000, status: 'PENDING', createdAt: 'not a time' });
    await p.push('short-locate-update', { id: 'r2', symbol: 'BBB', requestedQuantity: 5, status: 'PENDING' });
    await p.push('short-locate-update', { id: 'r1', symbol: 'AAA', requestedQuantity: 1000, status: 'FAILED', createdAt: at(p, 0) });
    const got = await rows(p);
    assert.deepEqual(got.map((r) => r.cells.slice(0, 4)), [['BBB', '5', '--', 'PENDING'], ['AAA', '1000', '--', 'FAILED']]);
    assert.equal(await emptyShown(p), false);
    assert.equal(got[0].cells[4], '--');
    assert.equal(got[1].cells[4], await p.page.evaluate((t) => timeOfDay(t), at(p, 0)));
  });

  it('colours and dims each status', async () => {
    const p = await pane();
    const statuses = [
      ['ACCEPTED', 'var(--positive)', '0.5'], ['DECLINED', 'var(--negative)', '0.5'], ['FAILED', 'var(--negative)', '0.5'],
      ['EXPIRED', 'var(--negative)', '0.5'], ['QUOTED', 'var(--accent)', ''], ['PENDING', '', ''], ['accepted', '', ''],
    ];
    for (const [i, [status]] of statuses.entries()) {
      await p.push('short-locate-update', { id: `s${i}`, symbol: 'S', requestedQuantity: 1, status });
    }
    await p.push('short-locate-update', { id: 'bare' });
    const got = await rows(p);
    assert.deepEqual(got[0].cells, ['?', '0', '--', '?', '--']);
    assert.deepEqual(got.slice(1).reverse().map((r) => [r.cells[3], r.status, r.opacity]), statuses);
  });

  it('a QUOTED update with a quote fills the quote box; without a quote it only enters the history', async () => {
    const p = await pane();
    await p.push('short-locate-update', { ...quoted(p, 'q0', 60), quote: null });
    assert.equal(await quoteShown(p), false);
    await p.push('short-locate-update', quoted(p, 'q1', 60));
    assert.equal(await quoteShown(p), true);
    const box = await p.page.evaluate(() => ['lq-symbol', 'lq-avail', 'lq-rate', 'lq-total'].map((id) => byId(id).textContent));
    // Counts without grouping, as every figure of the page: "12,345" would read as a decimal
    // beside the rates in some locales (locale.test.mjs).
    assert.deepEqual(box, ['ABC', '12345', '$0.0150', '$185.10']);
    assert.deepEqual((await rows(p)).map((r) => r.cells[2]), ['$0.0150', '--']);
    // Another status for the active locate closes the box.
    await p.push('short-locate-update', { ...quoted(p, 'q1', 60), status: 'ACCEPTED' });
    assert.equal(await quoteShown(p), false);
    await p.page.clock.runFor(120000);
    assert.deepEqual(await declines(p), []);
  });

  it('opens a closed pane on an update only while destinations are known', async () => {
    const p = await pane({ destinations: false });
    await p.push('short-locate-update', { id: 'r1', symbol: 'A', status: 'PENDING' });
    assert.equal(await p.page.isVisible('#locate-pane'), false);
    await p.push('short-locate-destinations', ['ABC_SHORT_LOCATE']);
    await p.push('short-locate-update', { id: 'r1', symbol: 'A', status: 'QUOTED' });
    assert.equal(await p.page.isVisible('#locate-pane'), true);
  });

  it('puts server texts in as text', async () => {
    const p = await pane();
    const hostile = '<img src=x onerror="window.__pwned=1">';
    await p.push('short-locate-update', quoted(p, 'h1', 60, { symbol: hostile, status: 'QUOTED' }));
    await p.push('short-locate-update', { id: 'h2', symbol: hostile, status: hostile });
    await p.page.clock.runFor(100);
    assert.equal(await p.text('#lq-symbol'), hostile);
    assert.deepEqual((await rows(p)).map((r) => [r.cells[0], r.cells[3]]), [[hostile, hostile], [hostile, 'QUOTED']]);
    assert.deepEqual(await p.page.evaluate(() => [document.querySelectorAll('#locate-pane img').length, window.__pwned]), [0, undefined]);
  });
});

describe('end of session', () => {
  it('"connection-status" false clears the pane and stops the countdown, keeping destinations and fields', async () => {
    const p = await pane();
    await p.page.evaluate(() => toggleLocatePane());
    await p.page.fill('#loc-symbol', 'abc');
    await p.push('short-locate-update', quoted(p, 'q1', 5));
    await p.push('connection-status', { connected: false, account: null, status: 'Disconnected' });
    assert.equal(await quoteShown(p), false);
    assert.equal(await p.page.isVisible('#locate-pane'), false);
    assert.equal(await p.page.isVisible('#locate-toggle'), false);
    assert.equal(await emptyShown(p), true);
    assert.equal(await p.page.evaluate(() => byId('locate-body').children.length), 0);
    assert.equal(await p.page.evaluate(() => byId('loc-dest').options.length), 2);
    assert.equal(await p.page.inputValue('#loc-symbol'), 'abc');
    await p.page.clock.runFor(10000);
    assert.deepEqual(await declines(p), []);
  });
});
