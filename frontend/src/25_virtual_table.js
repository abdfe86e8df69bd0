// Table bodies that hold only the rows in view, recycled as the list scrolls, and the cheap
// equality check that lets a section whose data did not change skip its redraw.
// Uses: byId, el, showElement

// Every body row is exactly this tall (styles.css fixes it), so a row's place in the list is
// its offset in the scrolling section and the rows out of view need not exist.
const ROW_HEIGHT_PX = 26;
// Rows drawn beyond each edge of the view: a wheel turn or a page of scrolling lands on rows
// that are already there, and the band moves only after half of this has been scrolled.
const ROW_OVERSCAN = 20;

// Whether two values read from JSON hold the same data. A state-update is a fresh parse every
// time, so identity says nothing; comparing the fields is still far cheaper than a redraw.
function sameData(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  const isArray = Array.isArray(a);
  if (isArray !== Array.isArray(b)) return false;
  if (isArray) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameData(a[i], b[i])) return false;
    return true;
  }
  let count = 0;
  for (const key in a) {
    if (!Object.prototype.hasOwnProperty.call(a, key)) continue;
    if (!Object.prototype.hasOwnProperty.call(b, key) || !sameData(a[key], b[key])) return false;
    count++;
  }
  for (const key in b) if (Object.prototype.hasOwnProperty.call(b, key)) count--;
  return count === 0;
}

// The rows of one table body for a list of `count` records, of which only a band around the
// view is drawn. Spacer bodies above and below stand in for the rows left out, so the section
// scrolls over the whole list as if every row were there. Rows are kept by record key: a row
// whose record stays in the band keeps its element (a click aimed at it lands on it), and the
// rows of records that left the band are refilled with the records that entered it.
//   makeRow(key) -> row object with a `tr`; fill(row, index) draws record `index` into it.
class VirtualRows {
  constructor(sectionId, bodyId, makeRow) {
    this.section = byId(sectionId);
    this.body = byId(bodyId);
    this.makeRow = makeRow;
    this.rows = new Map();
    this.count = 0;
    this.start = 0;
    this.end = 0;
    this.keyAt = () => '';
    this.fill = () => {};
    this.scrollTop = 0;
    // Until the section has been measured, the band is drawn as for a one-row view.
    this.viewHeight = 0;
    this.bodyTop = 0;
    this.top = this.spacer('beforebegin');
    this.bottom = this.spacer('afterend');
    this.section.addEventListener('scroll', () => {
      this.scrollTop = this.section.scrollTop;
      this.draw(false);
    }, { passive: true });
    // Sizes are read when the layout reports them, never in the middle of a redraw, so an
    // update never forces a layout of its own. A section shown again after being hidden (or
    // dragged larger) reports its new size here and draws the rows that came into view.
    new ResizeObserver(() => {
      const table = this.body.parentElement;
      this.viewHeight = this.section.clientHeight;
      this.scrollTop = this.section.scrollTop;
      // Where the first body row would sit in the section's scrolled content: below the
      // section's own header and the table's sticky head.
      this.bodyTop = table.getBoundingClientRect().top - this.section.getBoundingClientRect().top +
        this.scrollTop + table.tHead.offsetHeight;
      this.draw(false);
    }).observe(this.section);
  }

  spacer(where) {
    const body = el('tbody', 'row-spacer');
    const tr = document.createElement('tr');
    const td = el('td');
    td.colSpan = this.body.parentElement.tHead.rows[0].cells.length;
    tr.append(td);
    body.append(tr);
    body.style.display = 'none';
    this.body.insertAdjacentElement(where, body);
    return { body, td, height: 0 };
  }

  setSpacer(spacer, rows) {
    const height = rows * ROW_HEIGHT_PX;
    if (spacer.height === height) return;
    spacer.height = height;
    spacer.td.style.height = height + 'px';
    showElement(spacer.body, height > 0);
  }

  // The band of records to draw: the rows in view with ROW_OVERSCAN on either side. The band
  // stays put while the view is well inside it, and starts at an even record so the body's
  // even-row tint falls on the same records as in the whole list.
  band() {
    const visible = Math.max(1, Math.ceil(this.viewHeight / ROW_HEIGHT_PX));
    const first = Math.max(0, Math.floor((this.scrollTop - this.bodyTop) / ROW_HEIGHT_PX));
    const needFrom = Math.max(0, first - ROW_OVERSCAN / 2);
    const needTo = Math.min(this.count, first + visible + ROW_OVERSCAN / 2);
    const size = visible + 2 * ROW_OVERSCAN;
    let start = this.start;
    if (start > needFrom || start + size < needTo) start = first - ROW_OVERSCAN;
    start = Math.max(0, Math.min(start, this.count - size));
    start -= start % 2;
    return [start, Math.min(this.count, Math.max(start + size, needTo))];
  }

  // Draws `count` records; keyAt(index) names each record, fill(row, index) draws it.
  show(count, keyAt, fill) {
    this.count = count;
    this.keyAt = keyAt;
    this.fill = fill;
    this.draw(true);
  }

  // With changed data every row of the band is filled again (the fill writes only what
  // differs); a scroll that leaves the band where it is does nothing.
  draw(dataChanged) {
    const [start, end] = this.band();
    if (!dataChanged && start === this.start && end === this.end) return;
    this.start = start;
    this.end = end;
    const keys = [];
    for (let i = start; i < end; i++) keys.push(this.keyAt(i));
    const wanted = new Set(keys);
    // Rows of records that left the band are taken out first and put back where their new
    // record goes; the rows that stayed keep their order, so a list that moved by one record
    // costs one row taken out and one put in, not every row moved.
    const spare = [];
    for (const [key, row] of this.rows) {
      if (wanted.has(key)) continue;
      row.tr.remove();
      spare.push(row);
    }
    const next = new Map();
    for (let i = 0; i < keys.length; i++) {
      const key = keys[i];
      const row = this.rows.get(key) || spare.pop() || this.makeRow(key);
      row.key = key;
      this.fill(row, start + i);
      next.set(key, row);
    }
    // Refilled in place: whoever holds the map sees the rows drawn now.
    this.rows.clear();
    for (const [key, row] of next) this.rows.set(key, row);
    let cursor = this.body.firstChild;
    for (const row of next.values()) {
      if (row.tr === cursor) cursor = cursor.nextSibling;
      else this.body.insertBefore(row.tr, cursor);
    }
    this.setSpacer(this.top, start);
    this.setSpacer(this.bottom, this.count - end);
  }

  clear() {
    this.rows.clear();
    this.count = 0;
    this.start = 0;
    this.end = 0;
    this.body.replaceChildren();
    this.setSpacer(this.top, 0);
    this.setSpacer(this.bottom, 0);
  }
}
