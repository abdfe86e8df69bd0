// The metrics bar: equity, buying power, open and day profit, margin.
// Uses: byId, setText, isNum, fmt2

function setSignedMetric(node, value) {
  setText(node, fmt2(value));
  node.classList.toggle('positive', value >= 0);
  node.classList.toggle('negative', !(value >= 0));
}

function updateMetrics(metrics) {
  const cells = ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'].map(byId);
  if (!metrics) {
    for (const cell of cells) setText(cell, '--');
    for (const cell of [byId('m-dayrpl'), byId('m-openpl')]) {
      cell.classList.remove('positive', 'negative');
    }
    return;
  }
  const plain = (value) => (isNum(value) ? fmt2(value) : '--');
  setText(byId('m-equity'), plain(metrics.equity));
  setText(byId('m-bp'), plain(metrics.stockBuyingPower));
  setText(byId('m-margin'), plain(metrics.initialMargin));
  setSignedMetric(byId('m-dayrpl'), isNum(metrics.dayClosedPl) ? metrics.dayClosedPl : 0);
  setSignedMetric(byId('m-openpl'), isNum(metrics.openPl) ? metrics.openPl : 0);
}
