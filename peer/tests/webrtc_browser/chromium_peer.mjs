// The browser end of the WebRTC interop test: opens the page that the test
// serves on 127.0.0.1 in Debian's Chromium (headless) and waits until the
// page says that both of its sessions carried messages both ways. The page
// does the signalling itself over the test's HTTP server. Prints the page's
// report as one JSON line; exits 0 when the page succeeded.
// Usage: node chromium_peer.mjs <page url>
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const kChromium = process.env.ZURERA_CHROMIUM || '/usr/bin/chromium';
const url = process.argv[2];
const profile = mkdtempSync(join(tmpdir(), 'zurera-webrtc-chromium-'));
let code = 1;
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: kChromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      // Host candidates as addresses, not mDNS names that the other end cannot resolve.
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const page = await context.newPage();
  page.on('console', (m) => process.stderr.write(`page: ${m.text()}\n`));
  page.on('pageerror', (e) => process.stderr.write(`page error: ${e}\n`));
  await page.goto(url);
  await page.waitForFunction(() => window.report !== undefined, null, { timeout: 60_000 });
  const report = await page.evaluate(() => window.report);
  process.stdout.write(`REPORT ${JSON.stringify(report)}\n`);
  code = report.ok ? 0 : 1;
} catch (e) {
  let received;
  try { received = await context.pages()[0].evaluate(() => window.received); } catch { received = undefined; }
  process.stdout.write(`REPORT ${JSON.stringify({ ok: false, error: String(e), received })}\n`);
} finally {
  if (context) await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(code);
