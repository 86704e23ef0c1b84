// The editor's PLY serialiser and the splat transform it shares with the
// transform tools. A splat is a set of float columns in its file's frame:
// position x/y/z, rotation rot_0..rot_3 (w, x, y, z), log-scales
// scale_0..scale_2 and the colour harmonics f_dc_* and f_rest_* (bands 1 to
// 3, channel after channel). A transform is an affine 4×4 matrix (column
// major) made of a rotation, a uniform scale and a translation.
import { shBands } from "../loader/plyReader";

export type Mat4 = ArrayLike<number>;

export interface EditedSplat {
  count: number;
  props: Record<string, Float32Array>;
  // The editor's per-splat state bits (see DELETED), or none.
  state?: Uint8Array;
}

export const SELECTED = 1;
export const LOCKED = 2;
export const DELETED = 4;

// Columns of the editor's own that never reach a saved file.
const EDITOR_COLUMNS = new Set(["state", "transform"]);
const MAX_BANDS = 3;

export const OUTPUT_NAME = "output.ply";

export function isIdentity(m: Mat4): boolean {
  for (let i = 0; i < 16; i++) if (m[i] !== (i % 5 === 0 ? 1 : 0)) return false;
  return true;
}

// m · n, both column major.
export function multiply(m: Mat4, n: Mat4): number[] {
  const out = new Array<number>(16).fill(0);
  for (let c = 0; c < 4; c++) for (let r = 0; r < 4; r++) for (let k = 0; k < 4; k++) out[c * 4 + r] += m[k * 4 + r] * n[c * 4 + k];
  return out;
}

