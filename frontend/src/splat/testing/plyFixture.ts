// Writes small binary little-endian splat PLY files for the tests.
export interface FixtureProperty {
  name: string;
  type?: string; // "float" when absent
  values: number[];
}

const WRITERS: Record<string, [number, (v: DataView, at: number, x: number) => void]> = {
  char: [1, (v, at, x) => v.setInt8(at, x)],
  uchar: [1, (v, at, x) => v.setUint8(at, x)],
  uint8: [1, (v, at, x) => v.setUint8(at, x)],
  short: [2, (v, at, x) => v.setInt16(at, x, true)],
  int16: [2, (v, at, x) => v.setInt16(at, x, true)],
  ushort: [2, (v, at, x) => v.setUint16(at, x, true)],
  int: [4, (v, at, x) => v.setInt32(at, x, true)],
  uint: [4, (v, at, x) => v.setUint32(at, x, true)],
  float: [4, (v, at, x) => v.setFloat32(at, x, true)],
  float32: [4, (v, at, x) => v.setFloat32(at, x, true)],
  double: [8, (v, at, x) => v.setFloat64(at, x, true)],
  float64: [8, (v, at, x) => v.setFloat64(at, x, true)],
};

export function plyBytes(properties: FixtureProperty[], options: { count?: number; headerExtra?: string } = {}): Uint8Array {
  const count = options.count ?? properties[0]?.values.length ?? 0;
  const rows = properties[0]?.values.length ?? 0;
  const header =
    "ply\nformat binary_little_endian 1.0\n" +
    (options.headerExtra ?? "") +
    `element vertex ${count}\n` +
    properties.map((p) => `property ${p.type ?? "float"} ${p.name}\n`).join("") +
    "end_header\n";
  const head = new TextEncoder().encode(header);
  const rowSize = properties.reduce((sum, p) => sum + WRITERS[p.type ?? "float"][0], 0);
  const out = new Uint8Array(head.length + rows * rowSize);
  out.set(head);
  const view = new DataView(out.buffer);
  let at = head.length;
  for (let r = 0; r < rows; r++) {
    for (const p of properties) {
      const [size, write] = WRITERS[p.type ?? "float"];
      write(view, at, p.values[r]);
      at += size;
    }
  }
  return out;
}

// A splat of n gaussians with every required property (and `rest` f_rest_ values).
export function splatProperties(n: number, rest = 0): FixtureProperty[] {
  const names = ["x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", ...Array.from({ length: rest }, (_, i) => `f_rest_${i}`),
    "opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"];
  return names.map((name, k) => ({ name, values: Array.from({ length: n }, (_, i) => ((i * 7 + k * 3) % 11) / 10) }));
}
