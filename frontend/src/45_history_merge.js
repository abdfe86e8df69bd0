// The session's order history: copies merged by chain id, and the history set aside and put
// back around an account switch.
// Uses: isNum, sameData, orderKey, isFinalStatus, filledQuantity, updateOrders

const sessionOrders = new Map();
// The number of the state each kept record came from.
const sessionOrderNumbers = new Map();

// Bumped whenever the history's content changes; the table is drawn for one version, so an
// update that brings nothing new skips the sorts, the matching and the redraw.
let historyVersion = 0;

function clearSessionOrders() {
  sessionOrders.clear();
  sessionOrderNumbers.clear();
  historyVersion++;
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
  if (!isNum(order.averagePrice) && isNum(kept.averagePrice) &&
    filledQuantity(order) === filledQuantity(kept)) {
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
