// Order entry: the order bar (symbol look-up, borrow badge, quote line, side and type, SEND, the
// order status) and the price and size rules.
// Uses: byId, el, setText, isNum, fmt2, shortNum, parseDecimal, startOrderAction, commandErrorText,
//   pageState

const SYMBOL_LOOKUP_DELAY_MS = 350;

let symbolLookupTimer = null;
// Every change of the symbol field and every look-up takes a new ticket; an answer whose ticket
// is no longer the latest belongs to a text the trader has since replaced and is dropped, so a
// slow answer can never name or subscribe the wrong symbol.
let symbolLookupTicket = 0;

// The order bar's symbol in capitals, without the blanks around it; '' without the field.
function orderBarSymbol() {
  const field = byId('ob-symbol');
  return field ? field.value.trim().toUpperCase() : '';
}

// A field's text as a number; NaN when it is empty or not written as the page writes numbers.
function fieldNumber(id) {
  return parseDecimal(byId(id).value);
}

// The base price of a side from a cached quote: the picked field, or the last price when that
// field is absent or 0. Undefined when there is neither.
function quoteBase(quote, field) {
  if (!quote) return undefined;
  const picked = quote[field];
  if (isNum(picked) && picked !== 0) return picked;
  return isNum(quote.last) ? quote.last : undefined;
}

// Hotkey limit price: BUY bids at the bid plus the offset, SELL offers at the ask minus it,
// rounded to whole cents (halves up). Null without a usable quote.
function getLimitPrice(symbol, side, offset) {
  const quote = pageState.currentPrices.get(symbol);
  if (!quote) return null;
  const base = quoteBase(quote, side === 'BUY' ? 'bid' : 'ask');
  if (base === undefined) return null;
  const distance = isNum(offset) ? offset : 0;
  const price = side === 'BUY' ? base + distance : base - distance;
  return Math.round(price * 100) / 100;
}

function fillQtyFromBP(fraction) {
  const report = startOrderAction();
  const symbol = orderBarSymbol();
  if (!symbol) {
    report('Enter symbol first');
    return;
  }
  const power = pageState.currentMetrics ? pageState.currentMetrics.stockBuyingPower : undefined;
  if (!isNum(power) || power <= 0) {
    report('No buying power data');
    return;
  }
  const price = quoteBase(pageState.currentPrices.get(symbol), 'ask');
  if (!isNum(price) || price <= 0) {
    report('No price data');
    return;
  }
  const quantity = Math.floor((power * fraction) / price);
  if (quantity <= 0) {
    report('Qty too small');
    return;
  }
  byId('ob-qty').value = String(quantity);
  report(`${Math.round(fraction * 100)}% BP = ${quantity} shares @ $${fmt2(price)}`);
}

// "b" and "s" prepare a price that crosses the spread: the ask to buy, the bid to sell.
function autoFillPrice(side) {
  const symbol = orderBarSymbol();
  if (!symbol) return;
  const price = quoteBase(pageState.currentPrices.get(symbol), side === 'BUY' ? 'ask' : 'bid');
  if (price !== undefined) byId('ob-price').value = fmt2(price);
}

// The quote line drawn now, as bid|ask|last texts: a state-update that leaves the symbol's quote
// as it was leaves the line alone.
let drawnQuote = '';

// Which text of the line each of its figures shows, by the figure's class.
const QUOTE_PART_INDEX = new Map([['bid', 0], ['ask', 1], ['last', 2]]);

function updateQuoteDisplay(symbol) {
  const line = byId('ob-quote');
  const quote = pageState.currentPrices.get(symbol);
  const has = (value) => isNum(value);
  if (!quote || (!has(quote.bid) && !has(quote.ask) && !has(quote.last))) {
    line.replaceChildren();
    drawnQuote = '';
    return;
  }
  const texts = [has(quote.bid) ? fmt2(quote.bid) : '', has(quote.ask) ? fmt2(quote.ask) : '',
    has(quote.last) ? 'Last: ' + fmt2(quote.last) : ''];
  const signature = texts.join('|');
  if (signature === drawnQuote && line.firstChild) return;
  const drawnParts = drawnQuote.split('|').map((text) => text !== '');
  const sameParts = line.firstChild && texts.every((text, i) => (text !== '') === drawnParts[i]);
  drawnQuote = signature;
  // A new price for the same parts changes only their texts: a quote flood then costs the page
  // a text change per frame, with no element made, styled and laid out anew.
  if (sameParts) {
    for (const part of line.children) {
      const index = QUOTE_PART_INDEX.get(part.className);
      if (index !== undefined) setText(part, texts[index]);
    }
    return;
  }
  const parts = [];
  if (texts[0]) parts.push(el('span', 'bid', texts[0]));
  if (texts[0] && texts[1]) {
    const slash = el('span', null, ' / ');
    slash.style.opacity = '0.4';
    parts.push(slash);
  }
  if (texts[1]) parts.push(el('span', 'ask', texts[1]));
  if (texts[2]) parts.push(el('span', 'last', texts[2]));
  line.replaceChildren(...parts);
}

function setBorrowBadge(text, className) {
  const badge = byId('ob-borrow');
  setText(badge, text);
  badge.className = className;
}

function updateSymbolDisplay(symbol, description, borrowStatus) {
  setText(byId('ob-symbol-name'), description ? description : symbol);
  if (borrowStatus) setBorrowBadge(borrowStatus, borrowStatus === 'ETB' ? 'etb' : 'htb');
  else setBorrowBadge('', '');
  updateQuoteDisplay(symbol);
}

