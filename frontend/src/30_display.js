// Session display: connection status, state updates, metrics, account list and the toolbar's
// session actions.

let updatePending = false;
let lastUpdateTimer = null;
let accountSignature = null;

const LAST_UPDATE_DELAY_MS = 1000;

// ---- toolbar -------------------------------------------------------------------------------

// A session that ended by itself says why ("Connection lost"): the screen it leaves is stale.
function drawConnection(isConnected, statusText) {
  const dot = byId('status-dot');
  dot.className = isConnected ? 'connected' : 'disconnected';
  const reason = typeof statusText === 'string' && statusText !== '' ? statusText : 'Disconnected';
  setStatusText(isConnected ? brokerLabel() : reason);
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
  resetLocatePane();
  // A write still pending would put a time back on the disconnected screen a second later.
  clearTimeout(lastUpdateTimer);
  lastUpdateTimer = null;
  updatePending = false;
  setText(byId('last-update'), '--');
}

function handleConnectionStatus(payload) {
  pageState.connected = Boolean(payload && payload.connected);
  drawConnection(pageState.connected, payload && payload.status);
  if (!pageState.connected) clearSessionDisplay();
}

// ---- state ---------------------------------------------------------------------------------

// The newest value the page was sent of each part of the state, and the number of the state
// it came from. States can arrive out of their order (the start-up read is answered after an
// update written later) and an update may carry only the parts that changed, so each part is
// drawn from the newest state that carried it.
const statePartNumbers = new Map();

// Whether `state` (numbered `seq`, or null for none) brings part `key`; when it does, the part
// is kept. A partial state brings only the parts it carries; a state without a number is taken
// as the newest.
function takePart(state, key, seq, partial) {
  if (partial && !Object.prototype.hasOwnProperty.call(state, key)) return false;
  if (seq !== null) {
    const drawn = statePartNumbers.get(key);
    if (drawn !== undefined && drawn > seq) return false;
    statePartNumbers.set(key, seq);
  }
  pageState.stateParts[key] = state[key];
  return true;
}

// Draws the parts `s` brings and fills, from the same parts, what the hotkeys and the fills
// read (metrics, positions, prices) and the instruments' borrow status. Every state the page
// draws goes through here, whichever update or read brought it, so a reloaded page never
// trades from caches emptier than its screen.
function drawState(s, seqValue, partial) {
  const seq = isNum(seqValue) ? seqValue : null;
  const takes = (key) => takePart(s, key, seq, partial);
  if (takes('metrics')) {
    // Metrics belong to the account the state was made for: a state without them (an account
    // switch with none known yet) must not leave the last account's buying power for the fills.
    pageState.currentMetrics = metricsOf(s.metrics);
    updateMetrics(s.metrics);
  }
  if (takes('positions')) {
    if (Array.isArray(s.positions)) {
      pageState.cachedPositions.clear();
      for (const position of s.positions) {
        if (position && position.symbol) pageState.cachedPositions.set(position.symbol, isNum(position.quantity) ? position.quantity : 0);
      }
    }
    updatePositions(s.positions);
  }
  // Every order list goes into the history, however late it comes: each carries only the
  // broker's last batch. The history keeps each record by the order's own progress.
  if (!partial || Object.prototype.hasOwnProperty.call(s, 'orders')) updateOrders(s.orders, seq);
  takes('current_account');
  takes('accounts');
  // Drawn on every update, as the selector also goes back to the current account after a
  // switch that did not happen.
  updateAccountInfo(pageState.stateParts.current_account);
  updateAccountSelect(pageState.stateParts.accounts, pageState.stateParts.current_account);
  if (takes('prices') && s.prices && typeof s.prices === 'object') {
    for (const [symbol, quote] of Object.entries(s.prices)) pageState.currentPrices.set(symbol, quote);
    const symbol = orderBarSymbol();
    if (symbol && pageState.currentPrices.has(symbol)) updateQuoteDisplay(symbol);
  }
  if (takes('instruments') && Array.isArray(s.instruments)) updateBorrowFromInstruments(s.instruments);
}

function metricsOf(value) {
  return value && typeof value === 'object' ? value : null;
}

// A "state-update": the whole state, or with "partial" only the parts that changed.
function handleStateUpdate(payload) {
  const s = payload && payload.state;
  if (!s || typeof s !== 'object') return;
  drawState(s, payload.seq, payload.partial === true);
  if (!updatePending) {
    updatePending = true;
    lastUpdateTimer = setTimeout(() => {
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

// What the page put aside when the trader picked another account, until the newest pick is
// answered: the history and the current account it belonged to. A refused switch puts back
// what the pick took away.
let accountPick = null;
let accountPicks = 0;

function currentAccountId() {
  const account = pageState.stateParts.current_account;
  return account && account.id !== undefined && account.id !== null ? String(account.id) : null;
}

function handleAccountChange() {
  const value = byId('account-select').value;
  if (!value) return;
  const number = ++accountPicks;
  // A pick made while an earlier one waits keeps what the earlier one put aside as well.
  const orders = setAsideSessionOrders();
  accountPick = accountPick
    ? { number, account: accountPick.account, orders: joinHistories(accountPick.orders, orders) }
    : { number, account: currentAccountId(), orders };
  // Until the new account's state comes, no fill may size an order from the old one's figures.
  pageState.currentMetrics = null;
  setStatusText('Switching\u2026');
  const answered = () => {
    const pick = accountPick && accountPick.number === number ? accountPick : null;
    if (pick) accountPick = null;
    return pick;
  };
  window.orvantix.invoke('switch_account', { accountId: value }).then(answered, (error) => {
    setStatusText('Switch failed: ' + error);
    const pick = answered();
    // A state that made another account current since says the switch happened after all.
    if (pick && currentAccountId() === pick.account) restoreAfterRefusedSwitch(pick);
  });
}

// The account the page shows as current again, with its figures for the fills and its history.
function restoreAfterRefusedSwitch(pick) {
  pageState.currentMetrics = metricsOf(pageState.stateParts.metrics);
  updateAccountSelect(pageState.stateParts.accounts, pageState.stateParts.current_account);
  restoreSessionOrders(pick.orders);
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
          if (Array.isArray(codes) && codes.length) updateLocateDestinations(codes);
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
  accountPick = null;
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
    if (pageState.connected) handleDisconnect();
    else handleConnect();
  });
  byId('account-select').addEventListener('change', handleAccountChange);
}
