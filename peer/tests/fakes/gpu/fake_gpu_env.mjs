// For the node-driven tests: installs the fake GPU tool as nvidia-smi on a
// PATH of its own under `dir`, answering from a copy of one fixture scenario
// (under `dir`/gpu, so a test may change it), and returns the environment a
// peer core needs to probe it.
import { chmodSync, copyFileSync, cpSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export function fakeGpuEnv(dir, scenario) {
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  copyFileSync(join(here, 'fake-gpu-tool'), join(bin, 'nvidia-smi'));
  chmodSync(join(bin, 'nvidia-smi'), 0o755);
  cpSync(join(here, 'fixtures', scenario), join(dir, 'gpu'), { recursive: true });
  return {
    PATH: `${bin}:${process.env.PATH}`, ZURERA_FAKE_GPU_FIXTURES: join(dir, 'gpu'), ZURERA_GPU_PROBE: 'force',
    ZURERA_GPU_PROBE_VENDORS: 'nvidia',
  };
}