async function lookupSymbol(query) {
  const ticket = ++symbolLookupTicket;
  let info;
  try {
    info = await window.orvantix.invoke('search_symbol', { query });
  } catch (error) {
    if (ticket === symbolLookupTicket) setText(byId('ob-symbol-name'), '');
    return;
  }
  if (ticket !== symbolLookupTicket) return;
  if (!info || typeof info !== 'object') {
    // Nothing found: no name, badge or quote of the symbol looked up before stays under this
    // one. The quote line shows this symbol's own quote, which it has only if prices came for it.
    setText(byId('ob-symbol-name'), '');
    setBorrowBadge('', '');
    updateQuoteDisplay(String(query).trim().toUpperCase());
    return;
  }
  const symbol = info.symbol ? String(info.symbol) : String(query).toUpperCase();
  updateSymbolDisplay(symbol, info.description, info.borrow_status);
  if (pageState.connected) {
    window.orvantix.invoke('subscribe_quotes', { symbols: [symbol] }).catch(() => {});
  }
}

function handleSymbolInput() {
  clearTimeout(symbolLookupTimer);
  symbolLookupTimer = null;
  symbolLookupTicket++;
  const query = byId('ob-symbol').value.trim();
  if (!query) {
    setText(byId('ob-symbol-name'), '');
    return;
  }
  symbolLookupTimer = setTimeout(() => {
    symbolLookupTimer = null;
    lookupSymbol(query);
  }, SYMBOL_LOOKUP_DELAY_MS);
}

function handleSymbolKeydown(event) {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  lookupSymbol(byId('ob-symbol').value.trim());
}

// The badge from the state's instruments: only the two named easy-to-borrow fields count.
function updateBorrowFromInstruments(instruments) {
  const symbol = orderBarSymbol();
  if (!symbol || !Array.isArray(instruments)) return;
  const instrument = instruments.find((item) => item && item.symbol === symbol);
  if (!instrument || !instrument.additionalFields) return;
  if (typeof instrument.additionalFields !== 'object') return;
  const fields = instrument.additionalFields;
  const easy = fields.VELOCITY_EASY_TO_BORROW === 'true' || fields.VISION_EASY_TO_BORROW === 'true';
  setBorrowBadge(easy ? 'ETB' : 'HTB', easy ? 'etb' : 'htb');
}

function setOrderSide(side) {
  const buy = side === 'BUY';
  byId('ob-buy').classList.toggle('active', buy);
  byId('ob-sell').classList.toggle('active', !buy);
}

function getOrderSide() {
  return byId('ob-buy').classList.contains('active') ? 'BUY' : 'SELL';
}

// The quantity and price fields are text fields, so they show a value as the page writes it and
// not in the locale's form (a number field shows 188.49 as "188,49" under a German locale). The
// arrow keys still step them as a number field did: the price by a cent, the quantity by a
// share, onto the next whole step and never below 0.
const FIELD_STEPS = new Map([
  ['ob-price', { step: 0.01, text: fmt2 }],
  ['ob-qty', { step: 1, text: shortNum }],
]);

function stepField(event) {
  const up = event.key === 'ArrowUp';
  if (!up && event.key !== 'ArrowDown') return;
  const field = event.currentTarget;
  const { step, text } = FIELD_STEPS.get(field.id);
  event.preventDefault();
  const value = parseDecimal(field.value);
  // In whole steps, with a little slack for a value such as 188.49, which is 18848.999... cents.
  const steps = Number.isFinite(value) ? value / step : 0;
  const next = up ? Math.floor(steps + 1e-7) + 1 : Math.ceil(steps - 1e-7) - 1;
  field.value = text(Math.max(0, next) * step);
}

function handleOrderTypeChange() {
  const limit = byId('ob-type').value === 'LIMIT';
  const price = byId('ob-price');
  price.disabled = !limit;
  price.style.opacity = limit ? '1' : '0.4';
}

async function handlePlaceOrder() {
  const report = startOrderAction();
  const symbol = orderBarSymbol();
  const side = getOrderSide();
  const orderType = byId('ob-type').value;
  const quantity = fieldNumber('ob-qty');
  const price = orderType === 'LIMIT' ? fieldNumber('ob-price') : null;
  const tif = byId('ob-tif').value;
  if (!symbol) {
    report('Enter symbol');
    return;
  }
  if (!(quantity > 0)) {
    report('Enter quantity');
    return;
  }
  if (orderType === 'LIMIT' && !(price > 0)) {
    report('Enter price');
    return;
  }
  const send = byId('ob-send');
  report('Sending...');
  send.disabled = true;
  try {
    await window.orvantix.invoke('place_order', { symbol, side, orderType, quantity, price, tif });
    report('Order sent');
  } catch (error) {
    report('Error: ' + commandErrorText(error), `${side} ${symbol}`);
  } finally {
    send.disabled = false;
  }
}

function initOrderEntry() {
  const symbolField = byId('ob-symbol');
  symbolField.addEventListener('input', handleSymbolInput);
  symbolField.addEventListener('keydown', handleSymbolKeydown);
  byId('ob-buy').addEventListener('click', () => setOrderSide('BUY'));
  byId('ob-sell').addEventListener('click', () => setOrderSide('SELL'));
  byId('ob-type').addEventListener('change', handleOrderTypeChange);
  byId('ob-send').addEventListener('click', handlePlaceOrder);
  for (const id of FIELD_STEPS.keys()) byId(id).addEventListener('keydown', stepField);
  // The price field is drawn for the type the selector starts with (LIMIT: usable, full opacity).
  handleOrderTypeChange();
}
