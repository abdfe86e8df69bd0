// The state that more than one region of the page reads: one object, each field written by
// the file named beside it. State only one file reads stays in that file.
// Uses: nothing

const pageState = {
  // Whether a session is up, as the native side last said (30_session.js, and the start-up
  // read in 90_startup.js). The key routing, the toolbar and the symbol look-up read it.
  connected: false,
  // What the gateway last said of its own link to the market while it is down, or null: from
  // each "connection-status" (30_session.js) and the start-up read (90_startup.js). Every
  // status text shows it (setStatusText).
  gatewayTrouble: null,
  // The trading hotkeys by key combination (60_hotkeys.js); the splash lists them.
  hotkeyMap: new Map(),
  // From each state the page draws (30_session.js), for the order bar, the hotkeys and the fills:
  // the quotes by symbol, the current account's metrics (null while an account switch waits
  // or none are known), and each position's quantity by symbol.
  currentPrices: new Map(),
  currentMetrics: null,
  cachedPositions: new Map(),
  // The newest value the page was sent of each part of the state (30_session.js); the toolbar
  // draws the account parts from it.
  stateParts: {},
  // Whether the hotkey splash (65_splash.js) or the configuration dialog (80_config_dialog.js)
  // is up: the key routing leaves the keys to them.
  splashOpen: false,
  configModalOpen: false,
};

// A state's metrics as the page keeps them (pageState.currentMetrics): null for none.
function metricsOf(value) {
  return value && typeof value === 'object' ? value : null;
}
