// Short-locate quote box: the countdown's seconds and colours with exactly one decline, and Accept holding the decline off.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { at, quoted, pane, declines } from './locate_fixture.mjs';

const countdown = (p) => p.page.evaluate(() => [byId('lq-countdown').textContent, byId('lq-countdown').className]);
const quoteShown = (p) => p.page.isVisible('#locate-quote');

describe('countdown', () => {
  it('rounds up to whole seconds and colours at 30 and 10 seconds, then declines exactly once', async () => {
    const p = await pane();
    await p.push('short-locate-update', quoted(p, 'q1', 31));
    const steps = [
      [0, ['31s', '']],
      [999, ['31s', '']],
      [1, ['30s', 'warning']],
      [19000, ['11s', 'warning']],
      [1000, ['10s', 'urgent']],
      [9000, ['1s', 'urgent']],
    ];
    for (const [ms, expected] of steps) {
      await p.page.clock.runFor(ms);
      assert.deepEqual(await countdown(p), expected, `after ${ms}`);
    }
    assert.deepEqual(await declines(p), []);
    await p.page.clock.runFor(1000);
    assert.deepEqual(await countdown(p), ['Expired', 'urgent']);
    assert.deepEqual(await declines(p), [{ locateId: 'q1' }]);
    assert.equal(await quoteShown(p), false);
    await p.page.clock.runFor(60000);
    assert.deepEqual(await declines(p), [{ locateId: 'q1' }]);
    // The decline is silent: nothing in the pane's status.
    assert.equal(await p.text('#loc-status'), '');
  });

  it('shows a part second as a whole one', async () => {
    const p = await pane();
    const request = quoted(p, 'q1', 0);
    request.quote.expiresAt = new Date(p.base + 9600).toISOString();
    await p.push('short-locate-update', request);
    assert.deepEqual(await countdown(p), ['10s', 'urgent']);
    await p.page.clock.runFor(1000);
    assert.deepEqual(await countdown(p), ['9s', 'urgent']);
  });

  it('declines an offer that has already expired at once, and a failed decline shows nothing', async () => {
    const p = await pane({ answers: { decline_short_locate: { error: 'HTTP error: gone' } } });
    await p.push('short-locate-update', quoted(p, 'old', -5));
    await p.settle();
    assert.deepEqual(await declines(p), [{ locateId: 'old' }]);
    assert.equal(await quoteShown(p), false);
    assert.deepEqual(await countdown(p), ['Expired', 'urgent']);
    await p.page.clock.runFor(5000);
    assert.deepEqual(await declines(p), [{ locateId: 'old' }]);
    assert.equal(await p.text('#loc-status'), '');
  });

  it('runs no countdown and never declines without an expiry', async () => {
    const p = await pane();
    await p.page.evaluate(() => { byId('lq-countdown').textContent = 'left over'; });
    await p.push('short-locate-update', quoted(p, 'q1', null));
    await p.push('short-locate-update', quoted(p, 'q2', null, { quote: { ...quoted(p, 'q2', 0).quote, expiresAt: 'soon' } }));
    await p.page.clock.runFor(600000);
    assert.equal(await quoteShown(p), true);
    assert.deepEqual(await countdown(p), ['left over', '']);
    assert.deepEqual(await declines(p), []);
  });

  it('a newer quote takes the box over; the older one is never declined', async () => {
    const p = await pane();
    await p.push('short-locate-update', quoted(p, 'q1', 5));
    await p.page.clock.runFor(2000);
    await p.push('short-locate-update', quoted(p, 'q2', 20, { symbol: 'XYZ' }));
    await p.page.clock.runFor(10000);
    assert.deepEqual(await declines(p), []);
    assert.equal(await p.text('#lq-symbol'), 'XYZ');
    await p.page.clock.runFor(10000);
    assert.deepEqual(await declines(p), [{ locateId: 'q2' }]);
  });
});

