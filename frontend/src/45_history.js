// The session's order history: merge by chain id, newest-first table, FIFO profit and loss, Cancel.
// Uses: byId, el, setText, isNum, fmt2, fmt1, timeOfDay, showElement, startOrderAction, pageState, sameData, VirtualRows

const sessionOrders = new Map();
// The number of the state each kept record came from.
const sessionOrderNumbers = new Map();
// The statuses an order never leaves, the same on the native side (core::is_final_status).
const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);
const LOT_DUST = 0.0001;
const timeCollator = new Intl.Collator();

function orderKey(order) {
  const chain = order.orderChainId;
  if (chain !== undefined && chain !== null && String(chain) !== '') return String(chain);
  const id = order.orderId;
  return id === undefined || id === null ? '' : String(id);
}

function isFinalStatus(status) {
  return FINAL_STATUSES.has(status);
}

function orderTimeText(order) {
  return order.transactionTime || order.issueTime || '';
}

function positionEffect(order) {
  const leg = Array.isArray(order.legs) ? order.legs[0] : null;
  return leg && typeof leg === 'object' ? leg.positionEffect : undefined;
}

function filledQuantity(order) {
  return isNum(order.filledQuantity) ? Math.abs(order.filledQuantity) : 0;
}

// Bumped whenever the history's content changes; the table is drawn for one version, so an
// update that brings nothing new skips the sorts, the matching and the redraw.
let historyVersion = 0;
let drawnHistoryVersion = -1;

function clearSessionOrders() {
  sessionOrders.clear();
  sessionOrderNumbers.clear();
  historyVersion++;
}

// entries: [{key, order, time}] in ascending time order. Every opening fill of the session is
// collected first, then the closing fills are matched against the lots first in, first out.
function computeSessionPnl(ascending) {
  const lots = new Map();
  const counts = (order, effect) =>
    order.instrument && positionEffect(order) === effect && isNum(order.averagePrice) &&
    filledQuantity(order) !== 0 && isFinalStatus(order.status);
  for (const { order } of ascending) {
    if (!counts(order, 'OPENING')) continue;
    if (!lots.has(order.instrument)) lots.set(order.instrument, []);
    lots.get(order.instrument).push({ price: order.averagePrice, remaining: filledQuantity(order) });
  }
  const pnl = new Map();
  for (const { key, order } of ascending) {
    if (!counts(order, 'CLOSING')) continue;
    const queue = lots.get(order.instrument);
    if (!queue || queue.length === 0) continue;
    let toFill = filledQuantity(order);
    let total = 0;
    const coversShort = order.side === 'BUY';
    while (toFill > 0 && queue.length > 0) {
      const lot = queue[0];
      const matched = Math.min(toFill, lot.remaining);
      total += (coversShort ? lot.price - order.averagePrice : order.averagePrice - lot.price) * matched;
      lot.remaining -= matched;
      toFill -= matched;
      if (lot.remaining <= LOT_DUST) queue.shift();
    }
    pnl.set(key, total);
  }
  return pnl;
}

// Only the rows in view exist (25_virtual_table.js), kept by history key: an update rewrites only
// the cells whose text changed and moves only the rows whose place changed. orderRows maps the
// key of each order drawn now to its row.
let orderRows = new Map();
let ordersView = null;

function ordersTable() {
  if (!ordersView) {
    ordersView = new VirtualRows('orders-section', 'orders-body', makeOrderRow);
    orderRows = ordersView.rows;
  }
  return ordersView;
}

function makeOrderRow(key) {
  const tr = document.createElement('tr');
  const cells = [
    el('td'), el('td'), el('td'), el('td', 'num'), el('td', 'num'), el('td', 'num'),
    el('td', 'num'), el('td'), el('td'), el('td', 'act'),
  ];
  tr.append(...cells);
  return { key, tr, cells, texts: new Array(9).fill(null), sideClass: '', pnlColour: null,
    faded: false, timeText: null, button: null, chainId: '' };
}

function writeCell(row, index, text) {
  if (row.texts[index] !== text) {
    row.cells[index].textContent = text;
    row.texts[index] = text;
  }
}

