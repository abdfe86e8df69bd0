// The page's two status lines: the order bar's, and the toolbar's, which also tells of trouble
// on the gateway's link to the market.
// Uses: byId, setText, pageState

// A status line wraps in the room it has, which holds the longest texts the page gives it; one
// longer still (a native error of any length) is cut there, and its whole text stays readable
// under the pointer.
function setStatusLine(node, text) {
  setText(node, text);
  if (node.title !== node.textContent) node.title = node.textContent;
}

function setOrderStatus(text) {
  setStatusLine(byId('ob-status'), text);
}

// While the gateway's own link to the market is down (pageState.gatewayTrouble), every status
// text carries its words after its own, so "Refreshed" or an error never hides that orders
// cannot reach the market.
function setStatusText(text) {
  const trouble = pageState.connected ? pageState.gatewayTrouble : null;
  setStatusLine(byId('status-text'), trouble ? text + ' \u2014 ' + trouble : text);
}
