// Page start-up: element handlers, the five event listeners, then the start-up reads in order.
// Uses: setStatusText, brokerLabel, setBrokerSelector, pageState, applyTheme, connectionNews,
//   handleConnectionStatus, drawState, handleStateUpdate, drawConnection, initToolbar,
//   initSplitPane, initOrderEntry, loadHotkeys, initKeyRouting, showSplash,
//   updateLocateDestinations, handleLocateUpdate, initLocatePane, initConfigDialog

function initPage() {
  initSplitPane();
  initToolbar();
  initOrderEntry();
  initKeyRouting();
  initLocatePane();
  initConfigDialog();

  const api = window.orvantix;
  api.listen('connection-status', handleConnectionStatus);
  api.listen('hotkeys-updated', () => loadHotkeys());
  api.listen('state-update', handleStateUpdate);
  api.listen('short-locate-destinations', (codes) => updateLocateDestinations(codes));
  api.listen('short-locate-update', (request) => handleLocateUpdate(request));

  const news = connectionNews;
  startUp().then(() => {
    if (connectionNews === news) tellReload();
  });
}

// When the page's web process ended, the window loads the page again with what happened in its
// address ("?reloaded=..."); once the start-up read has drawn the session, the status says it,
// unless news of the connection came meanwhile.
function tellReload() {
  const said = new window.URLSearchParams(window.location.search).get('reloaded');
  if (said) {
    setStatusText((pageState.connected ? brokerLabel() : 'Disconnected') + ' \u2014 ' + said);
  }
}

async function startUp() {
  await loadHotkeys();
  try {
    const config = await window.orvantix.invoke('get_config');
    setBrokerSelector(config && config.broker_type);
    if (config && config.theme) applyTheme(config.theme);
  } catch (error) {
    console.warn('Failed to load theme:', error);
  }
  showSplash();
  try {
    const news = connectionNews;
    const result = await window.orvantix.invoke('get_state');
    if (result && result.connected === true && result.state && typeof result.state === 'object') {
      // News of the connection that came while the read was on its way is newer than the
      // read's flag: after "Connection lost" the read shows nothing of the session it ended.
      const told = connectionNews !== news;
      if (told && !pageState.connected) return;
      if (!told) {
        pageState.connected = true;
        const trouble = result.gatewayTrouble;
        pageState.gatewayTrouble = typeof trouble === 'string' && trouble !== '' ? trouble : null;
        drawConnection(true);
      }
      drawState(result.state, result.seq, false);
      // Sent once when the session opened: a page loaded since reads them here.
      const codes = await window.orvantix.invoke('get_short_locate_destinations');
      if (Array.isArray(codes) && codes.length) updateLocateDestinations(codes);
    }
  } catch (error) {
    console.warn('init failed:', error);
  }
}

initPage();
