// The splat-cloud art: soft coloured circles scattered around the centre of
// a square, from a seeded generator so that the same seed, density and
// size always give the same picture.

// The Mulberry32 generator: uniform numbers in [0, 1) from a 32-bit state.
export function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export interface SplatCircle {
  cx: number;
  cy: number;
  r: number;
  color: string;
  opacity: number;
  core: boolean; // a white core of 0.3 × r
}

export const CORE_COUNT = 30;

function colorFor(r: number): string {
  if (r < 0.55) return "#7DD3FC";
  if (r < 0.72) return "#F0ABFC";
  if (r < 0.86) return "#34D399";
  return "#FBBF24";
}

export function splatCircles(seed = 1, density = 140, size = 420): SplatCircle[] {
  const random = mulberry32(seed);
  const circles: SplatCircle[] = [];
  for (let i = 0; i < density; i++) {
    const angle = random() * 2 * Math.PI;
    const distance = random() ** 0.7 * 0.45 * size;
    const cx = size / 2 + Math.cos(angle) * distance;
    const cy = size / 2 + Math.sin(angle) * distance;
    const r = 8 + random() * 30;
    const color = colorFor(random());
    const opacity = 0.25 + random() * 0.5;
    circles.push({ cx, cy, r, color, opacity, core: i < CORE_COUNT });
  }
  return circles;
}
