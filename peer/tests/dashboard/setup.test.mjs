// The setup flow in a real browser against the real peer core and the fake
// lobby and Ollama server: each registration mode's form, and a fresh peer
// taken from registration through clusters and servers to the dashboard; the
// way on when the lobby does not answer, a page drawn at once while the lobby
// stays silent, the page under a local token, a scan that finds nothing, and a
// setup finished elsewhere while the page is open.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createServer } from 'node:net';
import { after, before, describe, test } from 'node:test';
import {
  eventually, outsideRequests, portFree, registerPeer, screenshot, startBrowser, startFakes, startPeer, textContrast,
} from './harness.mjs';

describe('setup flow', () => {
  let browser;
  before(async () => { browser = await startBrowser(); });
  after(async () => { await browser?.stop(); });

  test('an open lobby: a new service registers, the cluster and a scanned server are set up, the dashboard opens', async (t) => {
    // The peer's scan looks for Ollama on 127.0.0.1:11434; without that port
    // the server is entered by hand instead.
    const scan = await portFree(11434);
    if (!scan) t.diagnostic('127.0.0.1:11434 is taken: the server is added by URL instead of by the scan');
    const fakes = await startFakes(scan ? ['--ollama-port', '11434'] : []);
    const peer = await startPeer(fakes);
    t.after(async () => { await peer.stop(); await fakes.stop(); });
    const page = await browser.page(peer.url);

    await page.getByRole('heading', { name: 'Welcome — register this device' }).waitFor();
    // The header names the product, as the window and the dashboard do, beside its logo.
    const header = page.locator('[data-view="setup"] header');
    assert.equal(await header.getByRole('heading', { level: 1 }).textContent(), 'zureRA Client');
    assert.equal(await header.getByRole('img', { name: 'zureRA' }).evaluate((img) => img.complete && img.naturalWidth > 0), true);
    assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true, 'no choice made yet');
    await page.getByRole('button', { name: 'No, create new' }).click();
    await page.getByLabel('Email').fill('tester@example.com');
    await page.getByLabel('Choose a service name').fill('browser-setup');
    await page.getByLabel('Choose a service password').fill('   ');
    const create = page.getByRole('button', { name: 'Create Account' });
    assert.equal(await create.isDisabled(), true, 'a password of spaces is blank');
    await page.getByLabel('Choose a service password').fill('  a-long-password ');
    assert.equal(await create.isDisabled(), true, 'terms not accepted');
    await page.getByRole('checkbox').first().check();
    // The cluster choice offers the lobby's public clusters, "europe" first, in readable text.
    const clusterChoice = page.getByLabel('Default public cluster (continent)');
    assert.equal(await clusterChoice.inputValue(), 'europe');
    const contrast = await textContrast(clusterChoice);
    assert.ok(contrast >= 4.5, `the select's text contrast is ${contrast.toFixed(2)}`);
    await screenshot(page, 'setup-register');
    await create.click();

    await page.getByRole('heading', { name: 'Clusters', exact: true }).waitFor();
    await page.locator('[data-step="2"]').getByText('europe', { exact: true }).waitFor();
    const status = await peer.api('GET', '/api/client/status');
    assert.equal(status.service_name, 'browser-setup');
    await screenshot(page, 'setup-clusters');
    await page.getByRole('button', { name: 'Next: select LLM server' }).click();

    await page.getByRole('heading', { name: 'Attach local LLM servers' }).waitFor();
    const finish = page.getByRole('button', { name: 'Finish setup' });
    assert.equal(await finish.isDisabled(), true, 'nothing attached yet');
    if (scan) {
      const card = page.locator('[data-scan-result]').filter({ hasText: 'http://127.0.0.1:11434' });
      await card.getByText('Click to attach').waitFor();
      await card.click();
      await card.getByText('Attached', { exact: true }).waitFor();
    } else {
      await page.getByLabel('Server URL').fill(`${fakes.llm}/`);
      await page.getByRole('button', { name: 'Attach server' }).click();
    }
    await eventually(() => finish.isEnabled(), 'Finish setup to be enabled');
    await screenshot(page, 'setup-servers');
    await finish.click();

    await page.locator('[data-nav="chat"]').waitFor();
    await page.locator('[data-view="hardware"]').waitFor();
    const setup = await peer.api('GET', '/api/client/setup');
    assert.equal(setup.complete, true);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(await page.cspViolations(), []);
    assert.deepEqual(outsideRequests(browser.requests, peer.url), []);
  });

  test('controlled lobbies: each mode shows its own form', async (t) => {
    const fakes = await startFakes(['--registration', 'invite_only']);
    const peer = await startPeer(fakes);
    t.after(async () => { await peer.stop(); await fakes.stop(); });
    const page = await browser.page(peer.url);
    const step = page.locator('[data-step="1"]');

    // invite_only, not registered: the invitation text and no button.
    await page.getByRole('button', { name: 'No, not yet' }).click();
    await step.getByText('Registration is by invitation only.', { exact: false }).waitFor();
    assert.equal(await step.getByRole('button', { name: 'Continue' }).isVisible(), false);

    // register, not registered: the beta sign-up, sent to the lobby.
    await fakes.command({ registration: 'register' });
    await page.reload();
    await page.getByRole('button', { name: 'No, not yet' }).click();
    const beta = page.getByRole('button', { name: 'Request beta access' });
    await page.getByLabel('Email').fill('beta@example.com');
    await page.getByLabel('Desired service name').fill('beta-service');
    await page.getByLabel('Desired service password').fill('beta-password');
    assert.equal(await beta.isDisabled(), true, 'terms not accepted');
    await step.getByRole('checkbox').check();
    await beta.click();
    await step.locator('p.text-emerald-400').waitFor();

    // An unknown mode: no form at all.
    await fakes.command({ registration: 'closed-for-winter' });
    await page.reload();
    await page.getByRole('heading', { name: 'Welcome — register this device' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'No, not yet' }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Yes, join existing' }).count(), 0);
    assert.equal(await step.getByRole('button', { name: 'Continue' }).isVisible(), false);

    // invitation, registered: an existing service; a wrong password shows the lobby's refusal.
    await fakes.command({ registration: 'invitation' });
    await fakes.command({ service: { name: 'team', password: 'team-password' } });
    await page.reload();
    await page.getByRole('button', { name: "Yes, I'm registered" }).click();
    await page.getByLabel('Service name *', { exact: true }).fill('team');
    await page.getByLabel('Service password *', { exact: true }).fill('wrong-password');
    await step.getByRole('button', { name: 'Continue' }).click();
    await step.locator('.error-line').waitFor();
    assert.notEqual((await step.locator('.error-line').textContent()).trim(), '');
    await page.getByLabel('Service password *', { exact: true }).fill(' team-password ');
    await step.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: 'Clusters', exact: true }).waitFor();
    assert.equal((await peer.api('GET', '/api/client/status')).service_name, 'team');
    assert.deepEqual(page.errors, []);
  });

  test('a lobby that does not answer: the page names the ways to another lobby', async (t) => {
    // It takes connections and drops them at once: no lobby answers there.
    const dropper = createServer((socket) => socket.destroy());
    dropper.listen(0, '127.0.0.1');
    await once(dropper, 'listening');
    const peer = await startPeer({ lobby: `127.0.0.1:${dropper.address().port}`, llm: '' });
    t.after(async () => { await peer.stop(); dropper.close(); });
    const page = await browser.page(peer.url);
    await page.getByText('Trying to reach 127.0.0.1:', { exact: false }).waitFor();
    const hint = await page.locator('[data-lobby-hint]').innerText();
    for (const way of ['ZURERA_LOBBY_HOST=host:port', 'zurera-peer PORT LOBBY', 'desktop_settings.json', 'scripts/try-local --fakes-only']) {
      assert.ok(hint.includes(way), `${way} in: ${hint}`);
    }
    await screenshot(page, 'setup-no-lobby');
  });

  test('a lobby that takes connections and never answers: the page draws at once', async (t) => {
    // Its connections are held open and never answered, as a hung lobby's are.
    const held = [];
    const silent = createServer((socket) => { held.push(socket); });
    silent.listen(0, '127.0.0.1');
    await once(silent, 'listening');
    const started = Date.now();
    const peer = await startPeer({ lobby: `127.0.0.1:${silent.address().port}`, llm: '' });
    const opened = Date.now() - started;
    t.after(async () => {
      await peer.stop();
      for (const socket of held) socket.destroy();
      silent.close();
    });
    const page = await browser.page();
    const asked = Date.now();
    await page.goto(peer.url);
    // The "at once", with room for a busy machine, and far below the
    // lobby's 30 s request time-out that the page used to wait out twice.
    await page.getByRole('heading', { name: 'Welcome — register this device' }).waitFor({ timeout: 10_000 });
    const drawn = Date.now() - asked;
    await page.getByRole('button', { name: 'No, create new' }).waitFor({ timeout: 10_000 });
    assert.ok(!peer.log().includes('Lobby probe failed'), `the lobby answered or timed out first:\n${peer.log()}`);
    t.diagnostic(`port open ${opened} ms after the start; the setup page drawn ${drawn} ms after it was asked for`);
    await screenshot(page, 'setup-silent-lobby');
    assert.deepEqual(page.errors, []);
  });

  test('a local token: the page from this machine opens without it, the proxy says where it goes', async (t) => {
    const fakes = await startFakes();
    const peer = await startPeer(fakes, { env: { ZURERA_PROXY_TOKEN: 'dashboard-local-token' } });
    t.after(async () => { await peer.stop(); await fakes.stop(); });
    const page = await browser.page(peer.url);
    await page.getByRole('heading', { name: 'Welcome — register this device' }).waitFor();
    const refused = await fetch(`${peer.url}/v1/models`);
    assert.equal(refused.status, 401);
    const text = await refused.text();
    assert.ok(text.includes('Authorization: Bearer <token>') && text.includes('ZURERA_PROXY_TOKEN'), text);
    assert.deepEqual(page.errors, []);
  });

  test('servers: a scan that finds nothing says so, and what is attached is listed', async (t) => {
    const fakes = await startFakes();
    const peer = await startPeer(fakes);
    t.after(async () => { await peer.stop(); await fakes.stop(); });
    await registerPeer(peer);
    const page = await browser.page();
    // The scan looks at fixed ports of this machine: here it finds nothing, whatever runs there.
    await page.route('**/api/client/llm/scan', (route) => route.fulfill({ json: [] }));
    await page.goto(peer.url);
    await page.getByRole('heading', { name: 'Attach local LLM servers' }).waitFor();
    await page.locator('[data-scan-empty]').getByText('No servers found on this machine.', { exact: false }).waitFor();
    await page.getByLabel('Server URL').fill(fakes.llm);
    await page.getByRole('button', { name: 'Attach server' }).click();
    const attached = page.locator('[data-attached]');
    await attached.getByText(fakes.llm, { exact: true }).waitFor();
    await attached.getByText('ollama', { exact: true }).waitFor();
    await screenshot(page, 'setup-servers-attached');
  });

  test('a setup finished elsewhere opens the dashboard at the next status poll', async (t) => {
    const fakes = await startFakes();
    const peer = await startPeer(fakes, { attach: true });
    t.after(async () => { await peer.stop(); await fakes.stop(); });
    const page = await browser.page();
    await page.clock.install();
    await page.goto(peer.url);
    await page.getByRole('heading', { name: 'Welcome — register this device' }).waitFor();
    // Registered through the client API, not through this page.
    await registerPeer(peer);
    assert.equal((await peer.api('GET', '/api/client/setup')).complete, true);
    await page.clock.runFor(10_000);
    await page.locator('[data-view="hardware"]').waitFor();
    assert.equal(await page.locator('[data-view="setup"]').isVisible(), false);
    assert.deepEqual(page.errors, []);
  });

  test('a peer already set up opens on the dashboard', async (t) => {
    const fakes = await startFakes();
    const peer = await startPeer(fakes, { attach: true });
    t.after(async () => { await peer.stop(); await fakes.stop(); });
    await registerPeer(peer);
    const page = await browser.page(peer.url);
    await page.locator('[data-view="hardware"]').waitFor();
    assert.equal(await page.locator('[data-view="setup"]').isVisible(), false);
  });
});
