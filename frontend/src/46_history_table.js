// The order history's table: newest first, with each order's profit and loss and a Cancel
// button on each working order; orders of the trader's other accounts left out.
// Uses: byId, el, setText, isNum, fmt2, fmt1, timeOfDay, showElement, startOrderAction, pageState,
//   VirtualRows, orderTimeText, isFinalStatus, computeSessionPnl, sessionOrders, historyVersion,
//   mergeSessionOrders

const timeCollator = new Intl.Collator();

// Only the rows in view exist (25_virtual_table.js), kept by history key: an update rewrites only
// the cells whose text changed and moves only the rows whose place changed. orderRows maps the
// key of each order drawn now to its row.
let orderRows = new Map();
let ordersView = null;
// The version of the history (historyVersion) the table was last drawn for; -1 draws it anew.
let drawnHistoryVersion = -1;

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
  const noChain = order.orderChainId === undefined || order.orderChainId === null;
  const chain = noChain ? '' : String(order.orderChainId);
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
  const args = { orderChainId: String(orderChainId) };
  return window.orvantix.invoke('cancel_order', args).catch((error) => {
    report('Cancel error: ' + error, 'Cancel ' + named);
  });
}
