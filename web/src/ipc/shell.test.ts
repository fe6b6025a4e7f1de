import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';

// The shell wrappers use the page's runtime, so this file stands up a minimal program page: an
// app: location and a fetch that records the calls.
const posted: { url: string; body: unknown }[] = [];
let ipc: typeof import('./index');

beforeAll(async () => {
  vi.stubGlobal('window', { location: new URL('app://localhost/index.html') });
  vi.stubGlobal('fetch', async (url: string, init: { body: string }) => {
    posted.push({ url, body: JSON.parse(init.body) });
    return { status: 200, text: async () => 'null' };
  });
  ipc = await import('./index');
});

afterAll(() => {
  vi.unstubAllGlobals();
});

describe('shell wrappers', () => {
  it('install the delivery entry point on the page', () => {
    const deliver = (globalThis as unknown as { window: { __ZARN_IPC__?: { deliver: unknown } } }).window.__ZARN_IPC__;
    expect(typeof deliver?.deliver).toBe('function');
  });

  it.each([
    ['dialog.open', () => ipc.dialog.open({ multiple: true }), 'plugin:dialog|open', { options: { multiple: true } }],
    ['dialog.save', () => ipc.dialog.save({ defaultPath: 'a.pdf' }), 'plugin:dialog|save', { options: { defaultPath: 'a.pdf' } }],
    ['dialog.message', () => ipc.dialog.message('Saved', { kind: 'info' }), 'plugin:dialog|message', { message: 'Saved', kind: 'info' }],
    ['notification.isPermissionGranted', () => ipc.notification.isPermissionGranted(), 'plugin:notification|is_permission_granted', {}],
    ['notification.requestPermission', () => ipc.notification.requestPermission(), 'plugin:notification|request_permission', {}],
    ['notification.sendNotification', () => ipc.notification.sendNotification({ title: 'T', body: 'B' }), 'plugin:notification|notify', { options: { title: 'T', body: 'B' } }],
    ['process.relaunch', () => ipc.process.relaunch(), 'plugin:process|restart', {}],
    ['opener.openUrl', () => ipc.opener.openUrl('https://example.org'), 'open_in_default_browser', { url: 'https://example.org' }],
    ['opener.openPath', () => ipc.opener.openPath('/home/u/Documents'), 'open_path', { path: '/home/u/Documents' }],
  ])('%s calls %s', async (_name, call, command, args) => {
    posted.length = 0;
    await call();
    expect(posted).toEqual([{ url: `ipc://localhost/${encodeURIComponent(command)}`, body: args }]);
  });
});
