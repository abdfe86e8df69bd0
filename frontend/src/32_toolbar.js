// The toolbar: the connection's button, dot and text with the session actions (connect,
// disconnect, refresh), and the account selector with its switch and the account's description.
// Uses: byId, el, setText, setStatusText, brokerLabel, setBrokerSelector, showElement,
//   commandErrorText, pageState, metricsOf, clearSessionOrders, setAsideSessionOrders,
//   joinHistories, restoreSessionOrders, updateOrders, updateLocateDestinations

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
  forgetAccountPicks();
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

// The picks the page has not had an answer for, oldest first, until each is answered or a state
// shows where it went: its number, the account current when it was made (`account`), the one
// picked (`target`), and the history it set aside of the first. Each pick keeps its own: a
// refusal takes only its own pick away, and what it puts back stays waiting (no figures for the
// fills, the history set aside) while another pick is unanswered. One whose fate the answer
// left unknown waits for a state to say.
let accountPicksWaiting = [];
let accountPicks = 0;

function currentAccountId() {
  const account = pageState.stateParts.current_account;
  return account && account.id !== undefined && account.id !== null ? String(account.id) : null;
}

// Whether a pick still waits on the account it was made from: its figures then size no fill.
function accountSwitchWaits() {
  const current = currentAccountId();
  return accountPicksWaiting.some((pick) => pick.account === current);
}

// The session ended: no pick waits for it any more.
function forgetAccountPicks() {
  accountPicksWaiting = [];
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
  accountPicksWaiting.push({ number, account: from, target: value, orders, unknown: false });
  // Until the new account's state comes, no fill may size an order from the old one's figures.
  pageState.currentMetrics = null;
  setStatusText('Switching\u2026');
  const waiting = () => accountPicksWaiting.find((pick) => pick.number === number) || null;
  window.orvantix.invoke('switch_account', { accountId: value }).then(() => {
    const pick = waiting();
    if (!pick) return;
    accountPicksWaiting = accountPicksWaiting.filter((other) => other !== pick);
    // The switch was made: the picks that waited on the account it left now wait on the one it
    // made current, and nothing of the old one is theirs to put back.
    for (const other of accountPicksWaiting) {
      if (other.account === pick.account) followedSwitch(other, pick.target);
    }
  }, (error) => {
    const pick = waiting();
    if (!isSwitchRefusal(error)) {
      setStatusText('Switch: ' + error);
      if (!pick) return;
      pick.unknown = true;
      // The native side sends no state after such an answer; the whole state a refresh sends
      // says which account is current, and so whether the switch was made.
      if (pageState.connected) window.orvantix.invoke('refresh').catch(() => {});
      return;
    }
    setStatusText('Switch failed: ' + error);
    if (pick) settleRefusedPick(pick);
  });
}

// A pick that did not move the account: it waits no more. A state that made another account
// current since says the switch happened after all; otherwise what it set aside goes back, to
// the page while no other pick waits, or else to the newest one that waits on the same account.
function settleRefusedPick(pick) {
  accountPicksWaiting = accountPicksWaiting.filter((other) => other !== pick);
  // A newer pick still decides what the selector shows.
  if (!accountPicksWaiting.some((other) => other.number > pick.number)) {
    updateAccountSelect(pageState.stateParts.accounts, pageState.stateParts.current_account);
  }
  if (currentAccountId() !== pick.account) return;
  const heir = accountPicksWaiting.findLast((other) => other.account === pick.account);
  if (heir) heir.orders = joinHistories(pick.orders, heir.orders);
  if (accountPicksWaiting.length === 0) restoreAfterRefusedSwitch(pick);
}

// Follows the waiting picks with the state just drawn (`brought`: whether it carried the current
// account). A state that shows another account current ends what was set aside for the old one;
// after an answer that left the fate unknown, a state that names the old account still current
// says the switch was not made.
function followAccountPick(brought) {
  const current = currentAccountId();
  for (const pick of [...accountPicksWaiting]) {
    if (current === pick.account) {
      if (pick.unknown && brought) settleRefusedPick(pick);
      continue;
    }
    if (current === pick.target) {
      accountPicksWaiting = accountPicksWaiting.filter((other) => other !== pick);
      continue;
    }
    // An earlier pick's switch has shown while this one waits: it now waits on that account.
    followedSwitch(pick, current);
  }
}

// A waiting pick after an earlier pick's switch to `account`.
function followedSwitch(pick, account) {
  pick.account = account;
  pick.orders = { orders: new Map(), numbers: new Map() };
}

// The account the page shows as current again, with its figures for the fills and its history.
function restoreAfterRefusedSwitch(pick) {
  // A disconnected screen shows no account's orders or figures.
  if (!pageState.connected) return;
  pageState.currentMetrics = metricsOf(pageState.stateParts.metrics);
  updateAccountSelect(pageState.stateParts.accounts, pageState.stateParts.current_account);
  restoreSessionOrders(pick.orders);
}
