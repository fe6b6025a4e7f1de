// A private session bus with gnome-keyring's secrets service on it, for flows that need the real
// credential store: the bus has no service files, so nothing of the machine's user is started.
// Needs dbus-daemon, dbus-send and gnome-keyring-daemon (scripts/setup installs them).

import { execFile, spawn } from 'node:child_process';
import { mkdirSync, chmodSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

/** @returns {Promise<{address: string, environment: Record<string, string>, stop: () => Promise<void>}>} */
export async function startKeyring(folder, { password = 'zarn-e2e', startTimeoutMs = 10_000 } = {}) {
  for (const sub of ['data', 'config', 'cache', 'run']) mkdirSync(join(folder, sub), { recursive: true });
  chmodSync(join(folder, 'run'), 0o700);
  const environment = {
    HOME: folder,
    XDG_DATA_HOME: join(folder, 'data'),
    XDG_CONFIG_HOME: join(folder, 'config'),
    XDG_CACHE_HOME: join(folder, 'cache'),
    XDG_RUNTIME_DIR: join(folder, 'run'),
  };
  const config = join(folder, 'bus.conf');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${join(folder, 'run')}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--print-address=1', '--nofork'], {
    env: { ...process.env, ...environment },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('dbus-daemon printed no address in time')), startTimeoutMs);
    bus.stdout.setEncoding('utf8');
    bus.stdout.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, end));
      }
    });
    bus.once('exit', () => reject(new Error('dbus-daemon ended before printing its address')));
  });
  const busEnvironment = { ...environment, DBUS_SESSION_BUS_ADDRESS: address };
  const keyringEnvironment = { ...process.env, ...busEnvironment };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'GNOME_KEYRING_CONTROL', 'SSH_AUTH_SOCK']) delete keyringEnvironment[name];
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: keyringEnvironment,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  keyring.stdin.end(password);
  const deadline = Date.now() + startTimeoutMs;
  for (;;) {
    const { stdout } = await run('dbus-send', [
      `--bus=${address}`,
      '--print-reply',
      '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner',
      'string:org.freedesktop.secrets',
    ]);
    if (stdout.includes('boolean true')) break;
    if (Date.now() > deadline) throw new Error('gnome-keyring-daemon did not take org.freedesktop.secrets in time');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const ended = (child) => new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  return {
    address,
    environment: busEnvironment,
    async stop() {
      keyring.kill('SIGTERM');
      await ended(keyring);
      bus.kill('SIGTERM');
      await ended(bus);
    },
  };
}
