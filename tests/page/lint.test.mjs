// The page's lint rules (eslint.config.mjs) hold for the page as it is served: each file alone,
// and the joined "/main.js", where a name no file defines (a renamed function) is an error.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { ESLint } from 'eslint';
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
});
