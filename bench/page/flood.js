// Quote-flood hook of the page benchmark, run at document start right after bridge.js. The
// WebKit benchmark delivers each state-update exactly as the window shell does; the Chromium one
// has the payload texts made here beforehand (prepare) and has each parsed and delivered in turn
// (deliverText), since a 0.8 MB script through the DevTools protocol costs far more than the
// shell's delivery. The payload carries one field more, "sentAt" (when the native side made it,
// in wall-clock milliseconds), which the page does not read. Listening before and after the
// page's own handler, the hook notes how long the page's handling took and when the frame after
// it had been drawn.
window.__orvantixFlood = (() => {
  const handled = [];
  const onScreen = [];
  let waiting = [];
  let frames = 0;
  let startedAt = 0;
  const wallClock = () => performance.timeOrigin + performance.now();

  // The message posted from the frame callback runs once that frame's style, layout and paint
  // are done: the update's figures are on screen then.
  function awaitFrame() {
    requestAnimationFrame(() => {
      const batch = waiting;
      waiting = [];
      frames++;
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        const drawn = wallClock();
        for (const sent of batch) onScreen.push(drawn - sent);
      };
      channel.port2.postMessage(null);
    });
  }

  window.orvantix.listen('state-update', () => { startedAt = performance.now(); });

  // Called once the page has registered its own listener, so this one runs after it.
  function arm() {
    window.orvantix.listen('state-update', (payload) => {
      handled.push(performance.now() - startedAt);
      if (!payload || typeof payload.sentAt !== 'number') return;
      if (waiting.length === 0) awaitFrame();
      waiting.push(payload.sentAt);
    });
  }

  function stats(xs) {
    const sorted = xs.slice().sort((a, b) => a - b);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))];
    return { count: sorted.length, median: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
  }

  // The payloads of a flood: the busy state (redraw_probe.js) with the order bar's quote and the
  // open profit moving from one to the next; webkit_page_bench.cpp makes the same ones.
  let texts = [];
  function prepare(event, variants) {
    const state = window.__orvantixBusyState();
    texts = [];
    for (let k = 0; k < variants; k++) {
      const bid = 11 + 0.01 * k;
      state.prices.S001 = { symbol: 'S001', bid, ask: bid + 0.05, last: bid + 0.02, timestamp: k };
      state.metrics.openPl = 12.5 + k;
      texts.push(JSON.stringify({ kind: 'event', event, payload: { state } }));
    }
  }

  function deliverText(k, sentAt) {
    const message = JSON.parse(texts[k % texts.length]);
    message.payload.sentAt = sentAt;
    window.__orvantixDeliver(message);
  }

  return {
    arm,
    prepare,
    deliverText,
    // Forgets what the probe's updates left, so the figures are the flood's alone.
    reset: () => { handled.length = 0; onScreen.length = 0; waiting = []; frames = 0; },
    results: () => ({ frames, handled: stats(handled), onScreen: stats(onScreen) }),
  };
})();
