// Parse and reorder speed of the loader worker's reader on synthetic
// splats (SH degree 3, 62 float properties). Run by hand:
//   npx vitest bench --run src/splat/loader/plyReader.bench.ts
// MB/s = file size in MB × the reported operations per second.
import { bench, describe } from "vitest";
import { PlyReader } from "./plyReader";

function synthetic(count: number): Uint8Array {
  const names = ["x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2",
    ...Array.from({ length: 45 }, (_, i) => `f_rest_${i}`), "opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"];
  const header = new TextEncoder().encode(
    `ply\nformat binary_little_endian 1.0\nelement vertex ${count}\n${names.map((n) => `property float ${n}\n`).join("")}end_header\n`,
  );
  const bytes = new Uint8Array(header.length + count * names.length * 4);
  bytes.set(header);
  const body = new Float32Array(bytes.buffer, header.length, count * names.length);
  let seed = 1;
  for (let i = 0; i < body.length; i++) {
    seed = (seed * 1664525 + 1013904223) >>> 0;
    body[i] = seed / 2 ** 32 - 0.5;
  }
  return bytes;
}

const SLICE = 16 * 1024 * 1024;
function parse(bytes: Uint8Array, skipReorder: boolean) {
  const reader = new PlyReader({ skipReorder });
  for (let at = 0; at < bytes.length; at += SLICE) reader.push(bytes.subarray(at, at + SLICE));
  return reader.finish();
}

for (const count of [1_000_000, 4_000_000]) {
  const bytes = synthetic(count);
  describe(`${count} splats, ${(bytes.length / 1e6).toFixed(0)} MB`, () => {
    bench("parse", () => void parse(bytes, true), { iterations: 3, time: 0 });
    bench("parse and reorder", () => void parse(bytes, false), { iterations: 3, time: 0 });
  });
}
