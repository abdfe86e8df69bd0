// How the page reports a command's answer: the order status that the actions write in turn,
// and the text of a command's error.
// Uses: setOrderStatus

// The actions that report in the order status, numbered as they start. Their answers come
// back in any order (one may take 20 s while a newer one is answered at once), and once a newer
// action has written there no older one may: its answer would say "Bought" for an order the
// trader has since sold or cancelled. An action that writes only on failure (Cancel) leaves
// the line to the action before it until then. A failure is never dropped that way: the
// trader must learn that a close or a cancel did not go through, so an older action's failure
// still writes the line, named by what it tried (`failedFor`: "Close AAPL").
let orderActionsStarted = 0;
let orderStatusWrittenBy = 0;

// Starts an action; answers its writer of the order status: (text) for what it reports,
// (text, failedFor) for a failure.
function startOrderAction() {
  const number = ++orderActionsStarted;
  return (text, failedFor) => {
    if (number < orderStatusWrittenBy) {
      if (failedFor) setOrderStatus(failedFor + ': ' + text);
      return;
    }
    orderStatusWrittenBy = number;
    setOrderStatus(text);
  };
}

function commandErrorText(error) {
  return typeof error === 'string' ? error : String(error);
}
