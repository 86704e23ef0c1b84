// Judges the GLB files the mesh tools write with the glTF validator: the
// converter's textured and untextured files, the GLB writer's with and
// without texture and with 16- and 32-bit indices, and the GLB inside every
// b3dm tile. Any error or warning fails the run.
//
// usage: node validate.test.mjs MESH_FILE TEXTURE_PNG
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import validator from 'gltf-validator';

const [meshFile, texturePng] = process.argv.slice(2);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'glb-validator-'));
let failures = 0;

function run(...args) {
  return execFileSync(meshFile, args, { encoding: 'utf8' }).trim();
}

async function judge(label, bytes) {
  const report = await validator.validateBytes(new Uint8Array(bytes), { uri: label });
  const { numErrors, numWarnings, messages } = report.issues;
  if (numErrors > 0 || numWarnings > 0) {
    failures++;
    console.error(`FAIL ${label}: ${numErrors} errors, ${numWarnings} warnings`);
    for (const m of messages.filter((m) => m.severity <= 1)) {
      console.error(`  ${m.code} ${m.pointer ?? ''}: ${m.message}`);
    }
  } else {
    console.log(`ok ${label}`);
  }
}

function write(name, text) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, text);
  return file;
}

try {
  fs.copyFileSync(texturePng, path.join(dir, 'skin.png'));
  write('skin.mtl', 'newmtl skin\nKd 1 1 1\nmap_Kd skin.png\n');
  const textured = write(
    'textured.obj',
    'mtllib skin.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n' +
      'vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\nusemtl skin\nf 1/1/1 2/2/1 3/3/1 4/4/1\n',
  );
  write('plain.mtl', 'newmtl red\nKd 0.8 0.1 0.1\nnewmtl glass\nKd 0.2 0.4 0.9\nd 0.5\n');
  const plain = write(
    'plain.obj',
    'mtllib plain.mtl\nv 0 0 0\nv 2 0 0\nv 2 2 1\nv 0 2 1\nvn 0 0 5\n' +
      'usemtl red\nf 1//1 2//1 3//1\nusemtl glass\nf 1//1 3//1 4//1\n',
  );
  // 256 x 256 vertices: 32-bit indices.
  const side = 256;
  let grid = '';
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) grid += `v ${x} ${y} ${(x * y) % 7}\nvt ${x / side} ${y / side}\n`;
  }
  for (let y = 0; y + 1 < side; y++) {
    for (let x = 0; x + 1 < side; x++) {
      const a = y * side + x + 1;
      grid += `f ${a}/${a} ${a + 1}/${a + 1} ${a + side + 1}/${a + side + 1} ${a + side}/${a + side}\n`;
    }
  }
  const large = write('large.obj', grid);

  for (const obj of [textured, plain, large]) {
    const glb = run('obj2glb', obj);
    await judge(`obj2glb ${path.basename(obj)}`, fs.readFileSync(glb));
    const rewritten = path.join(dir, `rewritten-${path.basename(glb)}`);
    run('rewrite', glb, rewritten);
    await judge(`rewrite ${path.basename(glb)}`, fs.readFileSync(rewritten));
  }

  // Four levels of different stems, as the export hands them over.
  const stems = ['textured', 'light', 'medium', 'strong'];
  const lods = stems.map((stem) => {
    const file = path.join(dir, `${stem}.glb`);
    if (stem !== 'textured') fs.copyFileSync(path.join(dir, 'textured.glb'), file);
    return file;
  });
  const out = path.join(dir, 'tiles');
  run('tiles', ...lods, '46.5', '6.6', '400', out);
  for (let level = 0; level < 4; level++) {
    const b3dm = fs.readFileSync(path.join(out, `LOD-${level}`, 'textured.b3dm'));
    const glbLength = b3dm.readUInt32LE(48 + 8);
    await judge(`LOD-${level}/textured.b3dm`, b3dm.subarray(48, 48 + glbLength));
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
if (failures > 0) process.exit(1);
