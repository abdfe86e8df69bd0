// Session display: connection status, state updates, metrics, positions, account list, quote line,
// the toolbar's session actions and the hotkey splash.

let connected = false;
let splashOpen = false;
let hotkeyMap = new Map();
let updatePending = false;
const currentPrices = new Map();
let currentMetrics = null;
const cachedPositions = new Map();
let accountSignature = null;

const SPLASH_SHOW_MS = 4000;
const SPLASH_ARM_MS = 50;
const SPLASH_FADE_MS = 300;
const LAST_UPDATE_DELAY_MS = 1000;

function callIfDefined(name, ...args) {
  const fn = globalThis[name];
  if (typeof fn === 'function') return fn(...args);
  return undefined;
}

// ---- hotkeys -------------------------------------------------------------------------------

function loadHotkeys() {
  return window.orvantix.invoke('get_hotkeys').then(
    (bindings) => {
      // Map.set on an existing key keeps its place: a later binding replaces an earlier one there.
      const map = new Map();
      for (const binding of Array.isArray(bindings) ? bindings : []) {
        if (binding && typeof binding === 'object') map.set(String(binding.key), binding);
      }
      hotkeyMap = map;
    },
    (error) => console.warn('Failed to load hotkeys:', error),
  );
}

// ---- toolbar -------------------------------------------------------------------------------

function drawConnection(isConnected) {
  const dot = byId('status-dot');
  dot.className = isConnected ? 'connected' : 'disconnected';
  setStatusText(isConnected ? brokerLabel() : 'Disconnected');
  const button = byId('connect-btn');
  setText(button, isConnected ? 'Disconnect' : 'Connect');
  button.className = isConnected ? 'connected' : '';
  button.disabled = false;
  byId('order-bar').classList.toggle('hidden', !isConnected);
  showElement(byId('account-select'), isConnected);
}

function clearSessionDisplay() {
  setOrderStatus('');
  const select = byId('account-select');
  select.replaceChildren();
  accountSignature = null;
  setText(byId('account-desc'), '');
  updateMetrics(null);
  clearPositionsTable();
  clearOrdersTable();
  callIfDefined('resetLocatePane');
  setText(byId('last-update'), '--');
}

function handleConnectionStatus(payload) {
  connected = Boolean(payload && payload.connected);
  drawConnection(connected);
  if (!connected) clearSessionDisplay();
}

// ---- state ---------------------------------------------------------------------------------

function drawState(state) {
  updateMetrics(state.metrics);
  updatePositions(state.positions);
  updateOrders(state.orders);
  updateAccountInfo(state.current_account);
  updateAccountSelect(state.accounts, state.current_account);
}

function handleStateUpdate(payload) {
  const s = payload && payload.state;
  if (!s || typeof s !== 'object') return;
  // Into the history at once, whenever the tables are drawn.
  mergeSessionOrders(s.orders);
  if (s.metrics) currentMetrics = s.metrics;
  if (Array.isArray(s.positions)) {
    cachedPositions.clear();
    for (const position of s.positions) {
      if (position && position.symbol) cachedPositions.set(position.symbol, isNum(position.quantity) ? position.quantity : 0);
    }
  }
  drawState(s);
  if (s.prices && typeof s.prices === 'object') {
    for (const [symbol, quote] of Object.entries(s.prices)) currentPrices.set(symbol, quote);
    const symbol = orderBarSymbol();
    if (symbol && currentPrices.has(symbol)) updateQuoteDisplay(symbol);
  }
  if (Array.isArray(s.instruments)) callIfDefined('updateBorrowFromInstruments', s.instruments);
  if (!updatePending) {
    updatePending = true;
    setTimeout(() => {
      setText(byId('last-update'), 'Updated: ' + timeOfDayFormat.format(new Date()));
      updatePending = false;
    }, LAST_UPDATE_DELAY_MS);
  }
}

// ---- metrics -------------------------------------------------------------------------------

function setSignedMetric(node, value) {
  setText(node, fmt2(value));
  node.classList.toggle('positive', value >= 0);
  node.classList.toggle('negative', !(value >= 0));
}

function updateMetrics(metrics) {
  const cells = ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'].map(byId);
  if (!metrics) {
    for (const cell of cells) setText(cell, '--');
    for (const cell of [byId('m-dayrpl'), byId('m-openpl')]) cell.classList.remove('positive', 'negative');
    return;
  }
  const plain = (value) => (isNum(value) ? fmt2(value) : '--');
  setText(byId('m-equity'), plain(metrics.equity));
  setText(byId('m-bp'), plain(metrics.stockBuyingPower));
  setText(byId('m-margin'), plain(metrics.initialMargin));
  setSignedMetric(byId('m-dayrpl'), isNum(metrics.dayClosedPl) ? metrics.dayClosedPl : 0);
  setSignedMetric(byId('m-openpl'), isNum(metrics.openPl) ? metrics.openPl : 0);
}

// ---- positions -----------------------------------------------------------------------------

// Rows are kept and reused by their place in the list: a price tick rewrites only the cells
// whose text changed instead of rebuilding 500 rows.
let positionRows = [];

