// The local port shared on a network. A peer in a network namespace listens
// on every address with a local token: 0.0.0.0 in one namespace, [::] in the
// other. Asked from the host end of its link (another machine, as far as the
// peer can tell), the token guards every route but /health, the client API
// included, whatever Host the request names, and the official OpenAI client
// chats with it. Asked inside its namespace over loopback, the rules of the
// dashboard on the same machine hold: the client API needs no token, a
// foreign Host is refused. Skipped where network namespaces cannot be made.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { test } from 'node:test';

import { chatText, messages, openai } from './clients.mjs';
import { ask } from './http_ask.mjs';
import { VirtualNetwork, netnsUnavailable } from './netns.mjs';
import { scenario, skipScenario } from './runner.mjs';

const kReply = 'Reply across the network';
const kAsker = fileURLToPath(new URL('./http_ask.mjs', import.meta.url));

// [what, request, status] -> [what, status], so that a failure lists every case.
const expected = (cases) => cases.map(([what, , status]) => [what, status]);

test('a port shared on the network asks every other machine for the token', async (t) => {
  const unavailable = netnsUnavailable({ turn: false });
  if (unavailable) {
    skipScenario(t, unavailable);
    return;
  }
  const net = VirtualNetwork.create();
  try {
    await scenario('lan_port', async (run) => {
      const fakes = await run.startFakes(['ollama'], { listen: net.servicesAddress });
      await fakes.command({ llm: 0, models: [{ name: 'lan-chat', loaded: true }], reply: kReply });
      for (const [i, bind] of [[0, '0.0.0.0'], [1, '[::]']]) {
        const options = net.peerOptions(i, undefined, { bind });
        const [peer] = await run.startRegistered([[`peer-${i}`, { llm: 0, ...options }]]);
        const { port } = new URL(peer.url);
        const token = peer.token;
        const own = `${options.reach}:${port}`;
        const named = `zurera-box.lan:${port}`;
        const forged = `127.0.0.1:${port}`;
        const chat = { model: 'lan-chat', messages, stream: false };

        const lan = [
          ['models with the token, the address', { path: '/v1/models', host: own, token }, 200],
          ['models with the token, a name', { path: '/v1/models', host: named, token }, 200],
          ['models without the token', { path: '/v1/models', host: own }, 401],
          ['settings, forged Host', { method: 'PUT', path: '/api/client/settings', host: forged, body: {} }, 401],
          ['client chat, forged Host', { method: 'POST', path: '/api/client/chat', host: forged, body: chat }, 401],
          ['status, forged Host', { path: '/api/client/status', host: forged }, 401],
          ['status through the alias', { path: '/api/peer/status', host: `localhost:${port}` }, 401],
          ['status with the token, a name', { path: '/api/client/status', host: named, token }, 200],
          ['client chat with the token', { method: 'POST', path: '/api/client/chat', host: named, token, body: chat }, 200],
          ['dashboard without the token', { path: '/', host: own }, 401],
          ['dashboard with the token', { path: '/', host: own, token }, 200],
          ['health', { path: '/health', host: named }, 200],
        ];
        const seen = [];
        for (const [what, request] of lan) seen.push([what, (await ask(peer.url, request)).status]);
        assert.deepEqual(seen, expected(lan), `${bind}: from the network`);
        assert.equal(await chatText(openai(peer), 'lan-chat'), kReply, `${bind}: the OpenAI client from the network`);

        const local = [
          ['status', { path: '/api/client/status' }, 200],
          ['status, foreign Host', { path: '/api/client/status', host: `evil.example:${port}` }, 403],
          ['models without the token', { path: '/v1/models' }, 401],
          ['models with the token', { path: '/v1/models', token }, 200],
        ];
        const loopbacks = bind === '[::]' ? [`http://127.0.0.1:${port}`, `http://[::1]:${port}`] : [`http://127.0.0.1:${port}`];
        for (const base of loopbacks) {
          const { program, args } = net.inside(i, process.execPath, [kAsker, base, JSON.stringify(local.map(([, r]) => r))]);
          const { stdout } = await promisify(execFile)(program, args, { timeout: 60_000 });
          const statuses = JSON.parse(stdout);
          assert.deepEqual(local.map(([what], k) => [what, statuses[k]]), expected(local), `${bind}: over loopback at ${base}`);
        }
      }
    });
  } finally {
    net.destroy();
  }
});
