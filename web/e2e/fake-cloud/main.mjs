// Runs the fake cloud as its own process, for tests and benchmarks that are not written in Node:
//
//   node web/e2e/fake-cloud/main.mjs [--port N] [--control-port N]
//
// It prints one line of JSON once it listens ({port, controlUrl, caFile, spkiSha256, hosts,
// connectTo, chromiumArgs}) and runs until its standard input closes or it gets SIGTERM/SIGINT.
// --port 443 needs root.

import { parseArgs } from 'node:util';
import { startFakeCloud } from './server.mjs';

const { values } = parseArgs({
  options: { port: { type: 'string', default: '0' }, 'control-port': { type: 'string', default: '0' } },
});
const port = Number(values.port);
const controlPort = Number(values['control-port']);
if (!Number.isInteger(port) || port < 0 || port > 65535 || !Number.isInteger(controlPort) || controlPort < 0 || controlPort > 65535) {
  console.error('usage: node main.mjs [--port N] [--control-port N]');
  process.exit(2);
}

const cloud = await startFakeCloud({ port, controlPort });
process.stdout.write(`${JSON.stringify({
  port: cloud.port,
  controlUrl: cloud.controlUrl,
  caFile: cloud.caFile,
  spkiSha256: cloud.spkiSha256,
  hosts: cloud.hosts,
  connectTo: cloud.connectTo(),
  chromiumArgs: cloud.chromiumArgs(),
})}\n`);

let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await cloud.close();
  process.exit(0);
};
process.stdin.on('end', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
