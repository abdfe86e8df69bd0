// The positions table: its rows in view, and each row's Close, drawn and handled here, which
// closes the whole position.
// Uses: byId, el, setText, isNum, fmt2, fmt1, showElement, startOrderAction, commandErrorText,
//   pageState, sameData, VirtualRows, getLimitPrice

// The row Close's price lies this far through the spread.
const ROW_CLOSE_OFFSET = 0.05;

// Only the rows in view exist (25_virtual_table.js); a row shows whichever position its place
// in the band holds, and a price tick that leaves the list as it was does no DOM work at all.
let positionsView = null;
let drawnPositions = null;

function positionsTable() {
  if (!positionsView) {
    positionsView = new VirtualRows('positions-section', 'positions-body', makePositionRow);
  }
  return positionsView;
}

function makePositionRow() {
  const tr = document.createElement('tr');
  const cells = [el('td'), el('td', 'num'), el('td', 'num'), el('td', 'num'), el('td', 'act')];
  tr.append(...cells);
  const row = { tr, cells, texts: ['', '', '', ''], colour: '', button: null, position: null };
  return row;
}

// Positions whose row Close waits for its answer, by what names them: a second press before the
// answer would send a second full close. Kept apart from the rows, which are reused for other
// positions while a close is on its way.
const rowClosesInFlight = new Set();
// Each row's Close button -> its row, to find the rows that show a position when its answer comes.
const closeButtonRows = new WeakMap();

function positionTarget(position) {
  if (position.symbol) return String(position.symbol);
  const code = position.positionKey && position.positionKey.positionCode;
  return code === undefined || code === null ? '' : String(code);
}

function positionClose(row) {
  const position = row.position;
  const target = positionTarget(position);
  if (rowClosesInFlight.has(target)) return;
  rowClosesInFlight.add(target);
  if (row.button) row.button.disabled = true;
  const code = position.positionKey && position.positionKey.positionCode;
  const done = () => {
    rowClosesInFlight.delete(target);
    for (const button of byId('positions-body').querySelectorAll('.btn-close')) {
      const shown = closeButtonRows.get(button);
      if (shown && shown.position && positionTarget(shown.position) === target) {
        button.disabled = false;
      }
    }
  };
  Promise.resolve(handleClosePosition(code === undefined ? null : code, position.symbol))
    .then(done, done);
}

function fillPositionRow(row, position) {
  row.position = position;
  const quantity = isNum(position.quantity) ? position.quantity : 0;
  const symbol =
    position.symbol || (position.positionKey && position.positionKey.positionCode) || '?';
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
    closeButtonRows.set(row.button, row);
    row.cells[4].append(row.button);
  } else if (!wantsButton && row.button) {
    row.button.remove();
    row.button = null;
  }
  if (row.button) {
    const waiting = rowClosesInFlight.has(positionTarget(position));
    if (row.button.disabled !== waiting) row.button.disabled = waiting;
  }
}

function updatePositions(positions) {
  const list = Array.isArray(positions) ? positions : [];
  if (drawnPositions !== null && sameData(list, drawnPositions)) return;
  setText(byId('pos-count'), String(list.length));
  showElement(byId('positions-empty'), list.length === 0);
  if (list.length === 0) {
    clearPositionsTable();
    return;
  }
  drawnPositions = list;
  const record = (i) => (list[i] && typeof list[i] === 'object' ? list[i] : {});
  positionsTable().show(list.length, (i) => i, (row, i) => fillPositionRow(row, record(i)));
}

function clearPositionsTable() {
  drawnPositions = null;
  positionsTable().clear();
  setText(byId('pos-count'), '0');
  showElement(byId('positions-empty'), true);
}

// The side that closes the cached position: SELL for a long one, BUY otherwise.
function getPositionSide(symbol) {
  const quantity = pageState.cachedPositions.get(symbol);
  return isNum(quantity) && quantity > 0 ? 'SELL' : 'BUY';
}

// The positions row's Close: the whole position at a price just through the spread
// (ask - 0.05 to sell a long, bid + 0.05 to cover a short), or at market without a quote.
// A position without a symbol is named by its position code, which the command looks up too.
async function handleClosePosition(positionCode, rowSymbol) {
  const named = (value) => (value === undefined || value === null ? '' : String(value));
  const report = startOrderAction();
  const symbol = named(rowSymbol) || named(positionCode);
  const side = getPositionSide(symbol.toUpperCase());
  const price = getLimitPrice(symbol, side, ROW_CLOSE_OFFSET);
  try {
    await window.orvantix.invoke('close_symbol_position', { symbol, fraction: 1, price });
    report('Closed ' + symbol);
  } catch (error) {
    report('Close error: ' + commandErrorText(error), 'Close ' + symbol);
  }
}
