// Serves the page's three assets on loopback under the window's content-security policy.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const frontendDir = join(root, 'frontend');

// The build's own joiner: CTest names it; a run by hand takes the normal build's.
function assetPack() {
  const tool = process.env.ORVANTIX_ASSET_PACK || join(root, 'build', 'release', 'gui', 'orvantix_asset_pack');
  if (!existsSync(tool)) {
    throw new Error(`no ${tool}: build orvantix_asset_pack, or name it in ORVANTIX_ASSET_PACK`);
  }
  return tool;
}

// "/main.js" exactly as the program's build joins it, from the folder as it is now.
export function joinScript(dir = frontendDir) {
  return execFileSync(assetPack(), ['--script', dir], { encoding: 'utf8' });
}

// Every inline script of the document (a <script> without src), as its exact text.
export function inlineScripts(html) {
  const found = [];
  const re = /<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi;
  for (let m; (m = re.exec(html)); ) {
    if (!/\ssrc\s*=/i.test(m[1] || '')) found.push(m[2]);
  }
  return found;
}

export function contentSecurityPolicy(html) {
  const hashes = inlineScripts(html).map(
    (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`,
  );
  return `default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' ${hashes.join(' ')};`;
}

// Reads the assets afresh for every request, so a test run always sees the working tree.
export async function startServer(dir = frontendDir) {
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const html = readFileSync(join(dir, 'index.html'), 'utf8');
    const assets = {
      '/': ['text/html; charset=utf-8', () => html],
      '/index.html': ['text/html; charset=utf-8', () => html],
      '/main.js': ['text/javascript; charset=utf-8', () => joinScript(dir)],
      '/styles.css': ['text/css; charset=utf-8', () => readFileSync(join(dir, 'styles.css'), 'utf8')],
    };
    const asset = assets[path];
    if (path === '/favicon.ico') {
      res.writeHead(204);
      res.end();
      return;
    }
    if (!asset) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': asset[0],
      'Content-Security-Policy': contentSecurityPolicy(html),
      'Cache-Control': 'no-store',
    });
    res.end(asset[1]());
  });
  // A test that fails before closing its page must not keep the test process alive.
  server.on('connection', (socket) => socket.unref());
  server.unref();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}
