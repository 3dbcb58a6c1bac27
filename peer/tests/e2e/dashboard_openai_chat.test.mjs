// The dashboard's Chat view (headless Chromium) talks to a model that only a
// swarm peer holds, and that peer serves it from an OpenAI-compatible server:
// the peer's event stream reaches the page as Ollama chat lines, and the view
// shows the reply growing word by word until it is whole.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { withDashboard } from './dashboard_page.mjs';
import { eventually, scenario } from './runner.mjs';
import { kSwarm, seesModels, slowReply } from './swarm_support.mjs';

const kWords = ['Streamed ', 'from ', 'an ', 'OpenAI-compatible ', 'server ', 'two ', 'peers ', 'away.'];

test('the Chat view shows a reply streamed from a swarm peer\'s OpenAI-compatible server', () => scenario('dashboard_openai_chat', async (run) => {
  const fakes = await run.startFakes(['ollama', 'openai']);
  await fakes.command({ llm: 0, models: [] });
  await fakes.command({ llm: 1, models: [{ name: 'swarm-oa', loaded: true }] });
  await slowReply(fakes, 1, 'swarm-oa', kWords, 250);
  const [, desk] = await run.startRegistered([['hotel', { llm: 1, swarm: kSwarm }], ['desk', { llm: 0, swarm: kSwarm }]]);
  await seesModels(desk, ['swarm-oa']);

  await withDashboard(run, desk, async (page) => {
    await page.locator('[data-nav="chat"]').click();
    await page.locator('[data-chat-session]').getByText('New chat').waitFor();
    // The swarm's model is the only one: a new chat may have taken it already.
    const picker = page.locator('[data-model-picker]');
    if (!((await picker.textContent()) ?? '').includes('swarm-oa')) {
      await picker.click();
      await page.locator('[data-view="chat"] button:not([data-model-picker])').filter({ hasText: 'swarm-oa' }).click();
    }
    await picker.getByText('swarm-oa').waitFor();
    await page.getByPlaceholder('Type a message… (Enter to send, Shift+Enter for newline)').fill('Say something');
    await page.keyboard.press('Enter');

    const reply = page.locator('[data-role="assistant"] .chat-md').last();
    const whole = kWords.join('').trim();
    // Part of it first, then all of it: the reply streamed into the view.
    const part = await eventually(async () => {
      const text = (await reply.textContent())?.trim() ?? '';
      return text.length > 0 ? text : null;
    }, 'the first words of the reply');
    assert.notEqual(part, whole, 'the reply appeared only once it was whole');
    assert.ok(whole.startsWith(part), `${JSON.stringify(part)} begins ${JSON.stringify(whole)}`);
    await reply.getByText(whole).waitFor();
    assert.deepEqual(page.errors, []);
  });
}));
