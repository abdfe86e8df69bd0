// Shared helpers of the page script: element look-up, text-only element building, number and
// time formats.
// The build joins src/*.js into one strict-mode script (gui/tools/page_script.hpp), so a file
// calls another's functions by name; only what runs while the script loads (the start-up call
// at the end of 90_startup.js) depends on the files' order. Each file's "Uses:" list names the
// names it takes from the others (the page's lint test holds it to the code); a long list goes
// on over the comment lines below it, each line but the last ending in a comma.
// Uses: nothing

function byId(id) {
  return document.getElementById(id);
}

// Every text that reaches the page from the native side goes in through textContent, never as
// markup, so a symbol or an error text cannot add elements or run script.
function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function setText(node, text) {
  const value = text === undefined || text === null ? '' : String(text);
  if (node.textContent === value) return;
  // A figure that changes many times a second keeps its text node: changing its data is cheaper
  // for the engine than a node taken out and another put in.
  const only = node.firstChild;
  if (only && only === node.lastChild && only.nodeType === only.TEXT_NODE && value !== '') {
    only.data = value;
  } else {
    node.textContent = value;
  }
}

function isNum(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

// Fixed-point texts without digit grouping ("12.50", "-3.0"); toFixed never groups digits.
function fmt2(value) {
  return Number(value).toFixed(2);
}

function fmt1(value) {
  return Number(value).toFixed(1);
}

// Numbers inside status texts, and counts, in their shortest decimal form (100, 0.5, 12345):
// the same in every locale and never grouped, so a count never reads as a decimal beside the
// prices ("12.345" is twelve to a German reader, "12,345" to a French one).
function shortNum(value) {
  return String(value);
}

// A number typed into one of the page's number fields, read as the page writes numbers: digits
// with at most one point ("150.25", "2.", ".5", "0.125"), blanks around them allowed. Anything
// else ("150,25", "1,500", "1e3", "-2", "12abc") is NaN, and so is a text that a trader used to
// a point between thousands writes for a whole number ("1.500", "12.345": 1500 and 12345 in
// Germany), so a price or a size is never read as another number than the trader meant; the
// caller refuses it.
function parseDecimal(text) {
  const match = /^\s*(\d+\.?\d*|\.\d+)\s*$/.exec(String(text));
  if (!match || /^[1-9]\d{0,2}\.\d{3}$/.test(match[1])) return Number.NaN;
  return Number(match[1]);
}

// One formatter for every time of day: building one per call costs more than the whole row.
// The locale's form of a time (11:38:49 or 11:38:49 AM), in the digits 0 to 9 that every other
// figure of the page is written in, whatever digits the locale writes by default.
const timeOfDayFormat = new Intl.DateTimeFormat(undefined, {
  hour: 'numeric', minute: 'numeric', second: 'numeric', numberingSystem: 'latn',
});

// The local time of day of a date-time text in the system's locale form; '' when unreadable.
function timeOfDay(text) {
  if (!text) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  return timeOfDayFormat.format(date);
}

function showElement(node, shown, display = '') {
  const value = shown ? display : 'none';
  if (node.style.display !== value) node.style.display = value;
}
