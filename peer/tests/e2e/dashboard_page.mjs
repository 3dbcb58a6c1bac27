// The dashboard of a peer in headless Chromium, through the dashboard tests'
// harness (installed with playwright-core into the build tree): `body(page)`
// drives it; when it fails, a screenshot of what the page showed goes with
// the scenario's logs. The browser stops either way.
import { join } from 'node:path';

const { startBrowser } = await import(join(process.env.ZURERA_DASHBOARD_TESTS, 'harness.mjs'));

export async function withDashboard(run, peer, body) {
  const browser = await startBrowser();
  let page;
  try {
    page = await browser.page(peer.url);
    await body(page);
  } catch (e) {
    await page?.screenshot({ path: join(run.dir, 'dashboard.png'), fullPage: true }).catch(() => {});
    throw e;
  } finally {
    await browser.stop();
  }
}
