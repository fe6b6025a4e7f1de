// The harness page's script: the page module, reachable from the test as `window.ipc`.
import * as ipc from '../src/ipc/index.ts';

window.ipc = ipc;
