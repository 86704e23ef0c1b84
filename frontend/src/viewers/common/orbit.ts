// The orbit-view functions that the point-cloud, orthophoto and mesh viewers
// share: the default view, framing on positions, the ground offset above a
// map, and the hover filter of their pickers.
import type { Vec3 } from "./geodesy";

export interface OrbitViewState {
  target: Vec3;
  zoom: number;
  rotationX: number;
  rotationOrbit: number;
  minRotationX: number;
  maxRotationX: number;
}

export const DEFAULT_ORBIT_VIEW: OrbitViewState = {
  target: [0, 0, 0],
  zoom: 0,
  rotationX: 30,
  rotationOrbit: 0,
  minRotationX: -89.5,
  maxRotationX: 89.5,
};

export function normaliseOrbitView(view: Partial<OrbitViewState> | null | undefined): OrbitViewState {
  const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
  return {
    target: Array.isArray(view?.target) && view.target.length === 3 ? view.target : [...DEFAULT_ORBIT_VIEW.target],
    zoom: finite(view?.zoom) ? view.zoom : DEFAULT_ORBIT_VIEW.zoom,
    rotationX: finite(view?.rotationX) ? view.rotationX : DEFAULT_ORBIT_VIEW.rotationX,
    rotationOrbit: finite(view?.rotationOrbit) ? view.rotationOrbit : DEFAULT_ORBIT_VIEW.rotationOrbit,
    minRotationX: -89.5,
    maxRotationX: 89.5,
  };
}

export interface OrbitFrame {
  target: Vec3;
  zoom: number;
  extent: number;
}

/** The target, zoom and extent that show every position, or null without positions. */
export function frameOrbit(positions: Vec3[], width: number, height: number): OrbitFrame | null {
  if (positions.length === 0) return null;
  const min: Vec3 = [Infinity, Infinity, Infinity];
  const max: Vec3 = [-Infinity, -Infinity, -Infinity];
  for (const p of positions) {
    for (let axis = 0; axis < 3; axis++) {
      min[axis] = Math.min(min[axis], p[axis]);
      max[axis] = Math.max(max[axis], p[axis]);
    }
  }
  const extent = Math.max(0.001, Math.hypot(max[0] - min[0], max[1] - min[1], max[2] - min[2]));
  const target: Vec3 = [(min[0] + max[0]) / 2, (min[1] + max[1]) / 2, (min[2] + max[2]) / 2];
  return { target, extent, zoom: Math.log2((0.8 * Math.max(1, Math.min(width, height))) / extent) };
}

/** How far to raise a scene with the given lowest and highest z so that it floats above the map. */
export function groundOffset(lowest: number, highest: number): number {
  if (!Number.isFinite(lowest) || !Number.isFinite(highest)) return 0;
  return -lowest + Math.max(2, 0.05 * (highest - lowest));
}

/** Whether hover picking skips a layer: its id starts with one of the prefixes. */
export function skippedOnHover(layerId: string, prefixes: readonly string[]): boolean {
  return prefixes.some((prefix) => layerId.startsWith(prefix));
}
