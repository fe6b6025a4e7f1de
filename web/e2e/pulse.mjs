// A private PulseAudio server with null sinks (speakers, and a microphone fed by a sink's monitor), for
// flows that record: the program's capture connects to it through PULSE_SERVER. Nothing of the
// machine's sound server is touched.

import { execFile, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

/** @returns {Promise<{server: string, stop: () => Promise<void>}>} */
export async function startPulse(folder, { startTimeoutMs = 10_000 } = {}) {
  for (const sub of ['runtime', 'state', 'xdg', 'config']) {
    mkdirSync(join(folder, sub), { recursive: true });
    chmodSync(join(folder, sub), 0o700);
  }
  const socket = join(folder, 'native');
  const script = join(folder, 'server.pa');
  writeFileSync(
    script,
    `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 channels=2 norewinds=1 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 norewinds=1 sink_properties=device.description=Microphone_feed
load-module module-remap-source master=mic_feed.monitor source_name=test_mic source_properties=device.description=Test_microphone
set-default-sink speakers
set-default-source test_mic
`,
  );
  const environment = {
    ...process.env,
    HOME: folder,
    PULSE_RUNTIME_PATH: join(folder, 'runtime'),
    PULSE_STATE_PATH: join(folder, 'state'),
    XDG_RUNTIME_DIR: join(folder, 'xdg'),
    XDG_CONFIG_HOME: join(folder, 'config'),
  };
  for (const name of ['PULSE_SERVER', 'DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete environment[name];
  const daemon = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '--use-pid-file=no', '--log-target=stderr', '--log-level=error', '-F', script],
    { env: environment, stdio: 'ignore' },
  );
  const server = `unix:${socket}`;
  const deadline = Date.now() + startTimeoutMs;
  for (;;) {
    if (daemon.exitCode !== null) throw new Error('pulseaudio ended during start-up');
    try {
      await run('pactl', ['info'], { env: { ...environment, PULSE_SERVER: server } });
      break;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`pulseaudio did not answer in time: ${error.message}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  return {
    server,
    async stop() {
      if (daemon.exitCode !== null) return;
      daemon.kill('SIGTERM');
      await new Promise((resolve) => daemon.once('exit', resolve));
    },
  };
}
