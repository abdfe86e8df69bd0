// The short-locate pane: destinations, requests, the quote box with its expiry countdown, accept
// and decline, history.
// Uses: byId, el, setText, isNum, fmt2, shortNum, parseDecimal, timeOfDay, showElement,
//   commandErrorText

const LOCATE_TICK_MS = 1000;
const LOCATE_WARNING_SECONDS = 30;
const LOCATE_URGENT_SECONDS = 10;
const LOCATE_DONE_STATUSES = new Set(['ACCEPTED', 'DECLINED', 'EXPIRED', 'FAILED']);
const LOCATE_STATUS_COLOURS = {
  ACCEPTED: 'var(--positive)',
  DECLINED: 'var(--negative)',
  FAILED: 'var(--negative)',
  EXPIRED: 'var(--negative)',
  QUOTED: 'var(--accent)',
};

let locatePaneOpen = false;
let shortLocateDestinations = [];
let activeLocate = null;
let locateHistory = [];
let locateCountdownTimer = null;
// Locates whose Accept has been pressed (and not refused): the countdown never declines them.
const acceptedLocateIds = new Set();

function setLocateStatus(text) {
  setText(byId('loc-status'), text);
}

function countText(value) {
  return isNum(value) ? shortNum(value) : '--';
}

// A locate quote's rate per share, in dollars to four places.
function rateText(quote) {
  return isNum(quote.ratePerShare) ? '$' + Number(quote.ratePerShare).toFixed(4) : '--';
}

// Only the trader's own opening ("l", the Locate button) takes the focus into the symbol field;
// a pane that an update opens leaves it where it was, so the next hotkey still trades.
function setLocatePaneOpen(open, focusField) {
  locatePaneOpen = open;
  showElement(byId('locate-pane'), locatePaneOpen, 'flex');
  byId('locate-toggle').classList.toggle('active', locatePaneOpen);
  if (locatePaneOpen && focusField) byId('loc-symbol').focus();
}

function toggleLocatePane() {
  setLocatePaneOpen(!locatePaneOpen, true);
}

// ABC_SHORT_LOCATE reads as ABC.
function destinationLabel(code) {
  return code.replace(/_/g, ' ').replace(/SHORT LOCATE$/, '').trim();
}

function updateLocateDestinations(codes) {
  shortLocateDestinations = Array.isArray(codes) ? codes.map((code) => String(code)) : [];
  const options = shortLocateDestinations.map((code) => {
    const option = el('option', null, destinationLabel(code));
    option.value = code;
    return option;
  });
  byId('loc-dest').replaceChildren(...options);
  showElement(byId('locate-toggle'), shortLocateDestinations.length > 0);
}

function locateToggleShown() {
  return byId('locate-toggle').style.display !== 'none';
}

async function handleLocateRequest() {
  const symbol = byId('loc-symbol').value.trim().toUpperCase();
  // A fractional entry keeps its whole part: 12.7 shares asks for 12.
  const quantity = Math.trunc(parseDecimal(byId('loc-qty').value));
  const destination = byId('loc-dest').value;
  if (!symbol) {
    setLocateStatus('Enter symbol');
    return;
  }
  if (!(quantity > 0)) {
    setLocateStatus('Enter quantity');
    return;
  }
  if (!destination) {
    setLocateStatus('No destination');
    return;
  }
  const button = byId('loc-submit');
  button.disabled = true;
  setLocateStatus('Requesting...');
  try {
    await window.orvantix.invoke('request_short_locate', { symbol, quantity, destination });
    setLocateStatus('Locate requested for ' + symbol);
  } catch (error) {
    setLocateStatus('Error: ' + commandErrorText(error));
  } finally {
    button.disabled = false;
  }
}

function stopLocateCountdown() {
  if (locateCountdownTimer !== null) {
    clearInterval(locateCountdownTimer);
    locateCountdownTimer = null;
  }
}

function setCountdown(text, className) {
  const node = byId('lq-countdown');
  setText(node, text);
  node.classList.toggle('urgent', className === 'urgent');
  node.classList.toggle('warning', className === 'warning');
}

// At zero the offer lapses: the page declines it once, silently, unless Accept was pressed.
function expireActiveLocate() {
  setCountdown('Expired', 'urgent');
  const locate = activeLocate;
  if (!locate || acceptedLocateIds.has(locate.id)) return;
  window.orvantix.invoke('decline_short_locate', { locateId: locate.id }).catch(() => {});
  activeLocate = null;
  hideLocateQuote();
}

function startCountdown(expiresAt) {
  stopLocateCountdown();
  const expiry = expiresAt ? Date.parse(expiresAt) : NaN;
  if (Number.isNaN(expiry)) return;
  const tick = () => {
    const remaining = Math.max(0, Math.ceil((expiry - Date.now()) / 1000));
    if (remaining === 0) {
      stopLocateCountdown();
      expireActiveLocate();
      return;
    }
    let className = '';
    if (remaining <= LOCATE_URGENT_SECONDS) className = 'urgent';
    else if (remaining <= LOCATE_WARNING_SECONDS) className = 'warning';
    setCountdown(remaining + 's', className);
  };
  locateCountdownTimer = setInterval(tick, LOCATE_TICK_MS);
  tick();
}

