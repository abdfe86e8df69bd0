// Themes (apply, cycle, store) and the split between the positions and orders sections.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { defaultConfig, launchBrowser, makeState, openConnected, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const themeAttr = (p) => p.page.evaluate(() => document.documentElement.getAttribute('data-theme'));
const cssVar = (p, name) => p.page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

describe('themes', () => {
  it('cycles through the five themes, stores each and reports its label', async () => {
    const p = await openPage(browser);
    assert.equal(await themeAttr(p), null);
    const seen = [];
    for (let i = 0; i < 5; i++) {
      await p.page.evaluate(() => cycleTheme());
      seen.push([await themeAttr(p), await p.text('#ob-status'), await cssVar(p, '--positive')]);
    }
    assert.deepEqual(seen, [
      ['terminal', 'Theme: Terminal Green', '#00ff41'],
      ['cyberpunk', 'Theme: Neon Cyberpunk', '#00e5ff'],
      ['blood', 'Theme: Blood Red', '#4caf50'],
      ['metal', 'Theme: Metal', '#66bb6a'],
      [null, 'Theme: Default', '#33ff77'],
    ]);
    assert.deepEqual((await p.calls('save_theme')).map((c) => c.args.theme), ['terminal', 'cyberpunk', 'blood', 'metal', 'default']);
    await p.close();
  });

  it('applies every variable of each theme', async () => {
    const table = {
      default: ['#0d0d0d', '#161616', '#1c1c1c', '#f0f0f0', '#999', '#2a2a2a', 'rgba(255, 255, 255, 0.04)', '#33ff77', '#ff4455', '#5599ff'],
      terminal: ['#000000', '#0a0a0a', '#0d1a0d', '#00ff41', '#33aa33', '#1a3a1a', 'rgba(0, 255, 65, 0.03)', '#00ff41', '#ff1744', '#00ff41'],
      cyberpunk: ['#0a0014', '#120020', '#1a0030', '#e0e0ff', '#8080bb', '#2a1050', 'rgba(0, 229, 255, 0.03)', '#00e5ff', '#ff4081', '#b388ff'],
      blood: ['#0d0000', '#1a0000', '#200000', '#f0d0d0', '#994444', '#3a1010', 'rgba(255, 23, 68, 0.03)', '#4caf50', '#ff1744', '#ff1744'],
      metal: ['#1a1a1a', '#222222', '#2a2a2a', '#d0d0d0', '#808080', '#3a3a3a', 'rgba(255, 255, 255, 0.03)', '#66bb6a', '#ef5350', '#90a4ae'],
    };
    const vars = ['--bg-primary', '--bg-secondary', '--bg-toolbar', '--text-primary', '--text-muted', '--border-color', '--row-even', '--positive', '--negative', '--accent'];
    const p = await openPage(browser);
    for (const [name, values] of Object.entries(table)) {
      await p.page.evaluate((n) => applyTheme(n), name);
      const got = [];
      for (const v of vars) got.push(await cssVar(p, v));
      assert.deepEqual(got, values, name);
    }
    await p.close();
  });

  it('keeps an unknown stored theme as the attribute with the default colours, and cycles on to terminal', async () => {
    const p = await openPage(browser, { answers: { get_config: { value: defaultConfig({ theme: 'neon-pink' }) } } });
    assert.equal(await themeAttr(p), 'neon-pink');
    assert.equal(await cssVar(p, '--accent'), '#5599ff');
    await p.page.evaluate(() => cycleTheme());
    assert.equal(await themeAttr(p), 'terminal');
    await p.close();
  });

  it('shows only "Theme: " when saving fails', async () => {
    const p = await openPage(browser, { answers: { save_theme: { error: 'Failed to save config: disk full' } } });
    await p.page.evaluate(() => cycleTheme());
    await p.settle();
    assert.equal(await p.text('#ob-status'), 'Theme: Terminal Green');
    assert.equal(await p.text('#status-text'), 'Disconnected');
    await p.close();
  });
});

describe('split pane', () => {
  it('starts equal, follows the pointer and stops at 15 % either way', async () => {
    const p = await openConnected(browser, makeState());
    const heights = () => p.page.evaluate(() => [byId('positions-section').offsetHeight, byId('orders-section').offsetHeight]);
    const [pos0, ord0] = await heights();
    assert.ok(Math.abs(pos0 - ord0) <= 1, `equal halves at load: ${pos0} / ${ord0}`);
    const box = await p.page.locator('#resize-handle').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await p.page.mouse.move(x, y);
    await p.page.mouse.down();
    assert.equal(await p.page.evaluate(() => byId('resize-handle').classList.contains('dragging')), true);
    assert.equal(await p.page.evaluate(() => document.body.style.cursor), 'ns-resize');
    await p.page.mouse.move(x, y + 40);
    const [pos1] = await heights();
    assert.ok(Math.abs(pos1 - (pos0 + 40)) <= 2, `moved by 40: ${pos0} -> ${pos1}`);
    await p.page.mouse.move(x, -2000);
    const flexUp = await p.page.evaluate(() => [byId('positions-section').style.flexGrow, byId('orders-section').style.flexGrow]);
    assert.deepEqual(flexUp, ['0.15', '0.85']);
    await p.page.mouse.move(x, 5000);
    const flexDown = await p.page.evaluate(() => [byId('positions-section').style.flexGrow, byId('orders-section').style.flexGrow]);
    assert.deepEqual(flexDown, ['0.85', '0.15']);
    await p.page.mouse.up();
    assert.equal(await p.page.evaluate(() => [byId('resize-handle').classList.contains('dragging'), document.body.style.cursor].join()), 'false,');
    // Once released, pointer moves change nothing.
    await p.page.mouse.move(x, 100);
    assert.equal(await p.page.evaluate(() => byId('positions-section').style.flexGrow), '0.85');
    await p.close();
  });
});
