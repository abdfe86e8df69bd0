// What a trader must read at the window's default and smallest sizes, in every theme: element
// boxes (nothing cut, nothing overlapping, nothing moving), measured by the layout probe.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openConnected } from './harness.mjs';

const probe = readFileSync(new URL('./layout_probe.js', import.meta.url), 'utf8');

// The window's inner size at start and its minimum.
const SIZES = [{ width: 1000, height: 620 }, { width: 900, height: 500 }];

// The page in English, and under a German locale, whose times drop the AM and PM.
for (const lang of [null, 'de-DE']) describe(`layout at the window sizes${lang ? ` under ${lang}` : ''}`, () => {
  let browser;
  before(async () => { browser = await launchBrowser(lang ? { lang } : {}); });
  after(async () => { await browser.close(); });
  for (const viewport of SIZES) {
    it(`${viewport.width}x${viewport.height}: toolbar, both tables beside the pane or not, split, footer, order bar, locate offer and history`, async () => {
      const p = await openConnected(browser, null, { viewport, ...(lang ? { locale: lang } : {}) });
      await p.page.clock.runFor(400); // the splash's fade
      await p.page.evaluate(probe);
      const { failures, checks } = await p.page.evaluate(() => window.__orvantixLayoutProbe());
      assert.deepEqual(failures, []);
      assert.ok(checks > 100, `only ${checks} checks ran`);
      assert.deepEqual(await p.cspViolations(), []);
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
});
