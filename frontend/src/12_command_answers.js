// How the page reports a command's answer: the order status that the actions write in turn,
// the line that keeps an older action's failure, and the text of a command's error.
// Uses: byId, setStatusLine, setOrderStatus

// The actions that report in the order status, numbered as they start. Their answers come
// back in any order (one may take 20 s while a newer one is answered at once), and once a newer
// action has written there no older one may: its answer would say "Bought" for an order the
// trader has since sold or cancelled. An action that writes only on failure (Cancel) leaves
// the line to the action before it until then. A failure is never dropped that way: the
// trader must learn that a close or a cancel did not go through, so an older action's failure
// still writes the line, named by what it tried (`failedFor`: "Close AAPL"), and stays in a
// line of its own (#ob-failure) that the newer action's answer does not write, until the trader
// acts again or another such failure replaces it.
let orderActionsStarted = 0;
let orderStatusWrittenBy = 0;

// Starts an action; answers its writer of the order status: (text) for what it reports,
// (text, failedFor) for a failure.
function startOrderAction() {
  const number = ++orderActionsStarted;
  clearOrderFailure();
  return (text, failedFor) => {
    if (number < orderStatusWrittenBy) {
      if (!failedFor) return;
      const named = failedFor + ': ' + text;
      setOrderStatus(named);
      setStatusLine(byId('ob-failure'), named);
      return;
    }
    orderStatusWrittenBy = number;
    setOrderStatus(text);
  };
}

// The trader acts again, or the session ended: the failure kept for them has been seen.
function clearOrderFailure() {
  setStatusLine(byId('ob-failure'), '');
}

function commandErrorText(error) {
  return typeof error === 'string' ? error : String(error);
}
