import { defineConfig, type Plugin } from 'vite';

// The page should stay small: print how much JavaScript it ships, before compression.
const reportScriptSize = (): Plugin => ({
  name: 'report-script-size',
  apply: 'build',
  generateBundle(_, bundle) {
    const bytes = Object.values(bundle).reduce((sum, out) => sum + (out.type === 'chunk' ? new TextEncoder().encode(out.code).length : 0), 0);
    console.log(`web UI: ${bytes} bytes of JavaScript (${(bytes / 1024).toFixed(1)} KiB) before compression`);
  },
});

// Relative asset URLs: the page is served from fwk-ui://app/ by the desktop shell and from / by the browser mode.
export default defineConfig({
  base: './',
  plugins: [reportScriptSize()],
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'es2020',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: { include: ['tests/unit/**/*.test.ts'] },
});