function fillOrderRow(row, order, pnl) {
  const side = order.side ? String(order.side) : '?';
  writeCell(row, 0, order.instrument ? String(order.instrument) : '?');
  writeCell(row, 1, side);
  writeCell(row, 2, order.type ? String(order.type) : '?');
  writeCell(row, 3, fmt1(isNum(order.quantity) ? Math.abs(order.quantity) : 0));
  writeCell(row, 4, isNum(order.limitPrice) ? fmt2(order.limitPrice) : '--');
  writeCell(row, 5, isNum(order.averagePrice) ? fmt2(order.averagePrice) : '--');
  writeCell(row, 6, pnl === undefined ? '--' : (pnl >= 0 ? '+' : '') + fmt2(pnl));
  writeCell(row, 7, order.status ? String(order.status) : '?');
  const time = orderTimeText(order);
  if (row.timeText !== time) {
    row.timeText = time;
    writeCell(row, 8, timeOfDay(time) || '--');
  }

  const sideClass = side === 'BUY' ? 'buy' : 'sell';
  if (row.sideClass !== sideClass) {
    row.cells[1].className = sideClass;
    row.sideClass = sideClass;
  }
  const pnlColour = pnl === undefined ? '' : pnl >= 0 ? 'var(--positive)' : 'var(--negative)';
  if (row.pnlColour !== pnlColour) {
    row.cells[6].style.color = pnlColour;
    row.cells[6].style.fontWeight = pnlColour ? '600' : '';
    row.pnlColour = pnlColour;
  }
  const final = isFinalStatus(order.status);
  if (row.faded !== final) {
    row.tr.style.opacity = final ? '0.5' : '';
    row.faded = final;
  }
  const chain = order.orderChainId === undefined || order.orderChainId === null ? '' : String(order.orderChainId);
  row.chainId = chain;
  const wantsButton = chain !== '' && !final;
  if (wantsButton && !row.button) {
    row.button = el('button', 'btn-cancel', 'Cancel');
    row.button.type = 'button';
    row.button.addEventListener('click', () => handleCancelOrder(row.chainId));
    row.cells[9].append(row.button);
  } else if (!wantsButton && row.button) {
    row.button.remove();
    row.button = null;
  }
}

// How far one copy of an order has come beside another: below 0 when `a` is behind `b`. A final
// status is ahead of a working one; with the same finality, the larger filled quantity is ahead.
function compareProgress(a, b) {
  const finalA = isFinalStatus(a.status);
  if (finalA !== isFinalStatus(b.status)) return finalA ? 1 : -1;
  return filledQuantity(a) - filledQuantity(b);
}

// Whether a copy (`order`, from the state numbered `seq`, null for none) replaces the one kept
// (`kept`, numbered `keptSeq`). Copies reach the page out of their order: a refresh's list can
// predate a fill the stream already brought and still carry a higher number. So the order's own
// progress ranks them, and the state's number only between copies that have come as far.
function replacesKept(order, seq, kept, keptSeq) {
  if (kept === undefined) return true;
  const progress = compareProgress(order, kept);
  if (progress !== 0) return progress > 0;
  return seq === null || seq === undefined || keptSeq === undefined || keptSeq <= seq;
}

// The copy to keep when `order` replaces `kept`: a final status can come without the fills the
// working copy carried (a cancel report names no filled quantity or price), and the filled
// quantity never goes down, so the fill `order` does not carry is kept from the copy that did.
function withKeptFill(order, kept) {
  if (kept === undefined) return order;
  if (filledQuantity(order) < filledQuantity(kept)) {
    return { ...order, filledQuantity: kept.filledQuantity,
      averagePrice: isNum(kept.averagePrice) ? kept.averagePrice : order.averagePrice };
  }
  if (!isNum(order.averagePrice) && isNum(kept.averagePrice) && filledQuantity(order) === filledQuantity(kept)) {
    return { ...order, averagePrice: kept.averagePrice };
  }
  return order;
}

// Puts a list into the history without drawing it. Every list the page receives goes in as it
// arrives: each carries only the broker's last batch, so one left out would be lost even when
// drawing waits for a later update.
function mergeSessionOrders(orders, seq) {
  for (const copy of Array.isArray(orders) ? orders : []) {
    if (!copy || typeof copy !== 'object') continue;
    const key = orderKey(copy);
    if (key === '') continue;
    const kept = sessionOrders.get(key);
    if (!replacesKept(copy, seq, kept, sessionOrderNumbers.get(key))) continue;
    const order = withKeptFill(copy, kept);
    if (seq !== null && seq !== undefined) sessionOrderNumbers.set(key, seq);
    // A record equal to the one kept stays as it is: the fresh copy dies young, which is the
    // cheap case for the collector, and nothing needs drawing.
    if (sameData(kept, order)) continue;
    sessionOrders.set(key, order);
    historyVersion++;
  }
}