function makePositionRow() {
  const tr = document.createElement('tr');
  const cells = [el('td'), el('td', 'num'), el('td', 'num'), el('td', 'num'), el('td', 'act')];
  tr.append(...cells);
  const row = { tr, cells, texts: ['', '', '', ''], colour: '', button: null, position: null };
  return row;
}

function positionClose(row) {
  const position = row.position;
  const code = position.positionKey && position.positionKey.positionCode;
  callIfDefined('handleClosePosition', code === undefined ? null : code, position.symbol);
}

function fillPositionRow(row, position) {
  row.position = position;
  const quantity = isNum(position.quantity) ? position.quantity : 0;
  const symbol = position.symbol || (position.positionKey && position.positionKey.positionCode) || '?';
  const texts = [
    symbol,
    fmt1(quantity),
    isNum(position.cost) ? fmt2(position.cost) : '--',
    isNum(position.costBasis) ? fmt2(position.costBasis) : '--',
  ];
  for (let i = 0; i < texts.length; i++) {
    if (row.texts[i] !== texts[i]) {
      row.cells[i].textContent = texts[i];
      row.texts[i] = texts[i];
    }
  }
  const colour = quantity >= 0 ? 'var(--positive)' : 'var(--negative)';
  if (row.colour !== colour) {
    row.cells[1].style.color = colour;
    row.colour = colour;
  }
  const wantsButton = quantity !== 0;
  if (wantsButton && !row.button) {
    row.button = el('button', 'btn-close', 'Close');
    row.button.type = 'button';
    row.button.addEventListener('click', () => positionClose(row));
    row.cells[4].append(row.button);
  } else if (!wantsButton && row.button) {
    row.button.remove();
    row.button = null;
  }
}

function updatePositions(positions) {
  const list = Array.isArray(positions) ? positions : [];
  setText(byId('pos-count'), String(list.length));
  const body = byId('positions-body');
  showElement(byId('positions-empty'), list.length === 0);
  if (list.length === 0) {
    clearPositionsTable();
    return;
  }
  const fresh = document.createDocumentFragment();
  for (let i = 0; i < list.length; i++) {
    let row = positionRows[i];
    if (!row) {
      row = makePositionRow();
      positionRows.push(row);
      fresh.append(row.tr);
    }
    fillPositionRow(row, list[i] && typeof list[i] === 'object' ? list[i] : {});
  }
  while (positionRows.length > list.length) positionRows.pop().tr.remove();
  if (fresh.childNodes.length) body.append(fresh);
}

function clearPositionsTable() {
  positionRows = [];
  byId('positions-body').replaceChildren();
  setText(byId('pos-count'), '0');
  showElement(byId('positions-empty'), true);
}

// ---- account -------------------------------------------------------------------------------

const PART_SEPARATOR = ' \u00b7 ';

function updateAccountInfo(account) {
  if (!account) return;
  const parts = [];
  if (account.accountCode) parts.push(String(account.accountCode));
  parts.push(account.paperMoney === true ? 'Paper' : 'Live');
  if (Array.isArray(account.tradeAssetTypes) && account.tradeAssetTypes.length) {
    const types = account.tradeAssetTypes.join('/');
    if (types) parts.push(types);
  }
  if (account.currency) parts.push(String(account.currency));
  setText(byId('account-desc'), parts.join(PART_SEPARATOR));
}

function updateAccountSelect(accounts, current) {
  if (!Array.isArray(accounts) || accounts.length === 0) return;
  const select = byId('account-select');
  const signature = accounts.map((account) => String(account && account.id)).join(',');
  // Rebuilding the options would close a drop-down the trader has open; only new ids do.
  if (signature !== accountSignature) {
    const options = accounts.map((account) => {
      const id = String(account && account.id);
      const parts = [id, account && account.accountCode ? String(account.accountCode) : '',
        account && account.paperMoney === true ? 'Paper' : 'Live'].filter((part) => part !== '');
      const option = el('option', null, parts.join(PART_SEPARATOR));
      option.value = id;
      return option;
    });
    select.replaceChildren(...options);
    accountSignature = signature;
  }
  if (current && select.value !== String(current.id)) select.value = String(current.id);
}

function handleAccountChange() {
  const value = byId('account-select').value;
  if (!value) return;
  clearSessionOrders();
  setStatusText('Switching\u2026');
  window.orvantix.invoke('switch_account', { accountId: value }).catch((error) => {
    setStatusText('Switch failed: ' + error);
  });
}

// ---- quote line ----------------------------------------------------------------------------

function updateQuoteDisplay(symbol) {
  const line = byId('ob-quote');
  const quote = currentPrices.get(symbol);
  const has = (value) => isNum(value);
  if (!quote || (!has(quote.bid) && !has(quote.ask) && !has(quote.last))) {
    line.replaceChildren();
    return;
  }
  const parts = [];
  if (has(quote.bid)) parts.push(el('span', 'bid', fmt2(quote.bid)));
  if (has(quote.bid) && has(quote.ask)) {
    const slash = el('span', null, ' / ');
    slash.style.opacity = '0.4';
    parts.push(slash);
  }
  if (has(quote.ask)) parts.push(el('span', 'ask', fmt2(quote.ask)));
  if (has(quote.last)) parts.push(el('span', 'last', 'Last: ' + fmt2(quote.last)));
  line.replaceChildren(...parts);
}

