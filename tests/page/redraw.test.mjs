// Redraw cost of one "state-update" with a full session: prints the figures, asserts only the result.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, it } from 'node:test';
import { launchBrowser, openConnected } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const probe = readFileSync(new URL('./redraw_probe.js', import.meta.url), 'utf8');

it('redraws a 1,000-order, 500-position, 150-price state-update', async () => {
  // Real timers: the fake clock would also freeze performance.now().
  const p = await openConnected(browser, null, { clock: false });
  await p.page.fill('#ob-symbol', 'S001');
  await p.page.evaluate(probe);
  const summary = await p.page.evaluate(() => window.__orvantixRedrawSummary('headless Chromium', window.__orvantixRedrawProbe()));
  console.log('# ' + summary);
  // Only the rows around the view are drawn; the counts tell the whole list.
  assert.ok(await p.page.evaluate(() => byId('orders-body').rows.length) < 80);
  assert.ok(await p.page.evaluate(() => byId('positions-body').rows.length) < 80);
  assert.equal(await p.text('#ord-count'), '1020');
  assert.equal(await p.text('#pos-count'), '500');
  assert.equal(await p.page.evaluate(() => byId('orders-body').rows[0].cells[0].textContent), 'S000');
  assert.equal(await p.text('#ob-quote'), '11.00 / 11.05Last: 11.02');
  await p.close();
});
