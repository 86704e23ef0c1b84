// Placement, framing and the plane maths of streamed views, apart from the
// engine so that tests reach them. Vectors are [x, y, z] in the engine's
// frame (y up) unless said otherwise.
import type { CoreBounds } from "./scenePlan";

export type Vec3 = [number, number, number];
export interface Bound {
  center: Vec3;
  halfExtents: Vec3;
}

// Placement offsets by placement key: the first item shown under a key
// fixes the offset that stands it centred on the ground grid; every later
// item with the key gets the same one; the offset is forgotten with the
// last item.
export class PlacementBook {
  private readonly offsets = new Map<string, { offset: Vec3; items: Set<string> }>();

  place(placementKey: string, itemKey: string, bound: Bound): Vec3 {
    let entry = this.offsets.get(placementKey);
    if (!entry) {
      const [cx, cy, cz] = bound.center;
      entry = { offset: [-cx, -(cy - bound.halfExtents[1]), -cz], items: new Set() };
      this.offsets.set(placementKey, entry);
    }
    entry.items.add(itemKey);
    return entry.offset;
  }

  release(itemKey: string): void {
    for (const [key, entry] of this.offsets) {
      entry.items.delete(itemKey);
      if (entry.items.size === 0) this.offsets.delete(key);
    }
  }

  clear(placementKey: string): void {
    this.offsets.delete(placementKey);
  }

  offsetOf(placementKey: string): Vec3 | null {
    return this.offsets.get(placementKey)?.offset ?? null;
  }

  has(placementKey: string): boolean {
    return this.offsets.has(placementKey);
  }
}

export function unionBound(bounds: Bound[]): Bound | null {
  if (bounds.length === 0) return null;
  const low: Vec3 = [Infinity, Infinity, Infinity];
  const high: Vec3 = [-Infinity, -Infinity, -Infinity];
  for (const { center, halfExtents } of bounds) {
    for (let a = 0; a < 3; a++) {
      low[a] = Math.min(low[a], center[a] - halfExtents[a]);
      high[a] = Math.max(high[a], center[a] + halfExtents[a]);
    }
  }
  return {
    center: [0, 1, 2].map((a) => (low[a] + high[a]) / 2) as Vec3,
    halfExtents: [0, 1, 2].map((a) => (high[a] - low[a]) / 2) as Vec3,
  };
}

export const FRAME_ELEVATION = -30;

// The camera focus of the overview: the union of the views' bounds, or of
// the PLY splats' bounds when no view is shown; null when nothing is.
export function overviewFocus(views: Bound[], splats: Bound[]): { center: Vec3; radius: number } | null {
  const union = unionBound(views.length > 0 ? views : splats);
  if (!union) return null;
  return { center: union.center, radius: Math.hypot(...union.halfExtents) };
}

// A model-frame direction in the engine's frame.
export const toEngineAxis = ([x, y, z]: number[]): Vec3 => [x, z, -y];

const OPEN = 1e30;
export function insideCore(u: number, v: number, core: CoreBounds): boolean {
  const [u0, u1] = core.u;
  const [v0, v1] = core.v;
  return u >= (u0 ?? -OPEN) && u < (u1 ?? OPEN) && v >= (v0 ?? -OPEN) && v < (v1 ?? OPEN);
}

const dot = (a: number[], b: number[]) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];

function corners({ center, halfExtents }: Bound): Vec3[] {
  const out: Vec3[] = [];
  for (const sx of [-1, 1]) for (const sy of [-1, 1]) for (const sz of [-1, 1]) {
    out.push([center[0] + sx * halfExtents[0], center[1] + sy * halfExtents[1], center[2] + sz * halfExtents[2]]);
  }
  return out;
}

// The u and v ranges of a bound's corners along two plane axes.
export function planeExtent(bound: Bound, axes: number[][]): { u: [number, number]; v: [number, number] } {
  const points = corners(bound);
  const range = (axis: number[]): [number, number] => {
    const values = points.map((p) => dot(p, axis));
    return [Math.min(...values), Math.max(...values)];
  };
  return { u: range(axes[0]), v: range(axes[1]) };
}

// The tile size of a stream: the recorded unit, or an estimate from its
// bound and number of tiles.
export function tileSize(
  recorded: number | null,
  bound: Bound,
  axes: number[][] | null,
  tiles: number,
): { size: number; source: "recorded" | "estimated" } {
  if (recorded !== null) return { size: recorded, source: "recorded" };
  const n = Math.max(1, tiles);
  if (axes) {
    const { u, v } = planeExtent(bound, axes);
    return { size: Math.SQRT2 * Math.sqrt(((u[1] - u[0]) * (v[1] - v[0])) / n), source: "estimated" };
  }
  return { size: (2 * Math.hypot(...bound.halfExtents)) / Math.sqrt(n), source: "estimated" };
}

// The engine's level-of-detail update distance: 0.05 of the smallest tile
// size of all views, null (the engine default) when none has one.
export function lodUpdateDistance(sizes: number[]): number | null {
  return sizes.length === 0 ? null : 0.05 * Math.min(...sizes);
}

export const lodLogLine = (size: number, source: string, distances: number[]) =>
  `Stream LOD: tile size ${size} (${source}), distances [${distances.join(", ")}]`;
