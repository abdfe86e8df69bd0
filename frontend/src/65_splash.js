// The hotkey splash: the page's own keys and the trading hotkeys, shown at start-up and on "?",
// gone after a while or at the next key.
// Uses: byId, el, isNum, shortNum, showElement, pageState, APP_KEYS

const SPLASH_SHOW_MS = 4000;
const SPLASH_ARM_MS = 50;
const SPLASH_FADE_MS = 300;

const ACTION_LABELS = {
  limit_buy: 'Limit Buy', limit_sell: 'Limit Sell',
  market_buy: 'Market Buy', market_sell: 'Market Sell',
  close_position: 'Close Position', close_half: 'Close Half',
  fill_half_bp: '50% Buying Power', fill_full_bp: '100% Buying Power',
};

let splashTimer = null;
let splashArmTimer = null;
let splashFadeTimer = null;
let splashKeyListener = null;

function splashRow(key, action) {
  const row = el('div', 'splash-row');
  row.append(el('span', 'splash-key', key), el('span', 'splash-action', action));
  return row;
}

function bindingLabel(binding) {
  const action = String(binding.action);
  const named = Object.prototype.hasOwnProperty.call(ACTION_LABELS, action);
  let label = named ? ACTION_LABELS[action] : action;
  if (isNum(binding.quantity) && binding.quantity !== 0) {
    label += ' (' + shortNum(binding.quantity) + ')';
  }
  return label;
}

function dropSplashKeyListener() {
  clearTimeout(splashArmTimer);
  splashArmTimer = null;
  if (splashKeyListener) {
    window.removeEventListener('keydown', splashKeyListener, true);
    splashKeyListener = null;
  }
}

function showSplash() {
  const appKeys = byId('splash-app-keys');
  appKeys.replaceChildren(el('div', 'splash-col-title', 'App'),
    ...APP_KEYS.map((entry) => splashRow(entry.shown || entry.key, entry.label)));
  const tradeRows = [...pageState.hotkeyMap.entries()]
    .map(([key, binding]) => splashRow(key, bindingLabel(binding)));
  if (tradeRows.length === 0) tradeRows.push(splashRow('', 'No hotkeys configured'));
  byId('splash-trade-keys').replaceChildren(el('div', 'splash-col-title', 'Trading'), ...tradeRows);

  const overlay = byId('hotkey-splash');
  clearTimeout(splashFadeTimer);
  overlay.classList.remove('fade-out');
  showElement(overlay, true);
  pageState.splashOpen = true;

  clearTimeout(splashTimer);
  splashTimer = setTimeout(dismissSplash, SPLASH_SHOW_MS);
  dropSplashKeyListener();
  splashArmTimer = setTimeout(() => {
    splashArmTimer = null;
    // Capture on window, before the page's key routing: the dismissing key does nothing else.
    splashKeyListener = (event) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      clearTimeout(splashTimer);
      dismissSplash();
    };
    window.addEventListener('keydown', splashKeyListener, true);
  }, SPLASH_ARM_MS);
}

function dismissSplash() {
  dropSplashKeyListener();
  if (!pageState.splashOpen) return;
  pageState.splashOpen = false;
  clearTimeout(splashTimer);
  const overlay = byId('hotkey-splash');
  overlay.classList.add('fade-out');
  splashFadeTimer = setTimeout(() => {
    showElement(overlay, false);
    overlay.classList.remove('fade-out');
  }, SPLASH_FADE_MS);
}
