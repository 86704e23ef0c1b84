// What the browser tests share: the built corvane serving the bridge with
// scratch HOME and XDG folders, and Debian's Chromium through
// playwright-core.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { crc32, deflateSync, inflateSync } from "node:zlib";
import { chromium } from "playwright-core";

export const shotsDir = new URL("./shots/", import.meta.url).pathname;

// A scratch HOME with its XDG folders, so corvane touches nothing of the
// user's.
function scratchHome() {
  const home = mkdtempSync(join(tmpdir(), "corvane-e2e-"));
  const env = { ...process.env, HOME: home };
  for (const [name, folder] of [
    ["XDG_CONFIG_HOME", ".config"],
    ["XDG_DATA_HOME", ".local/share"],
    ["XDG_CACHE_HOME", ".cache"],
    ["XDG_STATE_HOME", ".local/state"],
  ]) {
    env[name] = join(home, folder);
    mkdirSync(env[name], { recursive: true });
  }
  return { home, env };
}

// Starts the built corvane (CORVANE_BIN) with `args`; `stop` ends it and
// removes its HOME.
export function spawnCorvane(args, extraEnv = {}) {
  const program = process.env.CORVANE_BIN;
  if (!program) throw new Error("CORVANE_BIN must name the built corvane");
  const { home, env } = scratchHome();
  // In a process group of its own, so that stopping it also ends the web
  // and GPU helper processes of its window.
  const child = spawn(program, args, {
    env: { ...env, ...extraEnv },
    stdio: ["ignore", "pipe", "inherit"],
    detached: true,
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await exited;
    }
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // The group has already gone.
    }
    // A helper may still be writing its cache below HOME for a moment; a
    // scratch folder left in the temporary directory fails no test.
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
    } catch (error) {
      console.log(`# left ${home}: ${error.message}`);
    }
  };
  return { child, home, stop };
}

// Starts `corvane --bridge [--frontend dir]` with `env` added to its
// environment; resolves once it prints its "Corvane bridge: <url>" line.
export async function startCorvane({ frontend, env = {} } = {}) {
  const corvane = spawnCorvane(["--bridge", ...(frontend ? ["--frontend", frontend] : [])], env);
  const lines = createInterface({ input: corvane.child.stdout });
  const url = await new Promise((resolve, reject) => {
    corvane.child.once("exit", (code) => reject(new Error(`corvane ended (${code}) before serving`)));
    lines.on("line", (line) => {
      const match = /^Corvane bridge: (\S+)$/.exec(line);
      if (match) resolve(match[1]);
    });
  });
  return { ...corvane, url, base: url.replace(/index\.html$/, "") };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--headless=new", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"],
  });
}

// Runs in the page before its scripts: a "plugin:dialog|…" call sent on the
// bridge's socket is answered in the page with the next of
// window.__e2eDialogAnswers (the user's choice), when a test queued one;
// otherwise it goes to corvane.
export function answerDialogsInPage() {
  const answers = [];
  Object.defineProperty(window, "__e2eDialogAnswers", { value: answers });
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (frame) {
    if (typeof frame === "string" && answers.length > 0) {
      const message = JSON.parse(frame);
      if (typeof message.cmd === "string" && message.cmd.startsWith("plugin:dialog|")) {
        const ok = answers.shift();
        setTimeout(() => this.onmessage?.({ data: JSON.stringify({ id: message.id, ok }) }), 0);
        return;
      }
    }
    return send.call(this, frame);
  };
}

// A PNG from its header and filtered rows, with the chunks' lengths and CRCs.
function pngFile(header, rows) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type), data])));
    return Buffer.concat([length, Buffer.from(type), data, crc]);
  };
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

function pngHeader(width, height, colourType) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, colourType, 0, 0, 0], 8);
  return header;
}

