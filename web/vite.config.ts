import { defineConfig } from 'vite';

// Two pages, one per window. The build output is compressed into the executable's asset table, so it
// must be self-contained: no inline scripts (the pages' content security policy admits none) and
// absolute "/assets/..." addresses, which resolve the same under app://localhost and under the test
// shell's loopback origin.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    reportCompressedSize: false,
    rolldownOptions: {
      // The UI libraries mark their modules "use client" for server renderers; these pages have none.
      onLog(level, log, handler) {
        if (log.code === 'MODULE_LEVEL_DIRECTIVE') return;
        handler(level, log);
      },
      input: {
        main: 'index.html',
        recorderBar: 'recorder-bar.html',
      },
      output: {
        // What both pages load (React, the page transport, the shared styles) goes into one chunk.
        codeSplitting: { groups: [{ name: 'shared', minShareCount: 2 }] },
      },
    },
  },
});
