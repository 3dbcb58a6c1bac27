// What a new user meets first, in a real browser against the real peer core:
// a window as narrow as a phone's (without the phone layout) keeps the
// sidebar collapsed and Send on the screen; a credit balance the lobby has
// not stated is shown as unknown, not as 0; a lobby that takes connections and
// never answers is named as such; a configuration file that could not be read
// is named on the setup page with its kept copy and the way back.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { createServer } from 'node:net';
import { after, before, describe, test } from 'node:test';
import { screenshot, startBrowser, startPeer, startSetUpStack } from './harness.mjs';

// A port on 127.0.0.1 that nothing listens on (the system's choice, then closed).
async function closedPort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

const kPeerId = '0b7f6a55-3a2f-4f0e-9d35-6a1f4d0c2e11';
const kServiceId = '4a1d2c3b-0000-4000-8000-000000000001';

describe('a newcomer', () => {
  let browser;
  before(async () => { browser = await startBrowser(); });
  after(async () => { await browser?.stop(); });

  test('a window 390 px wide starts with the sidebar collapsed and keeps Send on the screen', async (t) => {
    const stack = await startSetUpStack();
    t.after(() => stack.stop());
    await stack.peer.api('POST', '/api/client/chat/sessions', { title: 'narrow', model: 'llama3.2' });
    const page = await browser.page();
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${stack.peer.url}/`);
    await page.locator('[data-nav="chat"]').waitFor();
    const sidebar = await page.locator('nav.sidebar').boundingBox();
    assert.ok(sidebar && sidebar.width <= 60, `the sidebar is ${JSON.stringify(sidebar)} wide`);
    await page.locator('[data-nav="chat"]').click();
    await page.locator('[data-chat-session]').filter({ hasText: 'narrow' }).click();
    const send = await page.getByRole('button', { name: 'Send', exact: true }).boundingBox();
    assert.ok(send && send.x >= 0 && send.x + send.width <= 390 && send.y >= 0 && send.y + send.height <= 844,
      `Send at ${JSON.stringify(send)}`);
    await screenshot(page, 'narrow-chat-thread');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a lobby that takes connections and never answers is named as such on the setup page', async (t) => {
    // Its connections are held open and never answered, as a hung lobby's are.
    const held = [];
    const silent = createServer((socket) => { held.push(socket); });
    silent.listen(0, '127.0.0.1');
    await once(silent, 'listening');
    const lobby = `127.0.0.1:${silent.address().port}`;
    const peer = await startPeer({ lobby, llm: '' });
    t.after(async () => {
      await peer.stop();
      for (const socket of held) socket.destroy();
      silent.close();
    });
    const page = await browser.page(`${peer.url}/`);
    // The lobby's configuration call gives up after the lobby time-out (30 s).
    const warning = page.locator('[data-lobby-warning]');
    await warning.getByText('accepts connections but does not answer', { exact: false }).waitFor({ timeout: 60_000 });
    const text = await warning.innerText();
    assert.ok(text.startsWith(`Trying to reach ${lobby} — check the address and that the server is running.`), text);
    const error = await page.locator('[data-step="1"] .error-line').innerText();
    assert.match(error, new RegExp(`the lobby at ${lobby} accepts connections but does not answer`));
    await screenshot(page, 'setup-silent-lobby-named');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the credit balance is unknown while the lobby has not answered', async (t) => {
    const lobby = `127.0.0.1:${await closedPort()}`;
    const config = JSON.stringify({
      lobby_host: lobby, peer_id: kPeerId, service_id: kServiceId, setup_complete: true,
      llm_servers: [{ id: 'gone', kind: 'ollama', url: `http://${lobby}`, attached: true, order: 0, source: 'manual' }],
    });
    const peer = await startPeer({ lobby, llm: '' }, { config });
    t.after(() => peer.stop());
    assert.equal((await peer.api('GET', '/api/client/status')).credit_balance, 0, 'the status keeps its number');
    const page = await browser.page(`${peer.url}/`);
    const credits = page.locator('header span').filter({ hasText: /^Credits / });
    await credits.waitFor();
    assert.equal((await credits.locator('b').innerText()).trim(), '—');
    assert.match(await credits.getAttribute('title'), /unknown until the lobby answers/);
    await screenshot(page, 'credits-unknown');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a configuration file that could not be read is named with its kept copy and the way back', async (t) => {
    const lobby = `127.0.0.1:${await closedPort()}`;
    const broken = `{"lobby_host": "${lobby}", "peer_id": "${kPeerId}", "service_id": "${kServiceId}",, "setup_complete": true}`;
    const peer = await startPeer({ lobby, llm: '' }, { config: broken });
    t.after(() => peer.stop());
    const page = await browser.page(`${peer.url}/`);
    const note = page.locator('[data-config-kept-aside]');
    await note.waitFor();
    const text = await note.innerText();
    assert.ok(text.includes(`${peer.dir}/client_config.json.bad-`), text);
    assert.match(text, /could not be read/);
    assert.match(text, /identity/);
    assert.match(text, /put it back/);
    await screenshot(page, 'setup-config-kept-aside');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