// A grey PNG of the given size.
export function greyPng(width, height) {
  const rows = Buffer.alloc((width + 1) * height, 0x80);
  for (let y = 0; y < height; y++) rows[y * (width + 1)] = 0;
  return pngFile(pngHeader(width, height, 0), rows);
}

// An RGB PNG whose pixel (x, y) has the colour colourAt(x, y).
export function rgbPng(width, height, colourAt) {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set(colourAt(x, y), y * (width * 3 + 1) + 1 + x * 3);
  }
  return pngFile(pngHeader(width, height, 2), rows);
}

// A binary PLY of `count` coloured points on a 20 × 20 square rising from
// z 0 to 5 along x, written as the reconstruction writes its clouds.
export function writeCloud(path, count) {
  const header = `ply\nformat binary_little_endian 1.0\nelement vertex ${count}\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n`;
  const body = Buffer.alloc(count * 15);
  const side = Math.ceil(Math.sqrt(count));
  for (let i = 0; i < count; i++) {
    const u = (i % side) / (side - 1);
    const v = Math.floor(i / side) / (side - 1);
    body.writeFloatLE(-10 + 20 * u, i * 15);
    body.writeFloatLE(-10 + 20 * v, i * 15 + 4);
    body.writeFloatLE(5 * u, i * 15 + 8);
    body.writeUInt8(Math.round(255 * u), i * 15 + 12);
    body.writeUInt8(Math.round(255 * v), i * 15 + 13);
    body.writeUInt8(128, i * 15 + 14);
  }
  writeFileSync(path, Buffer.concat([Buffer.from(header, "ascii"), body]));
}

// A splat PLY of n gaussians with SH degree 1: a coloured disc of splats
// on a grid, opaque and small; every higher SH coefficient is `shRest`.
export function writeSplatDisc(path, n, shRest = 0) {
  const names = ["x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", ...Array.from({ length: 9 }, (_, i) => `f_rest_${i}`), "opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"];
  const header = `ply\nformat binary_little_endian 1.0\nelement vertex ${n}\n${names.map((name) => `property float ${name}\n`).join("")}end_header\n`;
  const body = new Float32Array(n * names.length);
  const side = Math.ceil(Math.sqrt(n));
  for (let i = 0; i < n; i++) {
    const u = (i % side) / side - 0.5;
    const v = Math.floor(i / side) / side - 0.5;
    const row = [u * 2, v * 2, 0.1 * Math.sin(u * 6), 1.5 * u + 0.5, 1.5 * v + 0.5, 0.8, ...Array(9).fill(shRest), 4, Math.log(0.015), Math.log(0.015), Math.log(0.015), 1, 0, 0, 0];
    body.set(row, i * names.length);
  }
  writeFileSync(path, Buffer.concat([Buffer.from(header), Buffer.from(body.buffer)]));
}

// A streamed view made by the engine (QUENDAR_BIN) in `work`/stream from
// the splat PLY at `plyPath`: two tiles split at x = 0, one block each,
// written beside it. Resolves to the tile records and the stream folder.
export function buildSplatStream(work, plyPath) {
  const bytes = readFileSync(plyPath);
  const end = bytes.indexOf("end_header\n") + "end_header\n".length;
  const head = bytes.subarray(0, end).toString("latin1");
  const width = head.split("\n").filter((line) => line.startsWith("property")).length;
  const body = new Float32Array(bytes.buffer.slice(bytes.byteOffset + end, bytes.byteOffset + bytes.length));
  const rows = [[], []];
  for (let i = 0; i < body.length / width; i++) rows[body[i * width] < 0 ? 0 : 1].push(body.subarray(i * width, (i + 1) * width));
  const tiles = rows.map((part, index) => {
    const out = new Float32Array(part.length * width);
    part.forEach((row, i) => out.set(row, i * width));
    const ply = join(work, `tile-${index}.ply`);
    writeFileSync(ply, Buffer.concat([Buffer.from(head.replace(/element vertex \d+/, `element vertex ${part.length}`), "latin1"), Buffer.from(out.buffer)]));
    return { index, ply, core: { u: index === 0 ? [null, 0] : [0, null], v: [null, null] }, splatCount: part.length, lodStale: false, scale: 1 };
  });
  writeFileSync(join(work, "blocks.json"), JSON.stringify({ version: 1, tree: { lo: { block: 0 }, hi: { block: 1 } }, blocks: [{}, {}] }));
  const manifest = { version: 1, blocks_json: join(work, "blocks.json"), sh_degree: 1, lod_levels: 1, tiles: tiles.map((t) => ({ block: t.index, levels: { 0: t.ply } })) };
  writeFileSync(join(work, "manifest.json"), JSON.stringify(manifest));
  const stream = join(work, "stream");
  execFileSync(process.env.QUENDAR_BIN, ["ply_to_streamed_sog", "--mode", "build", "--input_manifest", join(work, "manifest.json"), "--output_path", stream], {
    env: { ...process.env, CORVANE_ALLOW_CPU_GPU: "1" },
    stdio: ["ignore", "ignore", "inherit"],
  });
  return { tiles, stream };
}

