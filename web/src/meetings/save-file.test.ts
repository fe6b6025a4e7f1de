import { describe, expect, it } from 'vitest';
import { saveAndOpen, type SaveShell } from './save-file';

function fakeShell(answer: string | null) {
  const calls: string[] = [];
  const shell: SaveShell = {
    documentDir: async () => '/home/ann/Documents',
    join: async (...parts) => parts.join('/'),
    save: async (options) => (calls.push(`save ${options.defaultPath} ${JSON.stringify(options.filters)}`), answer),
    writeFile: async (path, bytes) => void calls.push(`write ${path} ${bytes.length}`),
    openPath: async (path) => void calls.push(`open ${path}`),
  };
  return { shell, calls };
}

describe('saveAndOpen', () => {
  it('proposes the name in Documents, writes where the user chose and opens it', async () => {
    const { shell, calls } = fakeShell('/home/ann/Desktop/q3.pdf');
    await expect(saveAndOpen(shell, 'q3.pdf', { name: 'PDF', extensions: ['pdf'] }, async () => new Uint8Array(3))).resolves.toBe('/home/ann/Desktop/q3.pdf');
    expect(calls).toEqual([
      'save /home/ann/Documents/q3.pdf [{"name":"PDF","extensions":["pdf"]}]',
      'write /home/ann/Desktop/q3.pdf 3',
      'open /home/ann/Desktop/q3.pdf',
    ]);
  });

  it('fetches nothing and writes nothing when the user cancels', async () => {
    const { shell, calls } = fakeShell(null);
    let fetched = false;
    await expect(saveAndOpen(shell, 'a.png', { name: 'PNG', extensions: ['png'] }, async () => ((fetched = true), new Uint8Array()))).resolves.toBeNull();
    expect(fetched).toBe(false);
    expect(calls).toHaveLength(1);
  });

  it('does not open a file whose fetch failed', async () => {
    const { shell, calls } = fakeShell('/tmp/r.pdf');
    await expect(saveAndOpen(shell, 'r.pdf', { name: 'PDF', extensions: ['pdf'] }, async () => Promise.reject(new Error('Report export failed (500)')))).rejects.toThrow('Report export failed (500)');
    expect(calls).toHaveLength(1);
  });
});
