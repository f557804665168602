import { defineConfig } from 'vite';

// Relative asset URLs: the page is served from fwk-ui://app/ by the desktop shell and from / by the browser mode.
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    target: 'es2020',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: { include: ['tests/unit/**/*.test.ts'] },
});
