// Headless Chromium against the test build of the loopback bridge:
//   1. a page of another origin, even one that knows the token, cannot open
//      the command socket;
//   2. the test page's calls go through the shim, its event comes before
//      its answer, and a local file arrives through fileUrl.
// Usage: node bridge.test.mjs <webview_test_host>
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const hostProgram = process.argv[2];
const folder = mkdtempSync(join(tmpdir(), 'bridge-browser-'));
const file = join(folder, 'a file.txt');
writeFileSync(file, 'file through the bridge');

const host = spawn(hostProgram, ['--bridge'], { stdio: ['ignore', 'pipe', 'inherit'] });
const lines = createInterface({ input: host.stdout });
const nextLine = () => new Promise((resolve) => lines.once('line', resolve));
const exited = new Promise((resolve) => host.once('exit', (code) => resolve(code)));

let browser;
let foreign;
try {
  const url = (await nextLine()).replace(/^URL /, '');
  const { origin, pathname } = new URL(url);
  const socketUrl = origin.replace('http:', 'ws:') + pathname.replace('index.html', 'ipc');

  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--headless=new'],
  });
  const page = await browser.newPage();

  // 1. Another origin.
  foreign = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  await page.goto(`http://127.0.0.1:${foreign.address().port}/`);
  const opened = await page.evaluate((target) => new Promise((resolve) => {
    const socket = new WebSocket(target);
    socket.onopen = () => resolve('opened');
    socket.onerror = () => resolve('refused');
  }), socketUrl);
  assert.equal(opened, 'refused');

  // 2. The test page.
  // The page writes its result, then reports it (which ends the host).
  const reported = nextLine();
  await page.goto(`${url}?file=${encodeURIComponent(file)}`);
  const report = JSON.parse((await reported).replace(/^REPORT /, ''));
  const result = JSON.parse(await page.textContent('#result'));
  assert.deepEqual(result, {
    echo: { a: 1, b: 'two' },
    answer: 'answered',
    eventsAtAnswer: [{ n: 7 }],
    failure: 'failed on purpose',
    unknown: 'Command no_such_command not found',
    bytes: { size: 6, text: 'bytes!' },
    bytesWithArgs: { size: 3, text: 'b+a', args: { tag: 'x' } },
    file: { status: 200, text: 'file through the bridge' },
  });
  assert.deepEqual(report, result);
  assert.equal(await exited, 0);
  console.log('bridge browser test passed');
} finally {
  if (browser) await browser.close();
  if (foreign) foreign.close();
  if (host.exitCode === null) host.kill('SIGTERM');
  rmSync(folder, { recursive: true, force: true });
}
