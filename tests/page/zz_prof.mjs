import { chromium } from 'playwright-core';
import { chromiumArgs } from './harness.mjs';
import { startServer } from './server.mjs';
const extra = process.argv.slice(2);
const b = await chromium.launch({ executablePath: '/usr/bin/chromium', args: [...chromiumArgs, ...extra] });
const server = await startServer();
let tot = 0;
for (let i = 0; i < 6; i++) {
  const t = Date.now();
  const context = await b.newContext({ viewport: { width: 1000, height: 620 } });
  const page = await context.newPage();
  await page.clock.install({ time: Date.now() });
  await page.goto(server.url);
  await page.waitForFunction(() => document.readyState === 'complete', null, { polling: 20 });
  await context.close();
  if (i) tot += Date.now() - t;
}
await server.close();
await b.close();
console.log(extra.join(' ') || 'default', Math.round(tot / 5));
