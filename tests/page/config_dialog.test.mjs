// Configuration dialog: fields from get_config, the broker groups, the exact save_config payload, status texts and the password's lifetime.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { defaultConfig, launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });
// One page per group of tests, put back before each test: opening a page costs seconds.
function sharedPage() {
  const shared = {};
  before(async () => {
    shared.p = await openPage(browser);
    await shared.p.page.clock.runFor(4400); // the start-up splash goes away
  });
  after(async () => { await shared.p.close(); });
  beforeEach(async () => {
    const { p } = shared;
    await p.page.evaluate(() => { if (pageState.configModalOpen) closeConfigModal(); });
    await p.answer('get_config', { value: defaultConfig() });
    await p.answer('save_config', { value: null });
    await p.clearCalls();
  });
  return shared;
}

async function open(p) {
  await p.page.keyboard.press('Escape');
  await p.page.waitForFunction(() => pageState.configModalOpen);
}

const FIELDS = ['cfg-broker', 'cfg-url', 'cfg-user', 'cfg-pass', 'cfg-account', 'cfg-gateway', 'cfg-client-id'];
const form = (p) => p.page.evaluate((ids) => ({
  values: ids.map((id) => byId(id).value),
  live: byId('cfg-allow-live').checked,
  groups: [getComputedStyle(byId('cfg-dxtrade-fields')).display !== 'none', getComputedStyle(byId('cfg-ibkr-fields')).display !== 'none'],
  focus: document.activeElement.id,
}), FIELDS);

describe('opening', () => {
  const shared = sharedPage();
  const rows = [
    {
      name: 'a DXtrade configuration',
      config: defaultConfig({ base_url: 'https://dx.example', username: 'me', gateway_address: 'gw:1', client_id: 0, account_id: 'A1', allow_live: true }),
      values: ['dxtrade', 'https://dx.example', 'me', '', 'A1', 'gw:1', '0'], live: true, groups: [true, false], focus: 'cfg-url',
    },
    {
      name: 'an IBKR configuration',
      config: defaultConfig({ broker_type: 'ibkr', base_url: '', username: '', gateway_address: '127.0.0.1:4002', client_id: 2001 }),
      values: ['ibkr', '', '', '', '', '127.0.0.1:4002', '2001'], live: false, groups: [false, true], focus: 'cfg-gateway',
    },
    {
      name: 'an empty broker type and absent fields',
      config: { broker_type: '', password: '' },
      values: ['dxtrade', '', '', '', '', '', ''], live: false, groups: [true, false], focus: 'cfg-url',
    },
  ];
  for (const row of rows) {
    it(`fills the form from ${row.name}`, async () => {
      const { p } = shared;
      // Leftovers from an earlier opening are overwritten.
      await p.page.evaluate(() => {
        for (const id of ['cfg-url', 'cfg-user', 'cfg-pass', 'cfg-account', 'cfg-gateway']) byId(id).value = 'old';
        byId('cfg-client-id').value = '7';
        byId('cfg-allow-live').checked = true;
      });
      await p.answer('get_config', { value: row.config });
      await open(p);
      const got = await form(p);
      assert.deepEqual(got.values, row.values);
      assert.equal(got.live, row.live);
      assert.deepEqual(got.groups, row.groups);
      // The focus is in the first field shown, so what the trader types lands there.
      assert.equal(got.focus, row.focus);
      await p.page.keyboard.type('typed');
      assert.equal(await p.page.inputValue(`#${row.focus}`), row.values[FIELDS.indexOf(row.focus)] + 'typed');
      assert.equal(await p.page.isVisible('#config-modal'), true);
    });
  }

  it('opens with the fields as they were when get_config fails', async () => {
    const { p } = shared;
    const warnings = [];
    p.page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
    await p.page.evaluate(() => { byId('cfg-url').value = 'kept'; });
    await p.answer('get_config', { error: 'store locked' });
    await open(p);
    assert.equal(await p.page.inputValue('#cfg-url'), 'kept');
    assert.ok(warnings.some((w) => w.startsWith('Failed to load config:')), warnings.join('|'));
  });

  it('switches the groups with the selector and the password field with its button', async () => {
    const { p } = shared;
    await open(p);
    await p.page.selectOption('#cfg-broker', 'ibkr');
    assert.deepEqual((await form(p)).groups, [false, true]);
    await p.page.selectOption('#cfg-broker', 'dxtrade');
    assert.deepEqual((await form(p)).groups, [true, false]);
    await p.page.click('#cfg-pass-toggle');
    assert.equal(await p.page.getAttribute('#cfg-pass', 'type'), 'text');
    await p.page.click('#cfg-pass-toggle');
    assert.equal(await p.page.getAttribute('#cfg-pass', 'type'), 'password');
  });

  it('draws the eye of the show/hide button itself, needing no font that has the glyph', async () => {
    const { p } = shared;
    await open(p);
    const eye = await p.page.evaluate(() => {
      const button = byId('cfg-pass-toggle');
      const icon = button.querySelector('svg');
      const r = icon ? icon.getBoundingClientRect() : { width: 0, height: 0 };
      return { text: button.textContent, title: button.title, width: r.width, height: r.height, shapes: icon ? icon.querySelectorAll('path, circle').length : 0 };
    });
    assert.deepEqual(eye, { text: '', title: 'Show/hide password', width: 18, height: 12, shapes: 2 });
    assert.deepEqual(await p.cspViolations(), []);
  });
});