function showLocateQuote(request) {
  const quote = request.quote;
  showElement(byId('locate-quote'), true);
  setText(byId('lq-symbol'), request.symbol);
  setText(byId('lq-avail'), countText(quote.availableQuantity));
  setText(byId('lq-rate'), rateText(quote));
  setText(byId('lq-total'), isNum(quote.totalCost) ? '$' + fmt2(quote.totalCost) : '--');
  if (acceptedLocateIds.has(request.id)) stopLocateCountdown();
  else startCountdown(quote.expiresAt);
}

function hideLocateQuote() {
  stopLocateCountdown();
  showElement(byId('locate-quote'), false);
}

function handleLocateUpdate(request) {
  if (!request || typeof request !== 'object') return;
  if (request.id === undefined || request.id === null || request.id === '') return;
  const at = locateHistory.findIndex((item) => item.id === request.id);
  if (at >= 0) locateHistory[at] = request;
  else locateHistory.unshift(request);
  if (request.status === 'QUOTED' && request.quote && typeof request.quote === 'object') {
    activeLocate = request;
    showLocateQuote(request);
  } else if (activeLocate && activeLocate.id === request.id) {
    activeLocate = null;
    hideLocateQuote();
  }
  renderLocateHistory();
  if (!locatePaneOpen && locateToggleShown()) setLocatePaneOpen(true, false);
}

async function answerActiveLocate(accept) {
  if (!activeLocate) return;
  const { id } = activeLocate;
  const noSymbol = activeLocate.symbol === undefined || activeLocate.symbol === null;
  const symbol = noSymbol ? '' : String(activeLocate.symbol);
  const button = byId(accept ? 'lq-accept' : 'lq-decline');
  button.disabled = true;
  if (accept) {
    // Once the trader accepts, the running countdown must not decline the offer under them.
    acceptedLocateIds.add(id);
    stopLocateCountdown();
  }
  try {
    const command = accept ? 'accept_short_locate' : 'decline_short_locate';
    await window.orvantix.invoke(command, { locateId: id });
    setLocateStatus((accept ? 'Accepted ' : 'Declined ') + symbol);
  } catch (error) {
    setLocateStatus((accept ? 'Accept error: ' : 'Decline error: ') + commandErrorText(error));
    if (accept) {
      // The offer still stands: the countdown takes over again, from the real expiry.
      acceptedLocateIds.delete(id);
      if (activeLocate && activeLocate.id === id) startCountdown(activeLocate.quote.expiresAt);
    }
  } finally {
    button.disabled = false;
  }
}

function locateTimeText(text) {
  const time = text ? timeOfDay(text) : '';
  return time || '--';
}

function renderLocateHistory() {
  const body = byId('locate-body');
  const empty = byId('locate-empty');
  if (locateHistory.length === 0) {
    body.replaceChildren();
    showElement(empty, true);
    return;
  }
  showElement(empty, false);
  const rows = locateHistory.map((request) => {
    const tr = document.createElement('tr');
    const noStatus = request.status === undefined || request.status === null;
    const status = noStatus ? '?' : String(request.status);
    const quote = request.quote && typeof request.quote === 'object' ? request.quote : null;
    const statusCell = el('td', null, status);
    if (Object.prototype.hasOwnProperty.call(LOCATE_STATUS_COLOURS, status)) {
      statusCell.style.color = LOCATE_STATUS_COLOURS[status];
    }
    tr.append(
      el('td', null, request.symbol ? request.symbol : '?'),
      el('td', 'num', countText(isNum(request.requestedQuantity) ? request.requestedQuantity : 0)),
      el('td', 'num', quote ? rateText(quote) : '--'),
      statusCell,
      el('td', null, locateTimeText(request.createdAt)),
    );
    if (LOCATE_DONE_STATUSES.has(status)) tr.style.opacity = '0.5';
    return tr;
  });
  body.replaceChildren(...rows);
}

// The session ended: nothing of its locates stays. Destinations and the form's fields are kept.
function resetLocatePane() {
  activeLocate = null;
  locateHistory = [];
  acceptedLocateIds.clear();
  hideLocateQuote();
  renderLocateHistory();
  showElement(byId('locate-toggle'), false);
  if (locatePaneOpen) setLocatePaneOpen(false, false);
}

function initLocatePane() {
  byId('locate-toggle').addEventListener('click', toggleLocatePane);
  byId('locate-close').addEventListener('click', toggleLocatePane);
  byId('loc-submit').addEventListener('click', handleLocateRequest);
  byId('loc-symbol').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    byId('loc-submit').click();
  });
  byId('lq-accept').addEventListener('click', () => answerActiveLocate(true));
  byId('lq-decline').addEventListener('click', () => answerActiveLocate(false));
  renderLocateHistory();
}
