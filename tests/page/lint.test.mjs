// The page's lint rules (eslint.config.mjs) hold for the page as it is served: each file alone,
// and the joined "/main.js", where a name no file defines (a renamed function) is an error; and
// each file's "// Uses:" line names exactly what it takes from the other files.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { ESLint } from 'eslint';
import { USES_LIST, usesFindings } from './page_uses.mjs';
import { frontendDir, joinScript } from './server.mjs';

const root = join(frontendDir, '..');

// "file:line:column rule: message" for each finding; a line of the joined script is named by
// the file whose banner stands above it.
function findings(results, joined) {
  const banners = [];
  if (joined) {
    joined.split('\n').forEach((line, at) => {
      const banner = /^\/\/ ==== (src\/\S+) ====$/.exec(line);
      if (banner) banners.push({ line: at + 1, file: banner[1] });
    });
  }
  return results.flatMap((result) => result.messages.map((m) => {
    const from = banners.findLast((b) => b.line < m.line);
    const where = from ? `main.js:${m.line} (${from.file}:${m.line - from.line})` : `${result.filePath}:${m.line}`;
    return `${where}:${m.column} ${m.ruleId}: ${m.message}`;
  }));
}

describe('page lint', () => {
  const eslint = new ESLint({ cwd: root });

  it('finds nothing in bridge.js and in each src/*.js', async () => {
    const results = await eslint.lintFiles(['frontend/bridge.js', 'frontend/src/*.js']);
    assert.ok(results.length > 1, 'the files were found');
    assert.deepEqual(findings(results), []);
  });

  it('finds nothing in the joined /main.js', async () => {
    const script = joinScript();
    const results = await eslint.lintText(script, { filePath: join(frontendDir, 'main.js') });
    assert.deepEqual(findings(results, script), []);
  });

  it('names the file of a call to a function no file defines', async () => {
    const script = joinScript().replace('initToolbar();', 'initToolBar();');
    const results = await eslint.lintText(script, { filePath: join(frontendDir, 'main.js') });
    const found = findings(results, script);
    assert.equal(found.length, 1);
    assert.match(found[0], /\(src\/90_startup\.js:\d+\):\d+ no-undef: 'initToolBar' is not defined/);
  });

  it('names the file of each line longer than 100 columns, a comment\'s too', async () => {
    // A line of `width` columns: `head`, then x up to `tail`.
    const wide = (width, head, tail = '') => head.padEnd(width - tail.length, 'x') + tail;
    const cases = [
      { what: 'code at the limit', line: wide(100, "  void '", "';"), found: false },
      { what: 'code one past it', line: wide(101, "  void '", "';"), found: true },
      { what: 'a template literal past it', line: wide(101, '  void `', '`;'), found: true },
      { what: 'a comment at the limit', line: wide(100, '  // '), found: false },
      { what: 'a comment one past it', line: wide(101, '  // '), found: true },
      // A URL or a regular expression cannot be wrapped without changing it.
      { what: 'a URL past it', line: wide(120, '  // https://example.org/'), found: false },
      { what: 'a regular expression past it', line: wide(120, '  void /', '/;'), found: false },
    ];
    const joined = joinScript();
    for (const c of cases) {
      // The line goes in under the first line of initSplitPane.
      const script = joined.replace('function initSplitPane() {\n', `$&${c.line}\n`);
      const results = await eslint.lintText(script, { filePath: join(frontendDir, 'main.js') });
      const found = findings(results, script);
      assert.equal(found.length, c.found ? 1 : 0, `${c.what}: ${found.join('; ')}`);
      if (c.found) {
        const at = /\(src\/42_split_pane\.js:\d+\):1 max-len: .* length of 101\b/;
        assert.match(found[0], at, c.what);
      }
    }
  });

  it('finds each file\'s "// Uses:" line true to the names it takes from the others', () => {
    assert.deepEqual(usesFindings(joinScript()), []);
  });

  // The joined script with the "// Uses:" list of `file`, on one line or more, replaced by
  // `line` (dropped when null).
  function withUses(script, file, line) {
    const at = new RegExp(`(// ==== src/${file} ====\n(?://.*\n)*?)${USES_LIST.source}\n`);
    assert.match(script, at, `${file} has a "// Uses:" line`);
    return script.replace(at, (_, head) => head + (line === null ? '' : line + '\n'));
  }

  it('names the file and the name of each "// Uses:" line that the code does not bear out', () => {
    const script = joinScript();
    const cases = [
      {
        what: 'a name used but not listed',
        script: withUses(script, '42_split_pane.js', '// Uses: nothing'),
        found: ['src/42_split_pane.js: uses byId (from src/10_util.js) but does not list it'],
      },
      {
        what: 'a name listed but not used',
        script: withUses(script, '42_split_pane.js', '// Uses: byId, fmt2'),
        found: ['src/42_split_pane.js: lists fmt2 (from src/10_util.js) but does not use it'],
      },
      {
        what: 'a name listed that is the file\'s own or no file\'s',
        script: withUses(script, '42_split_pane.js', '// Uses: byId, SPLIT_MIN, noSuchName'),
        found: [
          'src/42_split_pane.js: lists SPLIT_MIN, which no other file defines',
          'src/42_split_pane.js: lists noSuchName, which no other file defines',
        ],
      },
      {
        what: 'a list wrapped over two lines, read whole',
        script: withUses(script, '34_metrics.js', '// Uses: byId, setText,\n//   isNum, fmt2'),
        found: [],
      },
      {
        what: 'a wrong name on the second line of a wrapped list',
        script: withUses(script, '34_metrics.js', '// Uses: byId, setText,\n//   isNum, fmt1'),
        found: [
          'src/34_metrics.js: uses fmt2 (from src/10_util.js) but does not list it',
          'src/34_metrics.js: lists fmt1 (from src/10_util.js) but does not use it',
        ],
      },
      {
        // Only a line that ends in a comma goes on to the next.
        what: 'a comment line below a list that does not end in a comma',
        script: withUses(script, '34_metrics.js', '// Uses: byId, setText\n//   isNum, fmt2'),
        found: [
          'src/34_metrics.js: uses isNum (from src/10_util.js) but does not list it',
          'src/34_metrics.js: uses fmt2 (from src/10_util.js) but does not list it',
        ],
      },
      {
        what: 'a file without the line',
        script: withUses(script, '34_metrics.js', null),
        found: ['src/34_metrics.js: no "// Uses:" line in its opening comment'],
      },
      {
        // The call no longer reaches the listed name; the lint's no-undef names the new one.
        what: 'a renamed call',
        script: script.replace('initToolbar();', 'initToolBar();'),
        found: ['src/90_startup.js: lists initToolbar (from src/32_toolbar.js) but does not use it'],
      },
      {
        // A file's own name that shadows another file's is not a use of the other's.
        what: 'a local name like another file\'s',
        script: script.replace('function initSplitPane() {', 'function initSplitPane() {\n  const byId = () => null;'),
        found: ['src/42_split_pane.js: lists byId (from src/10_util.js) but does not use it'],
      },
    ];
    for (const c of cases) assert.deepEqual(usesFindings(c.script), c.found, c.what);
  });
});
