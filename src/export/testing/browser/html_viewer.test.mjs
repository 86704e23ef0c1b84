// Headless Chromium opens a written HTML viewer page from a file URL: the
// fixture viewer fetches "./scene/lod-meta.json" and the tile it names, and
// both arrive from the page's own blocks, byte for byte.
// Usage: node html_viewer.test.mjs <splat_file>
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL, fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

function fnv1a(bytes) {
  let hash = 0x811c9dc5;
  for (const byte of bytes) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16);
}

const splatFile = process.argv[2];
const resources = fileURLToPath(new URL('./viewer', import.meta.url));
const folder = mkdtempSync(join(tmpdir(), 'html-viewer-browser-'));
let browser;
try {
  const stream = join(folder, 'stream');
  mkdirSync(join(stream, '0'), { recursive: true });
  const entry = Buffer.from(JSON.stringify({ tile: '0/tile 1.webp' }));
  const tile = randomBytes(70001);
  writeFileSync(join(stream, 'lod-meta.json'), entry);
  writeFileSync(join(stream, '0', 'tile 1.webp'), tile);
  const page = join(folder, 'viewer.html');
  const written = execFileSync(splatFile, ['html', stream, page, '--resources', resources,
                                           '--stream']).toString().trim();
  assert.equal(Number(written), readFileSync(page).length);

  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--headless=new'],
  });
  const tab = await browser.newPage();
  const errors = [];
  const requests = [];
  tab.on('pageerror', (error) => errors.push(String(error)));
  tab.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  tab.on('request', (request) => requests.push(request.url()));
  const pageUrl = pathToFileURL(page).href;
  await tab.goto(pageUrl);
  await tab.waitForFunction(() => document.getElementById('result').textContent !== '',
                            null, { timeout: 30000 });
  const result = JSON.parse(await tab.textContent('#result'));
  assert.deepEqual(result, {
    entry: { bytes: entry.length, digest: fnv1a(entry) },
    tile: { bytes: tile.length, digest: fnv1a(tile) },
    version: 2,
  });
  assert.deepEqual(errors, []);
  // Only the page itself and the object URLs of its own blocks.
  for (const url of requests) assert.ok(url === pageUrl || url.startsWith('blob:'), url);
  console.log('html viewer page: ok');
} finally {
  if (browser) await browser.close();
  rmSync(folder, { recursive: true, force: true });
}
