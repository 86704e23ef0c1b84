// Headless Chromium opens a written HTML viewer page from a file URL: the
// fixture viewer fetches "./scene/lod-meta.json" and the tile it names, and
// both arrive from the page's own blocks, byte for byte.
// With the engine and the resources holding the bundled viewer, a real SOG's
// page loads without a console error, asking only for embedded files.
// Usage: node html_viewer.test.mjs <splat_file> [<quendar> <resource folder>]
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

// A binary splat PLY of `count` splats on a small grid.
function splatPly(count) {
  const names = ['x', 'y', 'z', 'f_dc_0', 'f_dc_1', 'f_dc_2', 'opacity', 'scale_0', 'scale_1',
                 'scale_2', 'rot_0', 'rot_1', 'rot_2', 'rot_3'];
  const header = ['ply', 'format binary_little_endian 1.0', `element vertex ${count}`,
                  ...names.map((name) => `property float ${name}`), 'end_header', ''].join('\n');
  const body = Buffer.alloc(count * names.length * 4);
  for (let i = 0; i < count; i++) {
    const row = [i % 10, Math.floor(i / 10) % 10, Math.floor(i / 100), 0.5, 0.2, 0.1, 2, -3, -3,
                 -3, 1, 0, 0, 0];
    row.forEach((value, k) => body.writeFloatLE(value, (i * names.length + k) * 4));
  }
  return Buffer.concat([Buffer.from(header), body]);
}

// Opens `page` and collects its errors and requests until the network is idle.
async function openPage(browser, page) {
  const tab = await browser.newPage();
  const errors = [];
  const requests = [];
  tab.on('pageerror', (error) => errors.push(String(error)));
  tab.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  tab.on('request', (request) => requests.push(request.url()));
  const pageUrl = pathToFileURL(page).href;
  await tab.goto(pageUrl, { waitUntil: 'networkidle', timeout: 60000 });
  return { tab, errors, requests, pageUrl };
}

function onlyEmbedded(requests, pageUrl) {
  for (const url of requests) {
    assert.ok(url === pageUrl || url.startsWith('blob:') || url.startsWith('data:'), url);
  }
}

const [splatFile, quendar, bundledResources] = process.argv.slice(2);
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
  const { tab, errors, requests, pageUrl } = await openPage(browser, page);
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
  onlyEmbedded(requests, pageUrl);
  console.log('fixture viewer page: ok');

  if (quendar && bundledResources) {
    writeFileSync(join(folder, 'splat.ply'), splatPly(1000));
    const sog = join(folder, 'scene.sog');
    execFileSync(splatFile, ['sog', join(folder, 'splat.ply'), sog, '--engine', quendar],
                 { env: { ...process.env, CORVANE_ALLOW_CPU_GPU: '1' } });
    const real = join(folder, 'real.html');
    execFileSync(splatFile, ['html', sog, real, '--resources', bundledResources]);
    const opened = await openPage(browser, real);
    assert.deepEqual(opened.errors, []);
    onlyEmbedded(opened.requests, opened.pageUrl);
    console.log('bundled viewer page: ok');
  }
} finally {
  if (browser) await browser.close();
  rmSync(folder, { recursive: true, force: true });
}
