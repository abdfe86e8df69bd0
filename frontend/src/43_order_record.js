// What the history reads from one order record: its key, whether its status is final, its
// time, its position effect and its filled quantity.
// Uses: isNum

// The statuses an order never leaves, the same on the native side (core::is_final_status).
const FINAL_STATUSES = new Set([
  'FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED',
]);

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