describe('saving', () => {
  const shared = sharedPage();
  async function fill(p, { broker = 'dxtrade', url = ' https://dx.example/ ', user = ' me ', pass = ' s3cret ', account = ' A1 ', gateway = ' 10.0.0.1:4001 ', client = '2001', live = true } = {}) {
    await p.page.selectOption('#cfg-broker', 'dxtrade');
    await p.page.fill('#cfg-url', url);
    await p.page.fill('#cfg-user', user);
    await p.page.fill('#cfg-pass', pass);
    await p.page.fill('#cfg-account', account);
    await p.page.selectOption('#cfg-broker', 'ibkr');
    await p.page.fill('#cfg-gateway', gateway);
    await p.page.fill('#cfg-client-id', client);
    await p.page.setChecked('#cfg-allow-live', live);
    await p.page.selectOption('#cfg-broker', broker);
  }

  const rows = [
    {
      name: 'sends the eight keys, trimmed except the password, the hidden group included',
      form: { broker: 'ibkr' },
      config: { broker_type: 'ibkr', base_url: 'https://dx.example/', username: 'me', password: ' s3cret ', gateway_address: '10.0.0.1:4001', client_id: 2001, account_id: 'A1', allow_live: true },
    },
    {
      name: 'sends an empty Client ID as null and an empty password as empty',
      form: { client: '', pass: '', live: false, gateway: '' },
      config: { broker_type: 'dxtrade', base_url: 'https://dx.example/', username: 'me', password: '', gateway_address: '', client_id: null, account_id: 'A1', allow_live: false },
    },
    {
      name: 'sends Client ID 0 as the number 0',
      form: { client: '0' },
      config: { broker_type: 'dxtrade', base_url: 'https://dx.example/', username: 'me', password: ' s3cret ', gateway_address: '10.0.0.1:4001', client_id: 0, account_id: 'A1', allow_live: true },
    },
  ];
  for (const row of rows) {
    it(row.name, async () => {
      const { p } = shared;
      // A stored theme is read with the rest but never sent back.
      await p.answer('get_config', { value: defaultConfig({ theme: 'blood' }) });
      await open(p);
      await fill(p, row.form);
      await p.page.click('#cfg-save');
      await p.page.waitForFunction(() => !pageState.configModalOpen);
      assert.deepEqual(await p.calls('save_config'), [{ cmd: 'save_config', args: { config: row.config } }]);
    });
  }

  it('a negative or fractional Client ID stops the save with the web view\'s own check', async () => {
    const { p } = shared;
    await open(p);
    for (const client of ['-1', '1.5']) {
      await fill(p, { broker: 'ibkr', client });
      await p.page.click('#cfg-save');
      await p.settle();
      assert.equal(await p.page.evaluate(() => byId('cfg-client-id').validity.valid), false);
    }
    assert.deepEqual(await p.calls('save_config'), []);
    assert.equal(await p.page.evaluate(() => pageState.configModalOpen), true);
  });

  it('success: "Config saved", the dialog closes and the typed password is gone; Enter in a field saves too', async () => {
    const { p } = shared;
    await open(p);
    await fill(p);
    await p.page.press('#cfg-pass', 'Enter');
    await p.page.waitForFunction(() => !pageState.configModalOpen);
    assert.equal(await p.text('#status-text'), 'Config saved');
    assert.equal(await p.page.isVisible('#config-modal'), false);
    assert.equal(await p.page.inputValue('#cfg-pass'), '');
    assert.equal((await p.calls('save_config')).length, 1);
    // The focus left the hidden dialog, so the page's keys act again.
    assert.notEqual(await p.page.evaluate(() => document.activeElement.id), 'cfg-pass');
  });

  it('failure: "Save failed: " and the text, the dialog stays open with every field, the password included', async () => {
    const { p } = shared;
    await p.answer('save_config', { error: 'Failed to save config: IO error: disk full' });
    await open(p);
    await fill(p, { broker: 'dxtrade' });
    await p.page.click('#cfg-save');
    await p.page.waitForFunction(() => byId('status-text').textContent === 'Save failed: Failed to save config: IO error: disk full');
    assert.equal(await p.page.evaluate(() => pageState.configModalOpen), true);
    assert.equal(await p.page.isVisible('#config-modal'), true);
    // The dialog says it too, where the trader looks: the toolbar lies dimmed behind it.
    assert.equal(await p.text('#cfg-error'), 'Save failed: Failed to save config: IO error: disk full');
    assert.equal(await p.page.isVisible('#cfg-error'), true);
    assert.deepEqual((await form(p)).values, ['dxtrade', ' https://dx.example/ ', ' me ', ' s3cret ', ' A1 ', ' 10.0.0.1:4001 ', '2001']);
    // A new try clears the dialog's line until its answer says otherwise.
    await p.answer('save_config', { hold: true });
    await p.page.click('#cfg-save');
    assert.equal(await p.text('#cfg-error'), '');
    await p.reply('save_config', { error: 'Failed to save credentials: no Secret Service' });
    await p.page.waitForFunction(() => byId('cfg-error').textContent === 'Save failed: Failed to save credentials: no Secret Service');
    // Closed and opened again, the dialog tells of no old failure.
    await p.page.click('#cfg-cancel');
    await open(p);
    assert.equal(await p.text('#cfg-error'), '');
    await fill(p, { broker: 'dxtrade' });
    // Corrected and saved again.
    await p.answer('save_config', { value: null });
    await p.page.click('#cfg-save');
    await p.page.waitForFunction(() => byId('status-text').textContent === 'Config saved');
    assert.equal((await p.calls('save_config')).length, 3);
  });
});

describe('closing', () => {
  const shared = sharedPage();
  it('Escape and Cancel close without saving and forget the typed password; the broker choice stays', async () => {
    const { p } = shared;
    for (const close of [() => p.page.keyboard.press('Escape'), () => p.page.click('#cfg-cancel')]) {
      await open(p);
      await p.page.fill('#cfg-pass', 'typed');
      await p.page.fill('#cfg-user', 'someone');
      await p.page.selectOption('#cfg-broker', 'ibkr');
      await close();
      assert.equal(await p.page.evaluate(() => pageState.configModalOpen), false);
      assert.equal(await p.page.isVisible('#config-modal'), false);
      assert.equal(await p.page.inputValue('#cfg-pass'), '');
      assert.equal(await p.page.inputValue('#cfg-user'), 'someone');
      assert.equal(await p.page.inputValue('#cfg-broker'), 'ibkr');
    }
    assert.deepEqual(await p.calls('save_config'), []);
  });
});
