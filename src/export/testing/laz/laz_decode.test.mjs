// node laz_decode.test.mjs LAS_FILE_PROGRAM
//
// Writes clouds of several sizes and shapes as plain LAS and as LAZ with
// the las_file program, decodes every LAZ file with laz-perf and requires
// the decoded records to equal the plain file's byte for byte, with the
// same header counts, scales, offsets and bounds.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createLazPerf } from 'laz-perf';

const lasFile = process.argv[2];
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'laz-check-'));
let failures = 0;

function fail(message) {
  console.error(`FAIL ${message}`);
  failures += 1;
}

// A small seeded generator, so every run checks the same clouds.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A binary PLY of random walks with repeated points, equal and jumping
// coordinates; 16-bit colours at their extremes and in between.
function writePly(file, count, color, seed) {
  const random = generator(seed);
  let header = `ply\nformat binary_little_endian 1.0\nelement vertex ${count}\n`;
  header += 'property double x\nproperty double y\nproperty double z\n';
  if (color) header += 'property ushort red\nproperty ushort green\nproperty ushort blue\n';
  header += 'end_header\n';
  const stride = 24 + (color ? 6 : 0);
  const body = Buffer.alloc(count * stride);
  let x = 1000, y = -2000, z = 50;
  let rgb = [0, 0, 0];
  for (let i = 0; i < count; i++) {
    const r = random();
    if (r < 0.1) {
      // the same point again
    } else if (r < 0.15) {
      x += (random() - 0.5) * 20000;
      z += (random() - 0.5) * 5000;
    } else if (r < 0.25) {
      y += (random() - 0.5) * 0.01;  // x and z stay equal
    } else {
      x += (random() - 0.5) * 0.5;
      y += (random() - 0.5) * 0.5;
      z += (random() - 0.5) * 0.1;
    }
    const c = random();
    if (c < 0.2) rgb = [0, 0, 0];
    else if (c < 0.4) rgb = [65535, 65535, 65535];
    else if (c < 0.5) rgb = [65535, 0, 65535];
    else if (c < 0.8) rgb = [0, 1, 2].map(() => Math.floor(random() * 65536));
    const at = i * stride;
    body.writeDoubleLE(x, at);
    body.writeDoubleLE(y, at + 8);
    body.writeDoubleLE(z, at + 16);
    if (color) rgb.forEach((v, k) => body.writeUInt16LE(v, at + 24 + 2 * k));
  }
  fs.writeFileSync(file, Buffer.concat([Buffer.from(header), body]));
}

function run(args) {
  return spawnSync(lasFile, args, { encoding: 'utf8' });
}

const lazPerf = await createLazPerf();

function decode(file) {
  const bytes = fs.readFileSync(file);
  const data = lazPerf._malloc(bytes.length);
  lazPerf.HEAPU8.set(bytes, data);
  const reader = new lazPerf.LASZip();
  try {
    reader.open(data, bytes.length);
    const count = reader.getCount();
    const length = reader.getPointLength();
    const point = lazPerf._malloc(length);
    const out = Buffer.alloc(count * length);
    for (let i = 0; i < count; i++) {
      reader.getPoint(point);
      out.set(lazPerf.HEAPU8.subarray(point, point + length), i * length);
    }
    lazPerf._free(point);
    return { count, length, format: reader.getPointFormat(), header: bytes, points: out };
  } finally {
    reader.delete();
    lazPerf._free(data);
  }
}

const sizes = [1, 49999, 50000, 50001, 1000000];
for (const [index, count] of sizes.entries()) {
  for (const color of [false, true]) {
    const name = `${count} points, format ${color ? 2 : 0}`;
    const ply = path.join(dir, 'cloud.ply');
    const las = path.join(dir, 'cloud.las');
    const laz = path.join(dir, 'cloud.laz');
    const classes = path.join(dir, 'classes.bin');
    writePly(ply, count, color, 17 + index);
    // Every class code in turn.
    fs.writeFileSync(classes, Buffer.from(Array.from({ length: count }, (_, i) => i % 256)));
    for (const [out, extra] of [[las, []], [laz, ['--laz']]]) {
      const result = run([ply, out, '--classes', classes, ...extra]);
      if (result.status !== 0 || result.stdout.trim() !== `points: ${count}`) {
        fail(`${name}: las_file ${extra.join(' ')} said ${result.stdout}${result.stderr}`);
      }
    }
    const plain = fs.readFileSync(las);
    const decoded = decode(laz);
    const offset = plain.readUInt32LE(96);
    if (decoded.count !== count) fail(`${name}: laz-perf counts ${decoded.count}`);
    if (decoded.format !== (color ? 2 : 0)) fail(`${name}: laz-perf sees format ${decoded.format}`);
    // Counts by return, scales, offsets and bounds.
    if (Buffer.compare(plain.subarray(105, 227), decoded.header.subarray(105, 227)) !== 0) {
      fail(`${name}: the headers' counts or bounds differ`);
    }
    if ((decoded.header[104] & 0x80) === 0) fail(`${name}: no compressed flag`);
    if (Buffer.compare(plain.subarray(offset), decoded.points) !== 0) {
      fail(`${name}: the decoded records differ from the plain file's`);
    }
    console.log(`${name}: ${plain.length} bytes plain, ${decoded.header.length} compressed`);
    for (const file of [ply, las, laz, classes]) fs.rmSync(file);
  }
}

// LAS 1.4 LAZ is refused without leaving a file.
{
  const ply = path.join(dir, 'small.ply');
  const laz = path.join(dir, 'small.laz');
  writePly(ply, 10, true, 3);
  const result = run([ply, laz, '--las14', '--laz']);
  const expected =
    'Failed to start the LAS file: LAZ compression of LAS 1.4 point formats is not available in this build';
  if (result.status !== 1 || result.stderr.trim() !== expected) fail(`LAS 1.4 LAZ: ${result.stderr}`);
  if (fs.existsSync(laz)) fail('LAS 1.4 LAZ left a file');
}

fs.rmSync(dir, { recursive: true, force: true });
if (failures) process.exit(1);
console.log('every LAZ file decodes to the plain records');
