// Key routing for the whole page: the trading hotkeys (loaded, sent, reported in the order
// bar's status) and the page's own keys.
// Uses: byId, el, isNum, shortNum, orderBarSymbol, startOrderAction, commandErrorText, pageState,
//   cycleTheme, handleConnect, handleDisconnect, handleRefresh, getPositionSide, fieldNumber,
//   getLimitPrice, fillQtyFromBP, autoFillPrice, setOrderSide, showSplash, toggleLocatePane,
//   openConfigModal, closeConfigModal

const MODIFIER_KEY_VALUES = new Set(['Control', 'Alt', 'Shift', 'Meta']);

// The combination text of a key press ("Ctrl+Alt+Shift+K", "Shift+!", "F1"); null for a
// modifier pressed alone. Only the letters a to z are put in capitals; Meta never takes part.
function normalizeKeyEvent(event) {
  const key = event.key;
  if (!key || MODIFIER_KEY_VALUES.has(key)) return null;
  const parts = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  parts.push(/^[a-zA-Z]$/.test(key) ? key.toUpperCase() : key);
  return parts.join('+');
}

function loadHotkeys() {
  return window.orvantix.invoke('get_hotkeys').then(
    (bindings) => {
      // Map.set on an existing key keeps its place: a later binding replaces an earlier one there.
      const map = new Map();
      for (const binding of Array.isArray(bindings) ? bindings : []) {
        if (binding && typeof binding === 'object') map.set(String(binding.key), binding);
      }
      pageState.hotkeyMap = map;
    },
    (error) => console.warn('Failed to load hotkeys:', error),
  );
}

function hotkeyQuantity(binding) {
  if (isNum(binding.quantity) && binding.quantity !== 0) return binding.quantity;
  const typed = fieldNumber('ob-qty');
  return Number.isFinite(typed) ? typed : 0;
}

// Runs an order command and reports its outcome; a failure is named by `attempt`.
async function sendHotkeyCommand(name, args, doneText, report, attempt) {
  try {
    await window.orvantix.invoke(name, args);
    report(doneText);
  } catch (error) {
    report('Error: ' + commandErrorText(error), attempt);
  }
}

async function dispatchHotkey(binding) {
  const report = startOrderAction();
  const symbol = orderBarSymbol();
  if (!symbol) {
    report('Enter symbol first');
    return;
  }
  if (!pageState.connected) {
    report('Not connected');
    return;
  }
  const action = binding.action;
  const offset = isNum(binding.price_offset) ? binding.price_offset : 0;
  switch (action) {
    case 'close_position':
    case 'close_half': {
      const half = action === 'close_half';
      const label = half ? 'Closing half' : 'Closing';
      const price = getLimitPrice(symbol, getPositionSide(symbol), offset);
      report(price ? `${label} ${symbol} @ ${shortNum(price)}...` : `${label} ${symbol}...`);
      await sendHotkeyCommand('close_symbol_position', { symbol, fraction: half ? 0.5 : 1, price },
        half ? `Closed half ${symbol}` : `Closed ${symbol}`, report,
        half ? `Close half ${symbol}` : `Close ${symbol}`);
      return;
    }
    case 'limit_buy':
    case 'limit_sell':
    case 'market_buy':
    case 'market_sell': {
      const side = action.endsWith('_buy') ? 'BUY' : 'SELL';
      const limit = action.startsWith('limit_');
      const quantity = hotkeyQuantity(binding);
      if (!(quantity > 0)) {
        report('No quantity');
        return;
      }
      let price = null;
      if (limit) {
        price = getLimitPrice(symbol, side, offset);
        if (price === null) {
          report('No price data');
          return;
        }
      }
      const tail = `${shortNum(quantity)} ${symbol}` + (limit ? ` @ ${shortNum(price)}` : '');
      report(`${side === 'BUY' ? 'Buying' : 'Selling'} ${tail}...`);
      // Every hotkey order is a day order, whatever the time-in-force selector shows.
      await sendHotkeyCommand('place_order',
        { symbol, side, orderType: limit ? 'LIMIT' : 'MARKET', quantity, price, tif: 'DAY' },
        `${side === 'BUY' ? 'Bought' : 'Sold'} ${tail}`, report,
        `${side === 'BUY' ? 'Buy' : 'Sell'} ${tail}`);
      return;
    }
    case 'fill_half_bp':
      fillQtyFromBP(0.5);
      return;
    case 'fill_full_bp':
      fillQtyFromBP(1.0);
      return;
    default:
      report('Unknown action: ' + action);
  }
}

