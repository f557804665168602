// Shared by the browser tests: Debian's Chromium driven by playwright-core (nothing downloaded), a tiny static
// server for the built page, and the folder that keeps the screenshots.
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = resolve(process.env.FWK_WEBUI_DIR ?? join(here, '../../dist'));
export const shotDir = resolve(process.env.FWK_SCREENSHOTS ?? join(here, '../../test-results'));

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

// Serves the built page as a plain static preview: /api/mode answers 404, so the page uses its simulated service.
export async function serveStatic() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(distDir, path === '/' ? 'index.html' : path);
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((ok) => server.close(ok)) };
}

const flags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A browser with a fresh profile; close() removes the profile again.
export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'fwk-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.FWK_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: flags,
    viewport: { width: 920, height: 640 },
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function newPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.problems = problems;
  return page;
}

export async function screenshot(page, name) {
  mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: join(shotDir, `${name}.png`) });
}

export async function see(page, text, options = {}) {
  await page.getByText(text, { exact: true, ...options }).first().waitFor();
}

// Reads the QR code drawn on the page back into text.
export async function readQR(page) {
  const { jsQR } = { jsQR: (await import('jsqr')).default };
  const pixels = await page.evaluate(async () => {
    const svg = document.querySelector('svg.qr');
    const img = new Image();
    img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(new XMLSerializer().serializeToString(svg));
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = 360;
    canvas.height = 360;
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, 360, 360);
    g.drawImage(img, 20, 20, 320, 320);
    return Array.from(g.getImageData(0, 0, 360, 360).data);
  });
  return jsQR(Uint8ClampedArray.from(pixels), 360, 360)?.data ?? null;
}