// The canvas of the splat viewer's test page: the sum of its colour
// values, the pixels that differ from `background` ([r, g, b]) with a mask
// of them on a grid of 20 by 20 pixel cells (a cell counts when half its
// pixels are drawn), and the pixels near `colour`, when one is given.
export function splatCanvas(page, background, colour = null) {
  return page.evaluate(([bg, wanted]) => {
    const canvas = document.getElementById("canvas");
    const copy = document.createElement("canvas");
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context = copy.getContext("2d");
    context.drawImage(canvas, 0, 0);
    const { data } = context.getImageData(0, 0, copy.width, copy.height);
    let drawn = 0;
    let sum = 0;
    let coloured = 0;
    const cells = new Map();
    for (let i = 0; i < data.length; i += 4) {
      sum += data[i] + data[i + 1] + data[i + 2];
      if (wanted && Math.abs(data[i] - wanted[0]) + Math.abs(data[i + 1] - wanted[1]) + Math.abs(data[i + 2] - wanted[2]) <= 40) coloured++;
      if (Math.abs(data[i] - bg[0]) + Math.abs(data[i + 1] - bg[1]) + Math.abs(data[i + 2] - bg[2]) <= 30) continue;
      drawn++;
      const pixel = i / 4;
      const cell = `${Math.floor((pixel % copy.width) / 20)},${Math.floor(pixel / copy.width / 20)}`;
      cells.set(cell, (cells.get(cell) ?? 0) + 1);
    }
    return { drawn, sum, coloured, cells: [...cells].filter(([, n]) => n >= 200).map(([cell]) => cell) };
  }, [background, colour]);
}

// The pixels of an 8-bit, non-interlaced RGB or RGBA PNG (as screenshots
// are): width, height and RGBA bytes, row by row.
export function pngPixels(png) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString("ascii", offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.ok(body[8] === 8 && (body[9] === 2 || body[9] === 6) && body[12] === 0, "an 8-bit RGB(A) PNG");
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === "IDAT") data.push(body);
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? rows[y * stride + x - channels] : 0;
      const b = y > 0 ? rows[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? rows[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
      rows[y * stride + x] = raw[y * (stride + 1) + 1 + x] + predicted;
    }
  }
  const rgba = Buffer.alloc(width * height * 4, 255);
  for (let i = 0; i < width * height; i++) rows.copy(rgba, i * 4, i * channels, i * channels + channels);
  return { width, height, rgba };
}

// The page's title once `done` accepts it (polled: the page's policy allows
// no evaluated predicates), after at most four minutes.
export async function pageTitle(page, done) {
  let title = await page.title();
  for (let polls = 0; polls < 960 && !done(title); polls++) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    title = await page.title();
  }
  return title;
}
