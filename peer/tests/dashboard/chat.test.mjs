// The dashboard's chat in a real browser: the peer core streams the fake
// Ollama server's reply (NDJSON, in whatever chunks the fake sends) through
// POST /api/client/chat. Model output is hostile: it is rendered as Markdown
// whose raw HTML is shown as text, sanitised, and nothing in it runs or is
// even refused by the page's Content-Security-Policy.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, outsideRequests, screenshot, startSetUpStack } from './harness.mjs';

const ndjson = (pieces) => `${pieces.map((content) => JSON.stringify({
  model: 'llama3.2', created_at: '2026-01-01T00:00:00Z', message: { role: 'assistant', content }, done: false,
})).join('\n')}\n${JSON.stringify({ model: 'llama3.2', message: { role: 'assistant', content: '' }, done: true, done_reason: 'stop' })}\n`;

describe('chat', () => {
  let stack;
  let fakes;
  let peer;
  let browser;
  let page;
  before(async () => {
    stack = await startSetUpStack();
    ({ fakes, peer, browser, page } = stack);
    await page.locator('[data-nav="chat"]').click();
    // A wide window with no sessions opens a new one with the first model.
    await page.locator('[data-chat-session]').getByText('New chat').waitFor();
    await page.locator('[data-model-picker]').getByText('llama3.2').waitFor();
  });
  after(() => stack?.stop());

  const assistant = () => page.locator('[data-role="assistant"] .chat-md');
  async function send(text) {
    await page.getByPlaceholder('Type a message… (Enter to send, Shift+Enter for newline)').fill(text);
    await page.keyboard.press('Enter');
  }
  const idle = () => eventually(async () => !(await page.getByRole('button', { name: 'Stop' }).isVisible()), 'the reply to end');

  test('a reply streamed in odd chunk splits renders once, as sanitised Markdown that runs nothing', async () => {
    const pieces = [
      'Grüße **fett** ✓ ',
      '<img src="x" onerror="window.__pwned = \'img\'">',
      '<script>window.__pwned = \'script\'</script>',
      '<div x-data x-init="window.__pwned = \'alpine\'">alpine</div>',
      '<a href="javascript:window.__pwned=\'href\'">click</a> ',
      '[md](javascript:window.__pwned=\'md\') [docs](https://example.com/docs) Ende',
    ];
    // Chunks of 7 bytes: lines, JSON strings and UTF-8 characters are all cut.
    await fakes.command({ chat_body: ndjson(pieces), split_every: 7 });
    await send('Say hello');
    await idle();
    const reply = assistant().last();
    const text = await reply.innerText();
    assert.equal((text.match(/Grüße/g) || []).length, 1, text);
    assert.match(text, /^Grüße fett ✓/);
    assert.match(text, /Ende$/);
    // HTML that the model wrote is shown as text, never parsed.
    assert.ok(text.includes(`<script>window.__pwned = 'script'</script>`), text);
    assert.ok(text.includes('<img src="x" onerror='), text);
    assert.equal(await reply.locator('strong').innerText(), 'fett');
    for (const selector of ['img', 'script', '[x-data]', '[x-init]', '[onerror]']) {
      assert.equal(await page.locator(`[data-chat-messages] ${selector}`).count(), 0, selector);
    }
    const links = await reply.locator('a').evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel')]));
    for (const [href] of links) assert.doesNotMatch(href ?? '', /^\s*javascript:/i);
    // A link opens a new window without referrer, never in place of the dashboard.
    assert.deepEqual(links.find(([href]) => href === 'https://example.com/docs'), ['https://example.com/docs', '_blank', 'noopener noreferrer']);
    // Clicking what is left of the hostile links runs nothing.
    for (const link of await reply.locator('a:not([href])').all()) await link.click({ noWaitAfter: true });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screenshot(page, 'chat-sanitised-reply');
    assert.deepEqual(await page.cspViolations(), []);

    // The session holds the reply as text, once.
    const [session] = (await peer.api('GET', '/api/client/chat/sessions')).sessions;
    const stored = await peer.api('GET', `/api/client/chat/sessions/${encodeURIComponent(session.id)}`);
    assert.deepEqual(stored.messages.map((m) => m.role), ['user', 'assistant']);
    assert.equal(stored.messages[1].content, pieces.join(''));
    assert.equal(stored.title, 'Say hello');
    assert.deepEqual(page.errors, []);
  });

  test('Stop ends the reply, keeps the partial text and saves it', async () => {
    await page.getByTitle('Clear messages').click();
    const words = Array.from({ length: 30 }, (_, i) => `word${i} `);
    await fakes.command({ chat_body: ndjson(words), piece_delay_ms: 250 });
    await send('Count slowly');
    await eventually(async () => (await assistant().last().innerText()).includes('word1'), 'the first words');
    await page.getByRole('button', { name: 'Stop' }).click();
    await idle();
    const partial = await assistant().last().innerText();
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await assistant().last().innerText(), partial, 'nothing arrives after Stop');
    assert.doesNotMatch(partial, /word29/);
    await fakes.command({ piece_delay_ms: 0 });

    await eventually(async () => {
      const [s] = (await peer.api('GET', '/api/client/chat/sessions')).sessions;
      const stored = await peer.api('GET', `/api/client/chat/sessions/${encodeURIComponent(s.id)}`);
      return stored.messages.at(-1)?.content.trim() === partial.trim();
    }, 'the partial reply to be saved');
  });

  test('a reply that fails before any text drops the empty answer and keeps the question', async () => {
    await page.getByTitle('Clear messages').click();
    await fakes.command({ chat_body: `${JSON.stringify({ error: 'model <b>exploded</b>' })}\n` });
    await send('Break please');
    const error = page.locator('[data-chat-error]');
    await error.waitFor();
    assert.equal(await error.innerText(), 'model <b>exploded</b>');
    assert.equal(await page.locator('[data-role="assistant"]').count(), 0);
    assert.equal(await page.locator('[data-role="user"]').last().innerText(), 'Break please');
    assert.deepEqual(outsideRequests(browser.requests, peer.url), []);
  });

  test('a model picked while a new chat is being made stays picked and is saved with it', async () => {
    await fakes.command({ models: [{ name: 'llama3.2', loaded: true }, { name: 'qwen2.5', loaded: true }] });
    await peer.api('POST', '/api/client/llm/servers/fake-ollama/attach');
    await page.reload();
    await page.locator('[data-nav="chat"]').click();
    const picker = page.locator('[data-model-picker]');
    await picker.getByText('llama3.2').waitFor();
    await picker.click();
    await page.getByRole('button', { name: /qwen2\.5/ }).waitFor();
    await picker.click();

    // The new session's creation is held until the other model is picked.
    let release;
    const held = new Promise((r) => { release = r; });
    let created = null;
    await page.route('**/api/client/chat/sessions', async (route) => {
      if (route.request().method() === 'POST') {
        await held;
        created = route.request().postDataJSON();
      }
      await route.continue();
    });
    const before = (await peer.api('GET', '/api/client/chat/sessions')).sessions.map((s) => s.id);
    await page.getByTitle('New chat').click();
    await picker.click();
    await page.getByRole('button', { name: /qwen2\.5/ }).click();
    release();
    await eventually(async () => created !== null, 'the new session to be made');
    assert.equal(created.model, 'llama3.2');
    await eventually(async () => !(await page.getByTitle('New chat').isDisabled()), 'the new session to be ready');
    assert.equal(await picker.locator('span').first().innerText(), 'qwen2.5');
    await page.unroute('**/api/client/chat/sessions');

    // The pick is saved with the new session, never with the one open before.
    const modelOf = async (id) => (await peer.api('GET', `/api/client/chat/sessions/${encodeURIComponent(id)}`)).model;
    await eventually(async () => {
      const ids = (await peer.api('GET', '/api/client/chat/sessions')).sessions.map((s) => s.id);
      return ids.length === before.length + 1 && await modelOf(ids.find((id) => !before.includes(id))) === 'qwen2.5';
    }, 'the new session to hold the picked model');
    for (const id of before) assert.equal(await modelOf(id), 'llama3.2');
  });
});
