// The toolbar: the connection's button, dot and text with the session actions (connect,
// disconnect, refresh), and the account selector with its switch and the account's description.

// A session that ended by itself says why ("Connection lost"): the screen it leaves is stale.
// A live session whose gateway lost its own link to the market says so in the gateway's words
// beside the broker's name, until a plain "Connected" comes.
function drawConnection(isConnected, statusText) {
  const dot = byId('status-dot');
  dot.className = isConnected ? 'connected' : 'disconnected';
  const said = typeof statusText === 'string' && statusText !== '' ? statusText : null;
  const trouble = said !== null && said !== 'Connected' ? said : null;
  setStatusText(isConnected ? brokerLabel() + (trouble ? ' \u2014 ' + trouble : '') : said || 'Disconnected');
  const button = byId('connect-btn');
  setText(button, isConnected ? 'Disconnect' : 'Connect');
  button.className = isConnected ? 'connected' : '';
  button.disabled = false;
  byId('order-bar').classList.toggle('hidden', !isConnected);
  showElement(byId('account-select'), isConnected);
}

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

// The session ended: no account is listed or described.
function clearAccountDisplay() {
  byId('account-select').replaceChildren();
  accountSignature = null;
  setText(byId('account-desc'), '');
}

const PART_SEPARATOR = ' \u00b7 ';
// The account ids the selector holds options for, joined.
let accountSignature = null;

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
