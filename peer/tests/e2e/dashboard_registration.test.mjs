// Registration through the dashboard: a fresh peer that is a member of a
// swarm, with its server attached in its configuration, is registered in
// headless Chromium; its chat then talks to a model only a swarm peer holds,
// and the Activity view lists the request.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { withDashboard } from './dashboard_page.mjs';
import { scenario } from './runner.mjs';
import { kSwarm, seesModels } from './swarm_support.mjs';

const kReply = 'Reply from a swarm peer';

test('a peer registered in the dashboard chats with a swarm peer\'s model', () => scenario('dashboard_registration', async (run) => {
  const fakes = await run.startFakes(['ollama', 'ollama']);
  await fakes.command({ llm: 0, models: [{ name: 'desk-chat', loaded: true }], reply: 'Reply from this machine' });
  await fakes.command({ llm: 1, models: [{ name: 'swarm-chat', loaded: true }], reply: kReply });
  const [hotel] = await run.startRegistered([['hotel', { llm: 1, swarm: kSwarm }]]);
  const desk = await run.startPeer('desk', { llm: 0, swarm: kSwarm });

  await withDashboard(run, desk, async (page) => {
    await page.getByRole('heading', { name: 'Welcome — register this device' }).waitFor();
    await page.getByRole('button', { name: 'No, create new' }).click();
    await page.getByLabel('Email').fill('desk@example.com');
    await page.getByLabel('Choose a service name').fill('e2e-desk');
    await page.getByLabel('Choose a service password').fill('e2e-desk-password');
    await page.getByRole('checkbox').first().check();
    // The attached server is in its configuration already: registering finishes the setup.
    await page.getByRole('button', { name: 'Create Account' }).click();
    await page.locator('[data-view="hardware"]').waitFor();
    assert.equal((await desk.api('GET', '/api/client/setup')).complete, true);
    desk.peerId = (await desk.status()).peer_id;

    // Once the swarm's catalogue has reached the new peer, its chat offers the swarm's model.
    await seesModels(desk, ['swarm-chat']);
    await page.reload();
    await page.locator('[data-nav="chat"]').click();
    // A wide window opens a new chat with the first model; the swarm's model is picked for it.
    await page.locator('[data-chat-session]').getByText('New chat').waitFor();
    await page.locator('[data-model-picker]').getByText('desk-chat').waitFor();
    await page.locator('[data-model-picker]').click();
    await page.locator('[data-view="chat"]').getByRole('button', { name: /swarm-chat/ }).click();
    await page.locator('[data-model-picker]').getByText('swarm-chat').waitFor();
    await page.getByPlaceholder('Type a message… (Enter to send, Shift+Enter for newline)').fill('Say hello');
    await page.keyboard.press('Enter');
    await page.locator('[data-role="assistant"] .chat-md').getByText(kReply).waitFor();

    await page.locator('[data-nav="activity"]').click();
    const row = page.locator('[data-view="activity"] [data-tx]').filter({ hasText: 'swarm-chat' });
    await row.first().waitFor();
    assert.match(await row.first().innerText(), /consumer/);
    assert.deepEqual(page.errors, []);
  });
  const served = await hotel.transactions();
  assert.deepEqual(served.map((r) => [r.role, r.consumer_peer_id, r.model]), [['provider', desk.peerId, 'swarm-chat']]);
}));
