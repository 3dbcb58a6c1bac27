// A thermal pause: the provider's GPU (a fake nvidia-smi) runs hot, its
// thermal guard pauses its jobs and a consumer is refused; once the GPU has
// cooled the guard resumes them and the consumer is served again.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { chatText, messages, openai } from './clients.mjs';
import { eventually, scenario } from './runner.mjs';
import { kSwarm, seesModels, startSwarm } from './swarm_support.mjs';

// Sets every GPU's temperature in the fake tool's answer.
function setTemperature(peer, celsius) {
  const file = join(peer.dir, 'gpu', 'nvidia-smi', 'query.out');
  const lines = readFileSync(file, 'utf8').trim().split('\n').map((line) => {
    const fields = line.split(', ');
    fields[8] = String(celsius);
    return fields.join(', ');
  });
  writeFileSync(file, `${lines.join('\n')}\n`);
}

test('a hot GPU pauses the provider and a cool one resumes it', () => scenario('thermal', async (run) => {
  const guard = { gpu_thermal_guard_enabled: true, gpu_thermal_threshold_c: 80, gpu_thermal_duration_secs: 0, gpu_thermal_cooldown_c: 60, gpu_thermal_auto_resume: true };
  const [alpha, foxtrot] = await startSwarm(run, [
    ['alpha', [{ name: 'alpha-chat', loaded: true }], 'Reply from alpha'],
    ['foxtrot', [{ name: 'foxtrot-chat', loaded: true }], 'Reply from foxtrot', { gpu: 'nvidia', config: guard }],
  ]);
  setTemperature(foxtrot, 50);
  await seesModels(alpha, ['foxtrot-chat']);
  const client = openai(alpha);
  assert.equal(await chatText(client, 'foxtrot-chat'), 'Reply from foxtrot');

  setTemperature(foxtrot, 91);
  const hot = await eventually(async () => {
    const status = await foxtrot.status();
    return status.gpu_thermal_guard?.active ? status : null;
  }, 'the thermal guard to pause foxtrot');
  assert.equal(hot.gpu_thermal_guard.peak_temp_c, 91);
  assert.equal(hot.swarms.find((s) => s.swarm_id === kSwarm).thermal_paused, true);
  // Foxtrot refuses; once its next announcement has reached alpha, alpha no longer offers it at all.
  const refused = await client.chat.completions.create({ model: 'foxtrot-chat', messages }).catch((e) => e);
  assert.equal(refused.status, 502, String(refused));
  assert.match(refused.message, /maintenance|No network advertises model foxtrot-chat/);

  setTemperature(foxtrot, 45);
  await eventually(async () => !(await foxtrot.status()).gpu_thermal_guard?.active, 'the thermal guard to resume foxtrot');
  await eventually(async () => (await chatText(client, 'foxtrot-chat')) === 'Reply from foxtrot', 'foxtrot to serve again', 60_000);
}));