// Keys typed into these go to the element; a focused button is not one of them, so after a
// click on SEND the hotkeys act again.
function isTypingTarget(node) {
  if (!node) return false;
  const tag = node.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

function prepareSide(event, side) {
  event.preventDefault();
  setOrderSide(side);
  autoFillPrice(side);
  byId('ob-symbol').focus();
}

// The page's own keys, in the order the splash lists them (`shown` names a key whose name is
// not what the splash shows). An `early` key acts before anything else, with a dialog open or
// a field focused too; the others act only on a key that no trading hotkey took, with no
// dialog open and no field focused. The footer's reminder gives each its `hint`, a key with
// `hintWith` beside that other key, and the key with `hintFirst` ahead of the rest.
const APP_KEYS = [
  {
    key: 'Escape', shown: 'Esc', label: 'Config', hint: 'config', early: true,
    run: (event) => {
      event.preventDefault();
      if (pageState.configModalOpen) closeConfigModal();
      else openConfigModal();
    },
  },
  {
    key: 'c', label: 'Connect', hint: 'connect',
    run: () => { if (!pageState.connected) handleConnect(); },
  },
  {
    key: 'd', label: 'Disconnect', hint: 'disconnect', hintWith: 'c',
    run: () => { if (pageState.connected) handleDisconnect(); },
  },
  {
    key: 'b', label: 'Buy mode', hint: 'buy',
    run: (event) => { if (pageState.connected) prepareSide(event, 'BUY'); },
  },
  {
    key: 's', label: 'Sell mode', hint: 'sell', hintWith: 'b',
    run: (event) => { if (pageState.connected) prepareSide(event, 'SELL'); },
  },
  { key: 'l', label: 'Locate pane', hint: 'locate', run: whenConnected(() => toggleLocatePane()) },
  { key: 'r', label: 'Refresh', hint: 'refresh', run: whenConnected(() => handleRefresh()) },
  {
    key: 't', label: 'Cycle theme', hint: 'theme',
    run: (event) => { event.preventDefault(); cycleTheme(); },
  },
  {
    key: '?', label: 'This screen', hint: 'hotkeys', hintFirst: true,
    run: (event) => { event.preventDefault(); showSplash(); },
  },
];
const APP_KEYS_BY_KEY = new Map(APP_KEYS.map((entry) => [entry.key, entry]));

// The footer's reminder of the page's keys, a text per group: "?: hotkeys", "esc: config",
// "c/d: connect/disconnect", ...; the footer joins them with " | ".
function appKeyHints() {
  const groups = new Map();
  const ordered = [
    ...APP_KEYS.filter((entry) => entry.hintFirst), ...APP_KEYS.filter((entry) => !entry.hintFirst),
  ];
  for (const entry of ordered) {
    const name = (entry.shown || entry.key).toLowerCase();
    const group = groups.get(entry.hintWith || entry.key) || { keys: [], hints: [] };
    group.keys.push(name);
    group.hints.push(entry.hint);
    groups.set(entry.hintWith || entry.key, group);
  }
  return [...groups.values()].map((group) => group.keys.join('/') + ': ' + group.hints.join('/'));
}

// A key that acts only in a session, and then takes the key from the page.
function whenConnected(action) {
  return (event) => {
    if (!pageState.connected) return;
    event.preventDefault();
    action();
  };
}

function routeKey(event) {
  if (pageState.splashOpen) return;
  const key = event.key;
  const appKey = APP_KEYS_BY_KEY.get(key);
  if (appKey && appKey.early) {
    appKey.run(event);
    return;
  }
  if (event.ctrlKey && key === 'w') {
    event.preventDefault();
    window.orvantix.invoke('close_window')
      .catch((error) => console.warn('close_window failed:', error));
    return;
  }
  if (pageState.configModalOpen) return;
  if (isTypingTarget(document.activeElement)) return;

  const combination = normalizeKeyEvent(event);
  if (combination !== null && pageState.hotkeyMap.has(combination)) {
    event.preventDefault();
    // A held key repeats its keydown; one press sends one order.
    if (event.repeat) return;
    dispatchHotkey(pageState.hotkeyMap.get(combination));
    return;
  }
  if (appKey) appKey.run(event);
}

const KEY_HINT_SEPARATOR = ' | ';

function initKeyRouting() {
  const hints = byId('hotkeys');
  // Each group in a span of its own, which the footer never breaks, so a line that wraps breaks
  // between groups ("r: refresh", never "r:" above "refresh").
  const groups = appKeyHints();
  hints.replaceChildren(...groups.flatMap((group, i) => {
    const span = el('span', 'key-hint', group);
    return i === 0 ? [span] : [document.createTextNode(KEY_HINT_SEPARATOR), span];
  }));
  hints.title = groups.join(KEY_HINT_SEPARATOR);
  document.addEventListener('keydown', routeKey);
}
