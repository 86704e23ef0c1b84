import { describe, expect, test } from "vitest";
import { PlyReader } from "../loader/plyReader";
import { plyBytes, splatProperties } from "../testing/plyFixture";
import { DELETED, type EditedSplat, declaredVertexCount, serializePly, shBasis } from "./plySerializer";

function read(bytes: Uint8Array) {
  const reader = new PlyReader({ skipReorder: true });
  reader.push(bytes);
  return reader.finish();
}

// A splat of n gaussians with three bands of harmonics, a normal and the
// editor's own state column.
function fixture(n: number): EditedSplat {
  const props = [...splatProperties(n, 45), { name: "nx", values: Array.from({ length: n }, (_, i) => i / 3) }, { name: "state", values: Array(n).fill(0) }];
  return read(plyBytes(props));
}

const headerNames = (bytes: Uint8Array) =>
  new TextDecoder().decode(bytes.subarray(0, 4096)).split("end_header")[0].split("\n").filter((l) => l.startsWith("property ")).map((l) => l.split(" ")[2]);

// Column-major matrices.
const translation = (x: number, y: number, z: number) => [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1];
const turnZ90 = [0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];
const uniform = (s: number) => [s, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1];

describe("PLY serialiser", () => {
  test("an unmoved splat reads back bit for bit, less the editor's columns, under output.ply", () => {
    const splat = fixture(5);
    const { name, bytes } = serializePly(splat);
    expect(name).toBe("output.ply");
    const back = read(bytes);
    const names = Object.keys(splat.props).filter((n) => n !== "state");
    expect(headerNames(bytes)).toEqual(names);
    expect(new TextDecoder().decode(bytes.subarray(0, 60))).toMatch(/^ply\nformat binary_little_endian 1\.0\nelement vertex 5\n/);
    for (const n of names) expect(new Uint32Array(back.props[n].buffer)).toEqual(new Uint32Array(splat.props[n].buffer));
  });

  test("deleted splats are dropped and the header count follows", () => {
    const splat = fixture(6);
    splat.state = Uint8Array.from([0, DELETED, 0, DELETED | 1, 0, 0]);
    const { bytes } = serializePly(splat);
    expect(declaredVertexCount(bytes)).toBe(4);
    expect(Array.from(read(bytes).props.nx)).toEqual([0, 2, 4, 5].map((i) => Math.fround(i / 3)));
  });

  test("harmonics past the third band are left out", () => {
    const props = splatProperties(2, 48);
    const names = headerNames(serializePly(read(plyBytes(props))).bytes);
    expect(names.filter((n) => n.startsWith("f_rest_")).length).toBe(45);
  });

  const q = Math.SQRT1_2;
  const cases = [
    { name: "translation", m: translation(1, -2, 3), pos: (x: number, y: number, z: number) => [x + 1, y - 2, z + 3], rot: (r: number[]) => r, ds: 0 },
    // A quarter turn about z: (x, y) -> (-y, x); its quaternion (√½, 0, 0, √½) times the splat's.
    { name: "90° about z", m: turnZ90, pos: (x: number, y: number, z: number) => [-y, x, z],
      rot: ([w, a, b, c]: number[]) => [q * w - q * c, q * a - q * b, q * b + q * a, q * c + q * w], ds: 0 },
    { name: "uniform scale", m: uniform(2.5), pos: (x: number, y: number, z: number) => [2.5 * x, 2.5 * y, 2.5 * z], rot: (r: number[]) => r, ds: Math.log(2.5) },
  ];
  test.each(cases)("$name moves positions, rotations and log-scales", ({ m, pos, rot, ds }) => {
    const splat = fixture(4);
    const back = read(serializePly(splat, m).bytes).props;
    const p = splat.props;
    for (let i = 0; i < 4; i++) {
      const want = pos(p.x[i], p.y[i], p.z[i]);
      [back.x[i], back.y[i], back.z[i]].forEach((v, k) => expect(v).toBeCloseTo(want[k], 5));
      const r = rot([p.rot_0[i], p.rot_1[i], p.rot_2[i], p.rot_3[i]]);
      [back.rot_0[i], back.rot_1[i], back.rot_2[i], back.rot_3[i]].forEach((v, k) => expect(v).toBeCloseTo(r[k], 5));
      ["scale_0", "scale_1", "scale_2"].forEach((s) => expect(back[s][i]).toBeCloseTo(p[s][i] + ds, 5));
      expect(back.nx[i]).toBe(p.nx[i]);
    }
  });

  // The colour of bands 1 to 3 of channel `c` of splat i in direction d.
  const colour = (props: Record<string, Float32Array>, i: number, c: number, d: number[]) => {
    let sum = 0;
    let k = c * 15;
    for (let band = 1; band <= 3; band++) for (const y of shBasis(band, d[0], d[1], d[2])) sum += y * props[`f_rest_${k++}`][i];
    return sum;
  };
  test("rotated harmonics give the old colour in the turned direction", () => {
    let seed = 7;
    const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647) * 2 - 1;
    const splat = fixture(3);
    for (let k = 0; k < 45; k++) for (let i = 0; i < 3; i++) splat.props[`f_rest_${k}`][i] = random();
    // A turn of 40° about the axis (1, 2, 2)/3, then a move.
    const [ax, ay, az] = [1 / 3, 2 / 3, 2 / 3];
    const t = (40 * Math.PI) / 180, c = Math.cos(t), s = Math.sin(t), v = 1 - c;
    const r = [
      c + ax * ax * v, ax * ay * v - az * s, ax * az * v + ay * s,
      ay * ax * v + az * s, c + ay * ay * v, ay * az * v - ax * s,
      az * ax * v - ay * s, az * ay * v + ax * s, c + az * az * v,
    ];
    const m = [r[0], r[3], r[6], 0, r[1], r[4], r[7], 0, r[2], r[5], r[8], 0, 4, 5, 6, 1];
    const back = read(serializePly(splat, m).bytes).props;
    const directions = [[0, 0, 1], [0.6, 0, 0.8], [-0.48, 0.6, 0.64], [0.3, -0.9, 0.3162]];
    for (const d0 of directions) {
      const n = Math.hypot(...d0);
      const d = d0.map((x) => x / n);
      const turned = [0, 1, 2].map((row) => r[row * 3] * d[0] + r[row * 3 + 1] * d[1] + r[row * 3 + 2] * d[2]);
      for (let i = 0; i < 3; i++) for (let ch = 0; ch < 3; ch++) {
        expect(Math.abs(colour(back, i, ch, turned) - colour(splat.props, i, ch, d))).toBeLessThan(1e-5);
      }
    }
  });
});