describe('accept and decline', () => {
  it('after Accept the countdown no longer declines; the box stays until the new status arrives', async () => {
    const p = await pane({ answers: { accept_short_locate: { hold: true } } });
    await p.push('short-locate-update', quoted(p, 'q1', 5));
    await p.page.click('#lq-accept');
    assert.equal(await p.page.isDisabled('#lq-accept'), true);
    assert.deepEqual((await p.calls('accept_short_locate')).map((c) => c.args), [{ locateId: 'q1' }]);
    await p.page.clock.runFor(10000);
    assert.deepEqual(await declines(p), []);
    await p.reply('accept_short_locate', { value: null });
    await p.page.waitForFunction(() => byId('loc-status').textContent === 'Accepted ABC');
    assert.equal(await p.page.isDisabled('#lq-accept'), false);
    await p.page.clock.runFor(10000);
    assert.deepEqual(await declines(p), []);
    assert.equal(await quoteShown(p), true);
    await p.push('short-locate-update', { ...quoted(p, 'q1', 5), status: 'ACCEPTED' });
    assert.equal(await quoteShown(p), false);
  });

  it('a failed Accept hands the offer back to the countdown', async () => {
    const p = await pane({ answers: { accept_short_locate: { hold: true } } });
    await p.push('short-locate-update', quoted(p, 'q1', 20));
    await p.page.click('#lq-accept');
    await p.page.clock.runFor(5000);
    await p.reply('accept_short_locate', { error: 'HTTP error: Short locate accept failed: 409' });
    await p.page.waitForFunction(() => byId('loc-status').textContent === 'Accept error: HTTP error: Short locate accept failed: 409');
    assert.deepEqual(await countdown(p), ['15s', 'warning']);
    await p.page.clock.runFor(15000);
    assert.deepEqual(await declines(p), [{ locateId: 'q1' }]);
    assert.equal(await quoteShown(p), false);

    // Refused after the expiry: the countdown declines at once, once.
    p.base = await p.page.evaluate(() => Date.now());
    await p.push('short-locate-update', quoted(p, 'q2', 3));
    await p.page.click('#lq-accept');
    await p.page.clock.runFor(5000);
    await p.reply('accept_short_locate', { error: 'late' });
    await p.page.waitForFunction(() => byId('loc-status').textContent === 'Accept error: late');
    await p.page.clock.runFor(5000);
    assert.deepEqual(await declines(p), [{ locateId: 'q1' }, { locateId: 'q2' }]);
  });

  it('an ACCEPTED update before the answer hides the box; the answer still writes its status', async () => {
    const p = await pane({ answers: { accept_short_locate: { hold: true } } });
    await p.push('short-locate-update', quoted(p, 'q1', 30));
    await p.page.click('#lq-accept');
    await p.push('short-locate-update', { ...quoted(p, 'q1', 30), status: 'ACCEPTED' });
    assert.equal(await quoteShown(p), false);
    await p.reply('accept_short_locate', { value: null });
    await p.page.waitForFunction(() => byId('loc-status').textContent === 'Accepted ABC');
  });

  it('Decline sends the active id and reports the outcome; without an active locate nothing happens', async () => {
    const p = await pane({ answers: { decline_short_locate: { error: 'HTTP error: nope' } } });
    await p.page.evaluate(() => byId('lq-decline').click());
    await p.page.evaluate(() => byId('lq-accept').click());
    await p.settle();
    assert.deepEqual(await p.calls(), []);
    await p.push('short-locate-update', quoted(p, 'q1', 30));
    await p.page.click('#lq-decline');
    await p.page.waitForFunction(() => byId('loc-status').textContent === 'Decline error: HTTP error: nope');
    await p.answer('decline_short_locate', { value: null });
    await p.page.click('#lq-decline');
    await p.page.waitForFunction(() => byId('loc-status').textContent === 'Declined ABC');
    assert.deepEqual(await declines(p), [{ locateId: 'q1' }, { locateId: 'q1' }]);
  });
});

