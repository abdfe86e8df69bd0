// The profit and loss of each closing order of the session, matched against the session's
// opening fills first in, first out (FIFO).
// Uses: isNum, isFinalStatus, positionEffect, filledQuantity

// What a lot may keep of its quantity and still count as used up: fractional fills leave
// rounding behind.
const LOT_DUST = 0.0001;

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
    const lot = { price: order.averagePrice, remaining: filledQuantity(order) };
    lots.get(order.instrument).push(lot);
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
      const gain = coversShort ? lot.price - order.averagePrice : order.averagePrice - lot.price;
      total += gain * matched;
      lot.remaining -= matched;
      toFill -= matched;
      if (lot.remaining <= LOT_DUST) queue.shift();
    }
    pnl.set(key, total);
  }
  return pnl;
}
