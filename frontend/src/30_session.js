// The session's events drawn into every region: "connection-status" (a session that ends
// clears them all) and "state-update" (each part from the newest state that carried it), with
// the footer's time of the last update.
// Uses: byId, setText, isNum, orderBarSymbol, setOrderStatus, timeOfDayFormat, clearOrderFailure,
//   pageState, metricsOf, drawConnection, clearAccountDisplay, updateAccountInfo,
//   updateAccountSelect, accountSwitchWaits, forgetAccountPicks, followAccountPick, updateMetrics,
//   updatePositions, clearPositionsTable, updateOrders, clearOrdersTable, updateQuoteDisplay,
//   updateBorrowFromInstruments, resetLocatePane

let updatePending = false;
let lastUpdateTimer = null;

const LAST_UPDATE_DELAY_MS = 1000;

function clearSessionDisplay() {
  setOrderStatus('');
  clearOrderFailure();
  clearAccountDisplay();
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

// The "connection-status" events received so far: the start-up read gives way to any that
// comes while it is on its way.
let connectionNews = 0;

function handleConnectionStatus(payload) {
  connectionNews++;
  pageState.connected = Boolean(payload && payload.connected);
  // A live session's status other than a plain "Connected" is the gateway's word on its own
  // link, kept until a plain one comes.
  const said = payload && typeof payload.status === 'string' ? payload.status : '';
  const troubled = pageState.connected && said !== '' && said !== 'Connected';
  pageState.gatewayTrouble = troubled ? said : null;
  drawConnection(pageState.connected, payload && payload.status);
  if (pageState.connected) return;
  // A switch's answer that comes after the session ended has nothing left to put back.
  forgetAccountPicks();
  clearSessionDisplay();
}

// The number of the state each part kept in pageState.stateParts came from. States can arrive
// out of their order (the start-up read is answered after an update written later) and an
// update may carry only the parts that changed, so each part is drawn from the newest state
// that carried it.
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
  const metricsTaken = takes('metrics');
  if (metricsTaken) updateMetrics(s.metrics);
  if (takes('positions')) {
    if (Array.isArray(s.positions)) {
      pageState.cachedPositions.clear();
      for (const position of s.positions) {
        if (!position || !position.symbol) continue;
        const quantity = isNum(position.quantity) ? position.quantity : 0;
        pageState.cachedPositions.set(position.symbol, quantity);
      }
    }
    updatePositions(s.positions);
  }
  const accountTaken = takes('current_account');
  takes('accounts');
  followAccountPick(accountTaken);
  if (metricsTaken) {
    // Metrics belong to the account the state was made for: a state without them (an account
    // switch with none known yet) must not leave the last account's buying power for the fills,
    // and while a switch waits the old account's figures size no fill.
    pageState.currentMetrics = accountSwitchWaits() ? null : metricsOf(s.metrics);
  }
  // Every order list goes into the history, however late it comes: each carries only the
  // broker's last batch. The history keeps each record by the order's own progress.
  if (!partial || Object.prototype.hasOwnProperty.call(s, 'orders')) updateOrders(s.orders, seq);
  // Drawn on every update, as the selector also goes back to the current account after a
  // switch that did not happen.
  updateAccountInfo(pageState.stateParts.current_account);
  updateAccountSelect(pageState.stateParts.accounts, pageState.stateParts.current_account);
  if (takes('prices') && s.prices && typeof s.prices === 'object') {
    for (const [symbol, quote] of Object.entries(s.prices)) {
      pageState.currentPrices.set(symbol, quote);
    }
    const symbol = orderBarSymbol();
    if (symbol && pageState.currentPrices.has(symbol)) updateQuoteDisplay(symbol);
  }
  if (takes('instruments') && Array.isArray(s.instruments)) {
    updateBorrowFromInstruments(s.instruments);
  }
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