// The inverse of an affine matrix.
export function invertAffine(m: Mat4): number[] {
  const [a, b, c, d, e, f, g, h, i] = [m[0], m[4], m[8], m[1], m[5], m[9], m[2], m[6], m[10]];
  const det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  if (!Number.isFinite(det) || det === 0) throw new Error("The transform cannot be inverted");
  const r = [
    (e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
    (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
    (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det,
  ];
  const t = [m[12], m[13], m[14]];
  const out = [r[0], r[3], r[6], 0, r[1], r[4], r[7], 0, r[2], r[5], r[8], 0, 0, 0, 0, 1];
  for (let row = 0; row < 3; row++) out[12 + row] = -(r[row * 3] * t[0] + r[row * 3 + 1] * t[1] + r[row * 3 + 2] * t[2]);
  return out;
}

// Rotation (row-major 3×3), uniform scale and the rotation's quaternion
// (w, x, y, z) of an affine matrix.
export function decompose(m: Mat4): { rotation: number[]; scale: number; quaternion: [number, number, number, number] } {
  const det = m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) + m[8] * (m[1] * m[6] - m[5] * m[2]);
  const scale = Math.cbrt(Math.abs(det)) || 1;
  const rotation = [0, 1, 2].flatMap((row) => [0, 1, 2].map((col) => m[col * 4 + row] / scale));
  const [r00, r01, r02, r10, r11, r12, r20, r21, r22] = rotation;
  const trace = r00 + r11 + r22;
  let q: [number, number, number, number];
  if (trace > 0) {
    const s = 2 * Math.sqrt(1 + trace);
    q = [s / 4, (r21 - r12) / s, (r02 - r20) / s, (r10 - r01) / s];
  } else if (r00 > r11 && r00 > r22) {
    const s = 2 * Math.sqrt(1 + r00 - r11 - r22);
    q = [(r21 - r12) / s, s / 4, (r01 + r10) / s, (r02 + r20) / s];
  } else if (r11 > r22) {
    const s = 2 * Math.sqrt(1 + r11 - r00 - r22);
    q = [(r02 - r20) / s, (r01 + r10) / s, s / 4, (r12 + r21) / s];
  } else {
    const s = 2 * Math.sqrt(1 + r22 - r00 - r11);
    q = [(r10 - r01) / s, (r02 + r20) / s, (r12 + r21) / s, s / 4];
  }
  return { rotation, scale, quaternion: q };
}

// The real harmonics of bands 1 to 3 in direction (x, y, z), as the
// renderer evaluates them, band after band.
export function shBasis(band: number, x: number, y: number, z: number): number[] {
  const xx = x * x, yy = y * y, zz = z * z;
  if (band === 1) return [-0.4886025119029199 * y, 0.4886025119029199 * z, -0.4886025119029199 * x];
  if (band === 2) {
    return [1.0925484305920792 * x * y, -1.0925484305920792 * y * z, 0.31539156525252005 * (2 * zz - xx - yy),
      -1.0925484305920792 * x * z, 0.5462742152960396 * (xx - yy)];
  }
  return [-0.5900435899266435 * y * (3 * xx - yy), 2.890611442640554 * x * y * z, -0.4570457994644658 * y * (4 * zz - xx - yy),
    0.3731763325901154 * z * (2 * zz - 3 * xx - 3 * yy), -0.4570457994644658 * x * (4 * zz - xx - yy),
    1.445305721320277 * z * (xx - yy), -0.5900435899266435 * x * (xx - 3 * yy)];
}

// Fixed directions spread over the sphere, for fitting the band matrices.
const SAMPLE_DIRECTIONS: [number, number, number][] = Array.from({ length: 32 }, (_, i) => {
  const z = 1 - (2 * i + 1) / 32;
  const r = Math.sqrt(1 - z * z);
  const a = i * 2.399963229728653;
  return [r * Math.cos(a), r * Math.sin(a), z];
});

// Solves the normal equations (AᵀA) X = AᵀB for X (n×m), A k×n, B k×m.
function leastSquares(a: number[][], b: number[][]): number[][] {
  const n = a[0].length, m = b[0].length;
  const ata = Array.from({ length: n }, (_, i) => Array.from({ length: n }, (_, j) => a.reduce((s, row) => s + row[i] * row[j], 0)));
  const atb = Array.from({ length: n }, (_, i) => Array.from({ length: m }, (_, j) => a.reduce((s, row, k) => s + row[i] * b[k][j], 0)));
  for (let col = 0; col < n; col++) {
    let pivot = col;
    for (let r = col + 1; r < n; r++) if (Math.abs(ata[r][col]) > Math.abs(ata[pivot][col])) pivot = r;
    [ata[col], ata[pivot]] = [ata[pivot], ata[col]];
    [atb[col], atb[pivot]] = [atb[pivot], atb[col]];
    for (let r = 0; r < n; r++) {
      if (r === col) continue;
      const f = ata[r][col] / ata[col][col];
      for (let c = col; c < n; c++) ata[r][c] -= f * ata[col][c];
      for (let c = 0; c < m; c++) atb[r][c] -= f * atb[col][c];
    }
  }
  return atb.map((row, i) => row.map((v) => v / ata[i][i]));
}

// The matrix M of one band with new = M · old for the coefficients of a
// splat turned by `rotation` (row-major 3×3): the turned splat's colour in
// direction R·d is the old one's in direction d.
export function shBandRotation(band: number, rotation: number[]): number[][] {
  const [r00, r01, r02, r10, r11, r12, r20, r21, r22] = rotation;
  // Y(Rᵀd) = D·Y(d) per direction; the new coefficients are Dᵀ·old.
  const y = SAMPLE_DIRECTIONS.map(([x, yy, z]) => shBasis(band, x, yy, z));
  const turned = SAMPLE_DIRECTIONS.map(([x, yy, z]) =>
    shBasis(band, r00 * x + r10 * yy + r20 * z, r01 * x + r11 * yy + r21 * z, r02 * x + r12 * yy + r22 * z));
  return leastSquares(y, turned); // = Dᵀ
}

// Applies `m` to the listed splats (all when `indices` is absent), in place.
export function transformSplats(splat: EditedSplat, m: Mat4, indices?: ArrayLike<number>): void {
  if (isIdentity(m)) return;
  const p = splat.props;
  const { rotation, scale, quaternion: [qw, qx, qy, qz] } = decompose(m);
  const logScale = Math.log(scale);
  const bands = Math.min(MAX_BANDS, shBands(Object.keys(p)));
  const perChannel = (bands + 1) ** 2 - 1;
  const rest = Array.from({ length: 3 * perChannel }, (_, i) => p[`f_rest_${i}`]);
  const matrices = Array.from({ length: bands }, (_, b) => shBandRotation(b + 1, rotation));
  const count = indices ? indices.length : splat.count;
  const coefficients: number[] = [];
  for (let n = 0; n < count; n++) {
    const i = indices ? indices[n] : n;
    const [x, y, z] = [p.x[i], p.y[i], p.z[i]];
    p.x[i] = m[0] * x + m[4] * y + m[8] * z + m[12];
    p.y[i] = m[1] * x + m[5] * y + m[9] * z + m[13];
    p.z[i] = m[2] * x + m[6] * y + m[10] * z + m[14];
    if (p.rot_0) {
      const [w, a, b, c] = [p.rot_0[i], p.rot_1[i], p.rot_2[i], p.rot_3[i]];
      p.rot_0[i] = qw * w - qx * a - qy * b - qz * c;
      p.rot_1[i] = qw * a + qx * w + qy * c - qz * b;
      p.rot_2[i] = qw * b - qx * c + qy * w + qz * a;
      p.rot_3[i] = qw * c + qx * b - qy * a + qz * w;
    }
    if (logScale !== 0) for (const name of ["scale_0", "scale_1", "scale_2"]) if (p[name]) p[name][i] += logScale;
    for (let channel = 0; channel < 3 && bands > 0; channel++) {
      let first = channel * perChannel;
      for (let band = 1; band <= bands; band++) {
        const size = 2 * band + 1;
        coefficients.length = 0;
        for (let k = 0; k < size; k++) coefficients.push(rest[first + k][i]);
        const d = matrices[band - 1];
        for (let j = 0; j < size; j++) {
          let sum = 0;
          for (let k = 0; k < size; k++) sum += d[j][k] * coefficients[k];
          rest[first + j][i] = sum;
        }
        first += size;
      }
    }
  }
}

// The properties a saved file holds: the file's own, less the editor's and
// the harmonics past the third band.
export function savedProperties(props: Record<string, Float32Array>): string[] {
  const names = Object.keys(props);
  const bands = Math.min(MAX_BANDS, shBands(names));
  const rest = 3 * ((bands + 1) ** 2 - 1);
  return names.filter((name) => {
    if (EDITOR_COLUMNS.has(name)) return false;
    const match = /^f_rest_(\d+)$/.exec(name);
    return !match || Number(match[1]) < rest;
  });
}

// The splats not deleted, as a binary little-endian PLY of float
// properties, taken through `transform` (the inverse of the splat's source
// transform times its world transform).
export function serializePly(splat: EditedSplat, transform?: Mat4): { name: string; bytes: Uint8Array } {
  const keep: number[] = [];
  for (let i = 0; i < splat.count; i++) if (!splat.state || (splat.state[i] & DELETED) === 0) keep.push(i);
  const names = savedProperties(splat.props);
  const columns: Record<string, Float32Array> = {};
  for (const name of Object.keys(splat.props)) {
    const source = splat.props[name];
    columns[name] = Float32Array.from(keep, (i) => source[i]);
  }
  const kept: EditedSplat = { count: keep.length, props: columns };
  if (transform) transformSplats(kept, transform);
  const header = new TextEncoder().encode(
    `ply\nformat binary_little_endian 1.0\nelement vertex ${keep.length}\n` +
      names.map((name) => `property float ${name}\n`).join("") +
      "end_header\n",
  );
  const bytes = new Uint8Array(header.length + keep.length * names.length * 4);
  bytes.set(header);
  const view = new DataView(bytes.buffer);
  const ordered = names.map((name) => columns[name]);
  let at = header.length;
  for (let i = 0; i < keep.length; i++) {
    for (const column of ordered) {
      view.setFloat32(at, column[i], true);
      at += 4;
    }
  }
  return { name: OUTPUT_NAME, bytes };
}

// The vertex count a PLY header declares (looking at its first 16 KiB), or
// null when it declares none.
export function declaredVertexCount(bytes: Uint8Array): number | null {
  const text = new TextDecoder().decode(bytes.subarray(0, 16 * 1024));
  const end = text.indexOf("end_header");
  const match = /element vertex (\d+)/.exec(end < 0 ? text : text.slice(0, end));
  return match ? Number(match[1]) : null;
}
