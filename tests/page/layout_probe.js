// Layout probe run inside the page (Chromium and WebKit): what a trader must be able to read at
// the window's size, checked on the element boxes in every theme. Defines
// window.__orvantixLayoutProbe() -> {failures: [text...], checks: count}; it drives the page
// through its own event door and leaves it showing a session with the locate pane open and the
// longest messages of the toolbar and the order bar (window.__orvantixLongestTexts) in view.

// The longest texts each message area carries: Interactive Brokers' live-account block as an
// account switch reports it, a TWS link notice beside the status it joins, a close's error with
// a reason of 120 characters (as the newest action's status, and as an older action's failure
// kept), and a failed save of the settings.
window.__orvantixLongestTexts = (() => {
  const closeReason = 'A close of AAPL is already on its way: the broker has not answered the first one yet, and a second one would sell twice.';
  return {
    LIVE_BLOCK: 'Switch failed: Blocked: 2002 is a live account (enable Allow Live Accounts in config)',
    LINK_NOTICE: 'Connectivity between IB and Trader Workstation has been restored - data maintained.',
    CLOSE_ERROR: 'Close error: ' + closeReason,
    KEPT_CLOSE_ERROR: 'Close AAPL: Close error: ' + closeReason,
    SAVE_ERROR: 'Save failed: Failed to save credentials: config error: Failed to store the password: ' +
      'no Secret Service (such as GNOME Keyring) is running on the session bus',
  };
})();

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
  // The box of a node's text, where it has text.
  const textBox = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    const r = range.getBoundingClientRect();
    return r.width > 0 ? r : null;
  };
  const cut = (node) => node.scrollWidth > node.clientWidth + 1 || node.scrollHeight > node.clientHeight + 1;
  // A message reads whole: on as many lines as it takes, none of it hidden by its box (no
  // ellipsis, no line clamped away, nothing scrolled out), its text inside its box and, unless it
  // stands in a region that scrolls (`scrolls`), in the window.
  const readsAll = (node, what, scrolls = false) => {
    check(!cut(node), `${what} "${node.textContent}" is cut (${node.scrollWidth}x${node.scrollHeight} in ${node.clientWidth}x${node.clientHeight})`);
    const text = textBox(node);
    check(text !== null, `${what} shows no text`);
    if (!text) return;
    // Inside the box less its insets: a text a pixel wider than that already ends in an ellipsis.
    const r = box(node);
    const style = getComputedStyle(node);
    const inset = (side) => Number.parseFloat(style[`padding${side}`]) + Number.parseFloat(style[`border${side}Width`]);
    const b = { left: r.left + inset('Left'), right: r.right - inset('Right'), top: r.top + inset('Top'), bottom: r.bottom - inset('Bottom') };
    b.width = b.right - b.left;
    b.height = b.bottom - b.top;
    check(text.left >= b.left - 0.5 && text.right <= b.right + 0.5 && text.top >= b.top - 0.5 && text.bottom <= b.bottom + 0.5,
      `${what}: its text ${rectText(text)} runs out of its box ${rectText(b)}`);
    check(scrolls || text.left >= 0 && text.top >= 0 && text.right <= window.innerWidth + 0.5 && text.bottom <= window.innerHeight + 0.5,
      `${what}: its text ${rectText(text)} runs out of the window`);
  };
  // A cut status line has taken all the room there is: the spacer beside it is gone.
  const usesTheRoom = (node) => {
    if (!cut(node)) return;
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

  // The rows drawn, not the spacers that stand in for the rows out of view.
  const bodyOf = (table) => table.querySelector('tbody:not(.row-spacer)');
  // Every header and cell of a table reads whole, each text apart from the next one in its row
  // (a few pixels of gap), a row's button inside its cell, and the table no wider than its
  // section: nothing is cut, run together or pushed out of view sideways.
  const readsWhole = (tableId, what) => {
    const table = byId(tableId);
    const section = table.closest('.table-section');
    check(section.scrollWidth <= section.clientWidth + 1,
      `the ${what} table is wider than its section (${section.scrollWidth} > ${section.clientWidth})`);
    for (const row of [...table.tHead.rows, ...bodyOf(table).rows]) {
      const cells = [...row.cells];
      const head = row.parentElement === table.tHead;
      cells.forEach((cell, i) => {
        const button = cell.querySelector('button');
        if (button) {
          within(button, cell, `the ${what} row's ${button.textContent} button`);
          whole(button, `the ${what} row's button`);
        } else {
          whole(cell, `${what} ${head ? 'header' : `column ${table.tHead.rows[0].cells[i].textContent}`}`);
        }
      });
      const texts = cells.filter((cell) => !cell.querySelector('button')).map((cell) => [cell, textBox(cell)]).filter(([, r]) => r);
      for (let i = 1; i < texts.length; i++) {
        const [a, ra] = texts[i - 1];
        const [b, rb] = texts[i];
        check(rb.left - ra.right >= 3, `${what} ${head ? 'headers' : 'texts'} "${a.textContent}" and "${b.textContent}" run together (${Math.round(rb.left - ra.right)} px apart)`);
      }
    }
  };
  // At least two body rows of the table in full view below its sticky head.
  const rowsInView = (tableId, what) => {
    const table = byId(tableId);
    const section = table.closest('.table-section');
    const top = box(table.tHead).bottom;
    const bottom = box(section).top + section.clientTop + section.clientHeight;
    const inView = [...bodyOf(table).rows].filter((row) => box(row).top >= top - 1 && box(row).bottom <= bottom + 1);
    check(inView.length >= 2, `${what}: ${inView.length} rows in view (${Math.round(bottom - top)} px below the head)`);
  };
  // The split dragged as far as it goes, up and then down, keeps both tables readable.
  const dragSplit = (toY) => {
    const handle = byId('resize-handle');
    const from = box(handle).top + 2;
    handle.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true, clientY: from }));
    document.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientY: toY }));
    document.dispatchEvent(new MouseEvent('mouseup', { bubbles: true, clientY: toY }));
  };
  const tablesReadable = (what) => {
    readsWhole('positions-table', `positions${what}`);
    readsWhole('orders-table', `orders${what}`);
    rowsInView('positions-table', `positions${what}`);
    rowsInView('orders-table', `orders${what}`);
    for (const [toY, end] of [[0, 'top'], [window.innerHeight, 'bottom']]) {
      dragSplit(toY);
      rowsInView('positions-table', `positions${what}, the split dragged to the ${end}`);
      rowsInView('orders-table', `orders${what}, the split dragged to the ${end}`);
    }
    byId('positions-section').style.flex = '';
    byId('orders-section').style.flex = '';
  };

  // Local times with two-digit hours: the widest time of day the locale writes.
  const localTime = (h, m, s) => new Date(2026, 2, 2, h, m, s).toISOString();
  const account = { id: 'ACC-1', accountCode: 'D1', paperMoney: true, cashType: null, tradeAssetTypes: ['STOCK'], currency: 'USD' };
  // The widest texts a trader meets in each column: six-letter symbols, a million-share
  // quantity, four-digit prices, a six-figure loss, STOP_LIMIT, the longest status the page can
  // show (Interactive Brokers' PendingCancel, passed on as it comes), two-digit hours.
  const order = (chain, fields) => ({
    account: 'ACC-1', orderId: chain, version: 1, legCount: 1, type: 'STOP_LIMIT', instrument: 'GOOGL', status: 'WORKING',
    side: 'SELL', tif: 'DAY', legs: [{ positionEffect: 'OPENING' }], issueTime: null, orderChainId: chain,
    quantity: 99999, limitPrice: 1234.56, averagePrice: null, filledQuantity: 0, timeInForce: 'DAY', ...fields,
  });
  const state = {
    current_account: account, accounts: [account],
    metrics: { equity: 1234567.89, stockBuyingPower: 4938271.56, openPl: -12345.67, dayClosedPl: 1500, initialMargin: 250000 },
    positions: [
      { symbol: 'GOOGL', quantity: -12345, cost: -15240643.2, costBasis: 1234.56, positionKey: { positionCode: 'P1' } },
      { symbol: 'AAPL', quantity: 99999, cost: 18949810.5, costBasis: 189.5, positionKey: { positionCode: 'P2' } },
      { symbol: 'TSLA', quantity: -250, cost: -60125, costBasis: 240.5, positionKey: { positionCode: 'P3' } },
    ],
    orders: [
      order('L1', { transactionTime: localTime(11, 22, 33) }),
      order('L2', { instrument: 'TSLA', type: 'MARKET', status: 'CANCELLED', limitPrice: null, transactionTime: localTime(10, 58, 59) }),
      // A lot of 1000 at 1234.56 closed at 1111.10322: -123456.78.
      order('L3', { side: 'BUY', type: 'LIMIT', status: 'FILLED', quantity: 1000, averagePrice: 1234.56, filledQuantity: 1000,
        transactionTime: localTime(10, 40, 7) }),
      order('L4', { status: 'FILLED', quantity: 1000, averagePrice: 1111.10322, filledQuantity: 1000,
        legs: [{ positionEffect: 'CLOSING' }], transactionTime: localTime(12, 40, 7) }),
      order('L5', { instrument: 'EURUSD', side: 'BUY', status: 'REJECTED', transactionTime: localTime(12, 1, 2) }),
      order('L6', { status: 'PendingCancel', quantity: 1000000, transactionTime: localTime(12, 30, 45) }),
    ],
    instruments: [], prices: { AAPL: { symbol: 'AAPL', bid: 189.5, ask: 189.55, last: 189.52, timestamp: 0 } },
    connected: true, status: 'Connected', short_locate_requests: [],
  };
  const locate = (id, fields) => ({
    id, symbol: 'GOOGL', requestedQuantity: 100000, status: 'ACCEPTED', createdAt: localTime(11, 22, 33),
    quote: { availableQuantity: 100000, ratePerShare: 0.02, totalCost: 2000, expiresAt: null }, ...fields,
  });
  const later = new Date(Date.now() + 120000).toISOString();

  const { LIVE_BLOCK, LINK_NOTICE, CLOSE_ERROR, KEPT_CLOSE_ERROR, SAVE_ERROR } = window.__orvantixLongestTexts;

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
    const toolbarAlone = box(byId('toolbar')).height;
    const footerAlone = box(byId('footer')).height;

    // A session: figures, tables, order bar.
    clearSessionOrders();
    deliver('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
    deliver('state-update', { state });
    setStatusText(endless);
    usesTheRoom(status);
    allApart([...byId('toolbar').children], 'toolbar, connected');
    setStatusText('dxTrade');
    // The account block that comes with a session takes no room of the regions below.
    check(box(byId('toolbar')).height === toolbarAlone, `the toolbar is ${toolbarAlone} px high alone, ${box(byId('toolbar')).height} px with a session`);

    // The longest status texts of a session read whole beside the Locate button and the account
    // block, and move nothing below the toolbar.
    deliver('short-locate-destinations', ['ABC_SHORT_LOCATE']);
    const regions = ['toolbar', 'metrics-bar', 'order-bar', 'content-area', 'footer'];
    const regionsBefore = placesOf(regions);
    const statusTexts = [
      ['the live-account block', () => setStatusText(LIVE_BLOCK)],
      ['a TWS link notice', () => {
        deliver('connection-status', { connected: true, account: 'ACC-1', status: LINK_NOTICE });
        setStatusText('Refreshed');
      }],
    ];
    for (const [what, draw] of statusTexts) {
      draw();
      readsAll(status, `the status line with ${what}`);
      allApart([...byId('toolbar').children], `toolbar with ${what}`);
      const now = placesOf(regions);
      regions.forEach((id, i) => check(now[i] === regionsBefore[i], `${id} moved with ${what}: ${regionsBefore[i]} -> ${now[i]}`));
    }
    deliver('connection-status', { connected: true, account: 'ACC-1', status: 'Connected' });
    check(status.textContent === 'dxTrade', `the status line says "${status.textContent}" once the link is back`);

    tablesReadable('');

    // Footer: one line each, side by side.
    const footer = byId('footer');
    const footerHeight = box(footer).height;
    setText(byId('last-update'), 'Updated: ' + timeOfDayFormat.format(new Date(2026, 2, 2, 11, 24, 12)));
    whole(byId('last-update'), 'the last-update text');
    check(Math.abs(box(footer).height - footerHeight) < 0.5, `the footer grew from ${footerHeight} to ${box(footer).height}`);
    check(Math.abs(box(footer).height - footerAlone) < 0.5, `the footer is ${footerAlone} px high alone, ${box(footer).height} px with a session`);
    readsAll(byId('hotkeys'), 'the key help beside the last-update text');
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
      ['a cancel error', () => setOrderStatus('Cancel error: HTTP error: HTTP status client error (404 Not Found) for url (http://127.0.0.1:8443/api/orders/cancel)')],
      ['a close error', () => setOrderStatus('Close error: A close of MSFT is already on its way')],
      ['a close error with a 120-character reason', () => setOrderStatus(CLOSE_ERROR)],
      ['an older close\'s failure kept', () => {
        setOrderStatus(KEPT_CLOSE_ERROR);
        setStatusLine(byId('ob-failure'), KEPT_CLOSE_ERROR);
      }],
      ['a theme', () => cycleTheme()],
      ['an instrument name', () => updateSymbolDisplay('AAPL', 'Apple Inc. Common Stock, Nasdaq Global Select Market', 'HTB')],
      ['a quote', () => updateQuoteDisplay('AAPL')],
      ['a bid alone', () => { pageState.currentPrices.set('AAPL', { symbol: 'AAPL', bid: 1.5 }); updateQuoteDisplay('AAPL'); }],
      ['an older action\'s failure kept', () => setStatusLine(byId('ob-failure'), 'Close MSFT: Close error: A close of MSFT is already on its way')],
      ['no status, name or quote', () => {
        setOrderStatus('');
        clearOrderFailure();
        updateSymbolDisplay('AAPL', '', '');
        byId('ob-quote').replaceChildren();
      }],
    ];
    for (const [what, step] of steps) {
      step();
      const now = placesOf(orderBarControls);
      orderBarControls.forEach((id, i) => check(now[i] === still[i], `${id} moved with ${what}: ${still[i]} -> ${now[i]}`));
      // What the box cannot show is there under the pointer.
      const orderStatus = byId('ob-status');
      check(orderStatus.title === orderStatus.textContent, `the order status "${orderStatus.textContent}" has the title "${orderStatus.title}"`);
      for (const id of ['ob-status', 'ob-failure']) {
        if (byId(id).textContent !== '') readsAll(byId(id), `${id} with ${what}`);
      }
    }
    applyTheme(theme.name);
    pageState.currentPrices.set('AAPL', state.prices.AAPL);
    updateQuoteDisplay('AAPL');
    updateSymbolDisplay('AAPL', 'Apple Inc. Common Stock, Nasdaq Global Select Market', 'ETB');
    const orderBarTexts = () => [byId('ob-symbol'), byId('ob-symbol-info'), byId('ob-quote'), byId('ob-failure'),
      ...byId('ob-row-controls').children];
    for (const [status, failure] of [['Order sent', 'Close MSFT: Close error: A close of MSFT is already on its way'],
      [KEPT_CLOSE_ERROR, KEPT_CLOSE_ERROR], [CLOSE_ERROR, KEPT_CLOSE_ERROR]]) {
      setOrderStatus(status);
      setStatusLine(byId('ob-failure'), failure);
      allApart(orderBarTexts(), 'order bar');
      for (const id of ['ob-status', 'ob-failure']) {
        readsAll(byId(id), `${id} beside a quote and an instrument name`);
        within(byId(id), byId('order-bar'), id);
      }
    }
    setOrderStatus('Order sent');
    clearOrderFailure();
    // A status of a line stands level with the controls beside it.
    const statusLine = textBox(byId('ob-status'));
    const send = box(byId('ob-send'));
    const level = statusLine && Math.abs((statusLine.top + statusLine.bottom) / 2 - (send.top + send.bottom) / 2) <= 2;
    check(level, `"Order sent" ${statusLine ? rectText(statusLine) : 'unseen'} is not level with SEND ${rectText(send)}`);
    allApart([byId('ob-symbol'), byId('ob-borrow'), byId('ob-symbol-name')], 'symbol row');
    within(byId('ob-symbol-name'), byId('order-bar'), 'the instrument name');

    // A locate offer: its Accept and Decline in view at once, the history's values whole.
    deliver('short-locate-update', locate('H0', { symbol: 'AMD', createdAt: localTime(23, 38, 49) }));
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
      for (const cell of row.cells) readsAll(cell, 'a locate history cell', true);
    }
    const times = [...byId('locate-body').rows].map((row) => row.cells[4].textContent);
    const wantTime = timeOfDayFormat.format(new Date(2026, 2, 2, 23, 38, 49));
    check(times.includes(wantTime), `the locate history shows the times ${JSON.stringify(times)}, not "${wantTime}"`);
    tablesReadable(' beside the pane');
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
    // A failed save reads whole inside the dialog, in its view, and moves none of its fields.
    const card = modal.querySelector('.modal');
    const fields = ['cfg-broker', 'cfg-url', 'cfg-allow-live', 'cfg-cancel', 'cfg-save'];
    card.scrollTop = 0;
    const fieldsBefore = placesOf(fields);
    showConfigError(SAVE_ERROR);
    readsAll(byId('cfg-error'), 'the failed save');
    within(byId('cfg-error'), card, 'the failed save');
    const view = card.getBoundingClientRect();
    const shownAt = box(byId('cfg-error'));
    check(shownAt.top >= view.top + card.clientTop - 0.5 && shownAt.bottom <= view.top + card.clientTop + card.clientHeight + 0.5,
      `the failed save ${rectText(shownAt)} is scrolled out of the dialog's view ${rectText(view)}`);
    const scrolled = card.scrollTop;
    card.scrollTop = 0;
    const fieldsAfter = placesOf(fields);
    fields.forEach((id, i) => check(fieldsAfter[i] === fieldsBefore[i], `${id} moved with a failed save: ${fieldsBefore[i]} -> ${fieldsAfter[i]}`));
    card.scrollTop = scrolled;
    setConfigError('');
    modal.style.display = wasShown;
  }
  applyTheme(startTheme);
  // The page as the trader would meet it at its fullest, for a look at the window.
  deliver('connection-status', { connected: true, account: 'ACC-1', status: LINK_NOTICE });
  setStatusText('Refreshed');
  setOrderStatus(CLOSE_ERROR);
  setStatusLine(byId('ob-failure'), KEPT_CLOSE_ERROR);
  pageState.currentPrices.set('AAPL', state.prices.AAPL);
  updateQuoteDisplay('AAPL');
  byId('ob-qty').value = '2.5';
  autoFillPrice('BUY');
  return { failures, checks };
};
