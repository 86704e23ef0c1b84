// Point colours: the ASPRS class palette (named classes and a generated
// hue for the others), the elevation ramp, and the range it spans.
export type Rgb = [number, number, number];

export const NAMED_CLASSES: readonly { code: number; key: string; rgb: Rgb }[] = [
  { code: 0, key: "pointcloud:classes.neverClassified", rgb: [128, 128, 128] },
  { code: 1, key: "pointcloud:classes.unclassified", rgb: [235, 225, 50] },
  { code: 2, key: "pointcloud:classes.ground", rgb: [176, 122, 74] },
  { code: 3, key: "pointcloud:classes.lowVegetation", rgb: [163, 230, 120] },
  { code: 4, key: "pointcloud:classes.mediumVegetation", rgb: [76, 175, 80] },
  { code: 5, key: "pointcloud:classes.highVegetation", rgb: [27, 110, 50] },
  { code: 6, key: "pointcloud:classes.building", rgb: [229, 83, 62] },
  { code: 7, key: "pointcloud:classes.lowPoint", rgb: [236, 72, 200] },
  { code: 9, key: "pointcloud:classes.water", rgb: [56, 132, 255] },
  { code: 17, key: "pointcloud:classes.bridgeDeck", rgb: [250, 204, 21] },
];

const named = new Map(NAMED_CLASSES.map((row) => [row.code, row]));

/** The catalogue key and its values that name a class. */
export function className(code: number): { key: string; values?: { code: number } } {
  return named.has(code) ? { key: named.get(code)!.key } : { key: "pointcloud:classes.fallback", values: { code } };
}

export function classColour(code: number): Rgb {
  const row = named.get(code);
  if (row) return row.rgb;
  // HSL with the golden-angle hue, saturation 65 %, lightness 55 %.
  const hue = (code * 137.508) % 360;
  const f = (n: number) => {
    const k = (n + hue / 30) % 12;
    return 0.55 - 0.2925 * Math.max(-1, Math.min(k - 3, 9 - k, 1));
  };
  return [Math.round(f(0) * 255), Math.round(f(8) * 255), Math.round(f(4) * 255)];
}

export const PALETTE_BYTES = 256 * 4;

/** 256 RGBA entries, one per class code; a hidden code has alpha 0. */
export function classPalette(hidden: ReadonlySet<number>): Uint8Array {
  const palette = new Uint8Array(PALETTE_BYTES);
  for (let code = 0; code < 256; code++) {
    palette.set([...classColour(code), hidden.has(code) ? 0 : 255], code * 4);
  }
  return palette;
}

/** The palette a layer draws with: its own when it has 1024 bytes, else opaque grey for every code. */
export function effectivePalette(palette: Uint8Array | null | undefined): Uint8Array {
  if (palette && palette.length === PALETTE_BYTES) return palette;
  const grey = new Uint8Array(PALETTE_BYTES);
  for (let code = 0; code < 256; code++) grey.set([160, 160, 160, 255], code * 4);
  return grey;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

/** The elevation ramp at t in [0, 1], from dark blue through cyan, green and yellow to dark red (the shader computes the same). */
export function elevationColour(t: number): [number, number, number] {
  const x = clamp01(t);
  return [clamp01(1.5 - Math.abs(4 * x - 3)), clamp01(1.5 - Math.abs(4 * x - 2)), clamp01(1.5 - Math.abs(4 * x - 1))];
}

/** The smallest minimum and largest maximum of the clouds' z ranges, or [0, 1] when none has one. */
export function elevationRange(ranges: ([number, number] | null)[]): [number, number] {
  const known = ranges.filter((r): r is [number, number] => r !== null);
  if (known.length === 0) return [0, 1];
  return [Math.min(...known.map((r) => r[0])), Math.max(...known.map((r) => r[1]))];
}

/** The colour mode drawn: "class" needs a classification. */
export function effectiveColourMode(mode: "rgb" | "class" | "elevation", classified: boolean) {
  return mode === "class" && !classified ? "rgb" : mode;
}
