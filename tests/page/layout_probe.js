// Layout probe run inside the page (Chromium and WebKit): what a trader must be able to read at
// the window's size, checked on the element boxes in every theme. Defines
// window.__orvantixLayoutProbe() -> {failures: [text...], checks: count}; it drives the page
// through its own event door and leaves it showing a session with the locate pane open.
window.__orvantixLayoutProbe = () => {
  const failures = [];
  let checks = 0;
  let where = '';
  const check = (ok, what) => {
    checks += 1;
    if (!ok) failures.push(`${where}: ${what}`);
  };
  const box = (node) => node.getBoundingClientRect();
  const rectText = (r) => `[${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}]`;
  const shown = (node) => {
    const r = box(node);
    return r.width > 0 && r.height > 0;
  };
  // Whole: the text is not cut by its own box (one pixel of rounding allowed).
  const whole = (node, what) => check(node.scrollWidth <= node.clientWidth + 1,
    `${what} "${node.textContent}" is cut (${node.scrollWidth} > ${node.clientWidth})`);
  const apart = (a, b, what) => {
    const ra = box(a);
    const rb = box(b);
    const overlap = ra.left < rb.right - 0.5 && rb.left < ra.right - 0.5 && ra.top < rb.bottom - 0.5 && rb.top < ra.bottom - 0.5;
    check(!overlap, `${what} overlap: ${rectText(ra)} and ${rectText(rb)}`);
  };
  const allApart = (nodes, what) => {
    const visible = nodes.filter(shown);
    for (let i = 0; i < visible.length; i++) {
      for (let j = i + 1; j < visible.length; j++) apart(visible[i], visible[j], `${what} ${visible[i].id || i} / ${visible[j].id || j}`);
    }
  };
  const within = (inner, outer, what) => {
    const a = box(inner);
    const b = box(outer);
    check(a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5,
      `${what} ${rectText(a)} not inside ${rectText(b)}`);
  };
  // The middle of the node is the node itself, not something drawn over it.
  const onTop = (node, what) => {
    const r = box(node);
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    check(hit === node || node.contains(hit), `${what} is covered by ${hit ? hit.id || hit.tagName : 'nothing'}`);
  };
  // A cut status line has taken all the room there is: the spacer beside it is gone.
  const usesTheRoom = (node) => {
    if (node.scrollWidth <= node.clientWidth + 1) return;
    const spacer = byId('toolbar').querySelector('.spacer');
    check(box(spacer).width < 1, `the status line is cut at ${Math.round(box(node).width)} px with ${Math.round(box(spacer).width)} px free beside it`);
  };
  const deliver = (event, payload) => window.__orvantixDeliver({ kind: 'event', event, payload });
  const viewport = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  const inViewport = (node, what) => {
    const r = box(node);
    check(r.left >= viewport.left && r.top >= viewport.top && r.right <= viewport.right + 0.5 && r.bottom <= viewport.bottom + 0.5,
      `${what} ${rectText(r)} outside the ${viewport.right}x${viewport.bottom} window`);
  };

  // Local times with two-digit hours: the widest time of day the locale writes.
  const localTime = (h, m, s) => new Date(2026, 2, 2, h, m, s).toISOString();
  const account = { id: 'ACC-1', accountCode: 'D1', paperMoney: true, cashType: null, tradeAssetTypes: ['STOCK'], currency: 'USD' };
  const order = (chain, fields) => ({
    account: 'ACC-1', orderId: chain, version: 1, legCount: 1, type: 'LIMIT', instrument: 'AAPL', status: 'WORKING',
    side: 'BUY', tif: 'DAY', legs: [{ positionEffect: 'OPENING' }], issueTime: null, orderChainId: chain,
    quantity: 10000, limitPrice: 1234.56, averagePrice: null, filledQuantity: 0, timeInForce: 'DAY', ...fields,
  });
  const state = {
    current_account: account, accounts: [account],
    metrics: { equity: 1234567.89, stockBuyingPower: 4938271.56, openPl: -12345.67, dayClosedPl: 1500, initialMargin: 250000 },
    positions: [
      { symbol: 'AAPL', quantity: 10000, cost: 1895000, costBasis: 189.5, positionKey: { positionCode: 'P1' } },
      { symbol: 'TSLA', quantity: -250, cost: -60125, costBasis: 240.5, positionKey: { positionCode: 'P2' } },
    ],
    orders: [
      order('L1', { transactionTime: localTime(11, 22, 33) }),
      order('L2', { instrument: 'TSLA', side: 'SELL', type: 'MARKET', status: 'CANCELLED', limitPrice: null, transactionTime: localTime(10, 58, 59) }),
      order('L3', { status: 'FILLED', averagePrice: 1234.56, filledQuantity: 10000, transactionTime: localTime(12, 40, 7) }),
    ],
    instruments: [], prices: { AAPL: { symbol: 'AAPL', bid: 189.5, ask: 189.55, last: 189.52, timestamp: 0 } },
    connected: true, status: 'Connected', short_locate_requests: [],
  };
  const locate = (id, fields) => ({
    id, symbol: 'GOOGL', requestedQuantity: 100000, status: 'ACCEPTED', createdAt: localTime(11, 22, 33),
    quote: { availableQuantity: 100000, ratePerShare: 0.02, totalCost: 2000, expiresAt: null }, ...fields,
  });
  const later = new Date(Date.now() + 120000).toISOString();

  const startTheme = document.documentElement.getAttribute('data-theme');
  const orderBarControls = ['ob-symbol', 'ob-buy', 'ob-sell', 'ob-type', 'ob-qty', 'ob-price', 'ob-tif', 'ob-send', 'content-area'];
  const placesOf = (ids) => ids.map((id) => rectText(box(byId(id))));

  for (const theme of THEMES) {
    applyTheme(theme.name);
    where = `${window.innerWidth}x${window.innerHeight} ${theme.name}`;

    // The status line when a connect fails: the room the toolbar has, the whole text on hover.
    deliver('connection-status', { connected: false, account: null, status: 'Disconnected' });
    const status = byId('status-text');
    const failure = 'Error: Connection failed: config error: Failed to load the credentials';
    setStatusText(failure);
    whole(status, 'the status line');
    check(status.title === failure, `the status line's title is "${status.title}"`);
    const endless = failure + ': the Secret Service answered org.freedesktop.DBus.Error.ServiceUnknown after 25 s';
    setStatusText(endless);
    check(status.title === endless, 'a cut status line keeps the whole text in its title');
    usesTheRoom(status);
    allApart([...byId('toolbar').children], 'toolbar');

    // A session: figures, tables, order bar.
    clearSessionOrders();
    deliver('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
    deliver('state-update', { state });
    setStatusText(endless);
    usesTheRoom(status);
    allApart([...byId('toolbar').children], 'toolbar, connected');
    setStatusText('dxTrade');

    for (const row of byId('orders-body').rows) {
      for (const [at, what] of [[1, 'side'], [7, 'status'], [8, 'time']]) whole(row.cells[at], `an order ${what}`);
    }

    // Footer: one line each, side by side.
    const footer = byId('footer');
    const footerHeight = box(footer).height;
    setText(byId('last-update'), 'Updated: ' + timeOfDayFormat.format(new Date(2026, 2, 2, 11, 24, 12)));
    whole(byId('last-update'), 'the last-update text');
    check(Math.abs(box(footer).height - footerHeight) < 0.5, `the footer grew from ${footerHeight} to ${box(footer).height}`);
    const lineHeight = Number.parseFloat(getComputedStyle(byId('last-update')).fontSize) * 1.6;
    check(box(byId('last-update')).height <= lineHeight, `the last-update text wraps (${box(byId('last-update')).height} px high)`);
    allApart([...footer.children], 'footer');

    // Order bar: nothing moves when a text in it appears, changes or goes.
    setOrderStatus('');
    byId('ob-symbol').value = 'AAPL';
    updateSymbolDisplay('AAPL', '', '');
    byId('ob-quote').replaceChildren();
    const still = placesOf(orderBarControls);
    const steps = [
      ['a status', () => setOrderStatus('Sending...')],
      ['a long status', () => setOrderStatus('Error: Blocked: ACC-2 is a live account (enable Allow Live Accounts in config)')],
      ['an instrument name', () => updateSymbolDisplay('AAPL', 'Apple Inc. Common Stock, Nasdaq Global Select Market', 'HTB')],
      ['a quote', () => updateQuoteDisplay('AAPL')],
      ['a bid alone', () => { currentPrices.set('AAPL', { symbol: 'AAPL', bid: 1.5 }); updateQuoteDisplay('AAPL'); }],
      ['no status, name or quote', () => {
        setOrderStatus('');
        updateSymbolDisplay('AAPL', '', '');
        byId('ob-quote').replaceChildren();
      }],
    ];
    for (const [what, step] of steps) {
      step();
      const now = placesOf(orderBarControls);
      orderBarControls.forEach((id, i) => check(now[i] === still[i], `${id} moved with ${what}: ${still[i]} -> ${now[i]}`));
    }
    currentPrices.set('AAPL', state.prices.AAPL);
    updateQuoteDisplay('AAPL');
    updateSymbolDisplay('AAPL', 'Apple Inc. Common Stock, Nasdaq Global Select Market', 'ETB');
    setOrderStatus('Order sent');
    allApart([...byId('ob-row-controls').children], 'order bar');
    allApart([byId('ob-symbol'), byId('ob-borrow'), byId('ob-symbol-name')], 'symbol row');
    within(byId('ob-symbol-name'), byId('order-bar'), 'the instrument name');

    // A locate offer: its Accept and Decline in view at once, the history's values whole.
    deliver('short-locate-destinations', ['ABC_SHORT_LOCATE']);
    deliver('short-locate-update', locate('H1', {}));
    deliver('short-locate-update', locate('H2', { symbol: 'AMC', status: 'DECLINED', requestedQuantity: 5000, quote: { ratePerShare: 0.0125 } }));
    deliver('short-locate-update', locate('Q1', { symbol: 'ABC', status: 'QUOTED', requestedQuantity: 1000,
      quote: { availableQuantity: 12345, ratePerShare: 0.015, totalCost: 185.1, expiresAt: later } }));
    const pane = byId('locate-pane');
    check(shown(pane), 'the update opened no pane');
    for (const id of ['lq-accept', 'lq-decline', 'lq-countdown']) {
      within(byId(id), pane, id);
      inViewport(byId(id), id);
      onTop(byId(id), id);
    }
    for (const row of byId('locate-body').rows) {
      for (const cell of row.cells) whole(cell, 'a locate history cell');
    }
    for (const row of byId('orders-body').rows) {
      for (const [at, what] of [[1, 'side'], [7, 'status'], [8, 'time']]) whole(row.cells[at], `an order ${what} beside the pane`);
    }
    allApart([byId('main-area'), pane], 'tables and pane');

    // The eye of the password field is drawn by the page, not by a font.
    const modal = byId('config-modal');
    const wasShown = modal.style.display;
    modal.style.display = '';
    const eye = byId('cfg-pass-toggle');
    const icon = eye.querySelector('svg');
    check(icon !== null && box(icon).width >= 10 && box(icon).height >= 8, 'the eye button draws no symbol');
    check(eye.textContent.trim() === '', `the eye button holds text "${eye.textContent}" that a font must draw`);
    within(icon || eye, eye, 'the eye');
    modal.style.display = wasShown;
  }
  applyTheme(startTheme);
  return { failures, checks };
};
