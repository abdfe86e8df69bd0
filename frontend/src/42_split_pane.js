// The draggable split between the positions and the orders tables.
// Uses: byId

const SPLIT_MIN = 0.15;

// The split lives only in the page: every load starts with equal halves.
function initSplitPane() {
  const handle = byId('resize-handle');
  const mainArea = byId('main-area');
  const positions = byId('positions-section');
  const orders = byId('orders-section');
  let drag = null;

  handle.addEventListener('mousedown', (event) => {
    event.preventDefault();
    const available = mainArea.clientHeight - handle.offsetHeight;
    if (available <= 0) return;
    drag = {
      startY: event.clientY,
      available,
      positions: positions.offsetHeight / available,
      orders: orders.offsetHeight / available,
    };
    handle.classList.add('dragging');
    document.body.style.cursor = 'ns-resize';
    document.body.style.userSelect = 'none';
  });

  document.addEventListener('mousemove', (event) => {
    if (!drag) return;
    const d = (event.clientY - drag.startY) / drag.available;
    let p = drag.positions + d;
    let o = drag.orders - d;
    if (p < SPLIT_MIN) { p = SPLIT_MIN; o = 1 - SPLIT_MIN; }
    if (o < SPLIT_MIN) { o = SPLIT_MIN; p = 1 - SPLIT_MIN; }
    positions.style.flex = `${p} 1 0`;
    orders.style.flex = `${o} 1 0`;
  });

  document.addEventListener('mouseup', () => {
    if (!drag) return;
    drag = null;
    handle.classList.remove('dragging');
    document.body.style.cursor = '';
    document.body.style.userSelect = '';
  });
}