// The history taken out of the page with the state numbers of its records, cleared behind it.
function setAsideSessionOrders() {
  const aside = { orders: new Map(sessionOrders), numbers: new Map(sessionOrderNumbers) };
  clearSessionOrders();
  return aside;
}

// Two histories as one: `first`'s records in their places, then those only `later` has; where
// both hold an order, the copy that ranks higher.
function joinHistories(first, later) {
  const orders = new Map(first.orders);
  const numbers = new Map(first.numbers);
  for (const [key, order] of later.orders) {
    const seq = later.numbers.get(key);
    const kept = orders.get(key);
    if (!replacesKept(order, seq, kept, numbers.get(key))) continue;
    orders.set(key, withKeptFill(order, kept));
    if (seq === undefined) numbers.delete(key);
    else numbers.set(key, seq);
  }
  return { orders, numbers };
}

// Puts a history set aside back, joined with what came since, and redraws the table.
function restoreSessionOrders(aside) {
  const joined = joinHistories(aside, { orders: sessionOrders, numbers: sessionOrderNumbers });
  clearSessionOrders();
  for (const [key, order] of joined.orders) sessionOrders.set(key, order);
  for (const [key, seq] of joined.numbers) sessionOrderNumbers.set(key, seq);
  updateOrders([], null);
}

// The names (ids and codes) of the trader's accounts other than the current one; none while the
// current account is unknown.
function otherAccountNames() {
  const current = pageState.stateParts.current_account;
  const accounts = pageState.stateParts.accounts;
  const others = new Set();
  if (!current || typeof current !== 'object' || !Array.isArray(accounts)) return others;
  const names = (account) => [account.id, account.accountCode]
    .filter((name) => name !== undefined && name !== null && name !== '').map(String);
  for (const account of accounts) {
    if (account && typeof account === 'object') for (const name of names(account)) others.add(name);
  }
  for (const name of names(current)) others.delete(name);
  return others;
}

// The accounts whose orders the table was drawn without.
let drawnOtherAccounts = '';

function updateOrders(orders, seq) {
  mergeSessionOrders(orders, seq);
  // An order that names another of the trader's accounts than the current one is neither listed
  // nor matched: a batch of the old account can reach the page while a switch waits, and its
  // working orders would stay beside the new account's. An order naming no listed account is
  // listed, whatever form its broker names accounts in.
  const others = otherAccountNames();
  const othersKey = [...others].join(',');
  if (historyVersion === drawnHistoryVersion && othersKey === drawnOtherAccounts) return;
  drawnOtherAccounts = othersKey;
  const entries = [];
  for (const [key, order] of sessionOrders) {
    if (typeof order.account === 'string' && others.has(order.account)) continue;
    entries.push({ key, order, time: orderTimeText(order) });
  }
  // Both sorts are stable, so records with equal time texts keep the history's order.
  const descending = entries.slice().sort((a, b) => timeCollator.compare(b.time, a.time));
  const ascending = descending.slice().sort((a, b) => timeCollator.compare(a.time, b.time));
  const pnl = computeSessionPnl(ascending);

  setText(byId('ord-count'), String(entries.length));
  showElement(byId('orders-empty'), entries.length === 0);
  if (entries.length === 0) {
    clearOrdersTable();
  } else {
    ordersTable().show(descending.length, (i) => descending[i].key,
      (row, i) => fillOrderRow(row, descending[i].order, pnl.get(descending[i].key)));
  }
  drawnHistoryVersion = historyVersion;
}

function clearOrdersTable() {
  drawnHistoryVersion = -1;
  ordersTable().clear();
  setText(byId('ord-count'), '0');
  showElement(byId('orders-empty'), true);
}

function handleCancelOrder(orderChainId) {
  const report = startOrderAction();
  const order = sessionOrders.get(String(orderChainId));
  const named = order && order.instrument ? String(order.instrument) : String(orderChainId);
  return window.orvantix.invoke('cancel_order', { orderChainId: String(orderChainId) }).catch((error) => {
    report('Cancel error: ' + error, 'Cancel ' + named);
  });
}
