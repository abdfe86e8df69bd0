// Test page, second script file: the checks, run over three page loads, and the load the shell
// makes after its web process ended.
window.harnessFiles.push('20-checks');
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const { invoke, listen } = window.orvantix;

async function firstLoad() {
  report('files', window.harnessFiles);
  report('style', getComputedStyle(document.body).backgroundColor);
  // An inline script whose text carries no listed hash.
  const unhashed = document.createElement('script');
  unhashed.textContent = "window.report('unhashed', {ran: true});";
  document.body.appendChild(unhashed);

  report('version', await invoke('get_version'));
  for (const name of ['no_such_command', 'GET_VERSION', 'get_version ']) {
    try {
      report('unknown', { name, resolved: await invoke(name) });
    } catch (error) {
      report('unknown', { name, error, type: typeof error });
    }
  }

  const seen = [];
  const seenToo = [];
  let nullPayload = 'none arrived';
  listen('tick', (payload) => seen.push(payload.n));
  listen('tick', (payload) => seenToo.push(payload.n));
  listen('hotkeys-updated', (payload) => { nullPayload = payload; });
  const emitted = await invoke('harness.emit', { count: 200 });
  report('events', { seen, seenToo, nullPayload, emitted });

  // State updates back to back, as the pump sends them: all but every tenth may give way.
  const states = [];
  listen('state-update', (payload) => states.push(payload.n));
  const always = [0, 10, 20, 30, 40];
  const replaceable = [...Array(50).keys()].filter((n) => !always.includes(n));
  await invoke('harness.emit', { event: 'state-update', count: 50, replaceable });
  report('states', { seen: states, always });

  // Calls answered out of order each get their own answer.
  const answers = await Promise.all([300, 100, 200, 0].map((ms) => invoke('harness.delayed', { ms, value: ms })));
  report('concurrent', answers);

  // Calls whose arguments the native side cannot read are answered all the same: each
  // settles as an error, or would show here as still pending.
  const settled = (call) => Promise.race([
    call.then((value) => ({ value }), (error) => ({ error })),
    sleep(5000).then(() => ({ pending: true })),
  ]);
  // The page's JSON.stringify runs out of stack long before 100,000 levels, so that call goes
  // out with a marker which the message handler's text swaps for them on the way.
  const handler = window.webkit.messageHandlers.orvantix;
  const post = handler.postMessage.bind(handler);
  const levels = '{"a":'.repeat(100000) + '1' + '}'.repeat(100000);
  handler.postMessage = (text) => post(text.replace('"100000 levels"', levels));
  const deep = settled(invoke('save_config', { config: { x: '100000 levels' } }));
  delete handler.postMessage;
  report('unreadable', {
    deep: await deep,
    surrogate: await settled(invoke('save_theme', { theme: 'AB\ud800' })),
    after: await settled(invoke('get_version')),
  });

  for (const path of ['/other.txt', '/', '/index.html.br', '/styles.css']) {
    try {
      const response = await fetch(path);
      report('fetch', { path, status: response.status });
    } catch (error) {
      report('fetch', { path, failed: true });
    }
  }

  location.href = 'https://example.com/';
  await sleep(300);
  location.href = 'file:///etc/hostname';
  await sleep(300);
  report('navigation', { href: location.href });
  location.replace('/index.html?second');
}

// Its call's answer comes only after the next load has made a call of its own; it must not
// reach that call.
function secondLoad() {
  invoke('harness.delayed', { ms: 600, value: 'stale' });
  location.replace('/index.html?third');
}

async function thirdLoad() {
  report('stale', await invoke('harness.delayed', { ms: 1500, value: 'fresh' }));
  // The click reaches the page before the web view decides on its own menu.
  document.addEventListener('contextmenu', () => report('contextmenu', true));
  document.addEventListener('keydown', (event) => {
    // A key press lets the page open a window, so the request reaches the shell.
    if (event.key === 'n') report('popup', { opened: window.open('https://example.com/') === null ? null : 'a window' });
    if (event.ctrlKey && event.key === 'w') invoke('harness.close');
  });
  report('done', true);
}

// Loaded again by the shell after its web process ended: it says so with the notice that came
// in its address, and keeps the page's Ctrl+W.
function reloadedLoad() {
  report('reloaded', new URLSearchParams(location.search).get('reloaded'));
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey && event.key === 'w') invoke('harness.close');
  });
}

if (location.search === '?second') secondLoad();
else if (location.search === '?third') thirdLoad();
else if (location.search.startsWith('?reloaded=')) reloadedLoad();
else firstLoad();