// ---- session actions -----------------------------------------------------------------------

function handleConnect() {
  const button = byId('connect-btn');
  button.disabled = true;
  const fail = (error) => {
    setStatusText('Error: ' + error);
    button.disabled = false;
  };
  window.orvantix.invoke('get_config').then((config) => {
    setBrokerSelector(config && config.broker_type);
    setStatusText('Connecting to ' + brokerLabel() + '\u2026');
    return window.orvantix.invoke('connect').then(() => {
      window.orvantix.invoke('get_short_locate_destinations').then(
        (codes) => {
          if (Array.isArray(codes) && codes.length) callIfDefined('updateLocateDestinations', codes);
        },
        () => {},
      );
    });
  }).catch(fail);
}

function handleDisconnect() {
  const button = byId('connect-btn');
  button.disabled = true;
  clearSessionOrders();
  window.orvantix.invoke('disconnect').catch((error) => {
    setStatusText('Error: ' + error);
  }).finally(() => {
    button.disabled = false;
  });
}

function handleRefresh() {
  setStatusText('Refreshing\u2026');
  window.orvantix.invoke('refresh').then(
    () => setStatusText('Refreshed'),
    (error) => setStatusText('Refresh error: ' + error),
  );
}

function initToolbar() {
  byId('connect-btn').addEventListener('click', () => {
    if (connected) handleDisconnect();
    else handleConnect();
  });
  byId('account-select').addEventListener('change', handleAccountChange);
}

// ---- hotkey splash -------------------------------------------------------------------------

const APP_KEYS = [
  ['Esc', 'Config'], ['c', 'Connect'], ['d', 'Disconnect'], ['b', 'Buy mode'], ['s', 'Sell mode'],
  ['l', 'Locate pane'], ['r', 'Refresh'], ['t', 'Cycle theme'], ['?', 'This screen'],
];

const ACTION_LABELS = {
  limit_buy: 'Limit Buy', limit_sell: 'Limit Sell', market_buy: 'Market Buy', market_sell: 'Market Sell',
  close_position: 'Close Position', close_half: 'Close Half',
  fill_half_bp: '50% Buying Power', fill_full_bp: '100% Buying Power',
};

let splashTimer = null;
let splashArmTimer = null;
let splashFadeTimer = null;
let splashKeyListener = null;

function splashRow(key, action) {
  const row = el('div', 'splash-row');
  row.append(el('span', 'splash-key', key), el('span', 'splash-action', action));
  return row;
}

function bindingLabel(binding) {
  const action = String(binding.action);
  let label = Object.prototype.hasOwnProperty.call(ACTION_LABELS, action) ? ACTION_LABELS[action] : action;
  if (isNum(binding.quantity) && binding.quantity !== 0) label += ' (' + shortNum(binding.quantity) + ')';
  return label;
}

function dropSplashKeyListener() {
  clearTimeout(splashArmTimer);
  splashArmTimer = null;
  if (splashKeyListener) {
    window.removeEventListener('keydown', splashKeyListener, true);
    splashKeyListener = null;
  }
}

function showSplash() {
  const appKeys = byId('splash-app-keys');
  appKeys.replaceChildren(el('div', 'splash-col-title', 'App'), ...APP_KEYS.map(([k, a]) => splashRow(k, a)));
  const tradeRows = [...hotkeyMap.entries()].map(([key, binding]) => splashRow(key, bindingLabel(binding)));
  if (tradeRows.length === 0) tradeRows.push(splashRow('', 'No hotkeys configured'));
  byId('splash-trade-keys').replaceChildren(el('div', 'splash-col-title', 'Trading'), ...tradeRows);

  const overlay = byId('hotkey-splash');
  clearTimeout(splashFadeTimer);
  overlay.classList.remove('fade-out');
  showElement(overlay, true);
  splashOpen = true;

  clearTimeout(splashTimer);
  splashTimer = setTimeout(dismissSplash, SPLASH_SHOW_MS);
  dropSplashKeyListener();
  splashArmTimer = setTimeout(() => {
    splashArmTimer = null;
    // Capture on window, before the page's key routing: the dismissing key does nothing else.
    splashKeyListener = (event) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      clearTimeout(splashTimer);
      dismissSplash();
    };
    window.addEventListener('keydown', splashKeyListener, true);
  }, SPLASH_ARM_MS);
}

function dismissSplash() {
  dropSplashKeyListener();
  if (!splashOpen) return;
  splashOpen = false;
  clearTimeout(splashTimer);
  const overlay = byId('hotkey-splash');
  overlay.classList.add('fade-out');
  splashFadeTimer = setTimeout(() => {
    showElement(overlay, false);
    overlay.classList.remove('fade-out');
  }, SPLASH_FADE_MS);
}
