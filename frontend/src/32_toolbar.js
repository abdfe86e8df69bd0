// The toolbar: the connection's button, dot and text with the session actions (connect,
// disconnect, refresh), and the account selector with its switch and the account's description.
// Uses: byId, el, setText, setStatusText, brokerLabel, setBrokerSelector, showElement, commandErrorText, pageState, metricsOf, clearSessionOrders, setAsideSessionOrders, joinHistories, restoreSessionOrders, updateOrders, updateLocateDestinations

// A session that ended by itself says why ("Connection lost"): the screen it leaves is stale.
// A live session whose gateway lost its own link to the market says so in the gateway's words
// beside the broker's name (setStatusText adds pageState.gatewayTrouble).
function drawConnection(isConnected, statusText) {
  const dot = byId('status-dot');
  dot.className = isConnected ? 'connected' : 'disconnected';
  const said = typeof statusText === 'string' && statusText !== '' ? statusText : null;
  setStatusText(isConnected ? brokerLabel() : said || 'Disconnected');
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
// answered or a state shows where it went: the account current when the pick was made, the one
// picked, and the history that belonged to the first. A refused switch puts back what the pick
// took away; one whose fate the answer left unknown waits for a state to say.
let accountPick = null;
let accountPicks = 0;

function currentAccountId() {
  const account = pageState.stateParts.current_account;
  return account && account.id !== undefined && account.id !== null ? String(account.id) : null;
}

// Whether a pick still waits on the account it was made from: its figures then size no fill.
function accountSwitchWaits() {
  return accountPick !== null && currentAccountId() === accountPick.account;
}

// Whether an error answer says the switch was not made. The native side answers a switch that
// may have gone through without its "Switch failed: " label ("HTTP error: No answer from the
// server: the account may have been switched (...)"): its fate is left to what the stream
// reports next.
function isSwitchRefusal(error) {
  const text = commandErrorText(error);
  if (text.startsWith('Switch failed: ') || text.startsWith('Blocked: ')) return true;
  return !text.includes('No answer from the server: ');
}

function handleAccountChange() {
  const value = byId('account-select').value;
  if (!value) return;
  const number = ++accountPicks;
  const from = currentAccountId();
  const orders = setAsideSessionOrders();
  updateOrders([], null);
  // A pick made while an earlier one still waits on the same account keeps what the earlier
  // one put aside as well; once a state showed the earlier switch, only what came since.
  accountPick = accountPick && accountPick.account === from
    ? { number, account: from, target: value, orders: joinHistories(accountPick.orders, orders), unknown: false }
    : { number, account: from, target: value, orders, unknown: false };
  // Until the new account's state comes, no fill may size an order from the old one's figures.
  pageState.currentMetrics = null;
  setStatusText('Switching\u2026');
  const newest = () => (accountPick && accountPick.number === number ? accountPick : null);
  window.orvantix.invoke('switch_account', { accountId: value }).then(() => {
    if (newest()) accountPick = null;
  }, (error) => {
    const pick = newest();
    if (!isSwitchRefusal(error)) {
      setStatusText('Switch: ' + error);
      if (pick) pick.unknown = true;
      return;
    }
    setStatusText('Switch failed: ' + error);
    if (!pick) return;
    accountPick = null;
    // A state that made another account current since says the switch happened after all.
    if (currentAccountId() === pick.account) restoreAfterRefusedSwitch(pick);
  });
}

// Follows a waiting pick with the state just drawn (`brought`: whether it carried the current
// account). A state that shows another account current ends what was set aside for the old one;
// after an answer that left the fate unknown, a state that names the old account still current
// says the switch was not made.
function followAccountPick(brought) {
  const pick = accountPick;
  if (!pick) return;
  const current = currentAccountId();
  if (current === pick.account) {
    if (pick.unknown && brought) {
      accountPick = null;
      restoreAfterRefusedSwitch(pick);
    }
    return;
  }
  if (current === pick.target) {
    accountPick = null;
    return;
  }
  // An earlier pick's switch has shown while a later one waits: the later one now waits on it.
  accountPick = { ...pick, account: current, orders: { orders: new Map(), numbers: new Map() } };
}

// The account the page shows as current again, with its figures for the fills and its history.
function restoreAfterRefusedSwitch(pick) {
  pageState.currentMetrics = metricsOf(pageState.stateParts.metrics);
  updateAccountSelect(pageState.stateParts.accounts, pageState.stateParts.current_account);
  restoreSessionOrders(pick.orders);
}
