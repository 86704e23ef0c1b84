// The octree index of a cloud too large to hold whole: its manifest, the
// table of nodes built from it, and the node selection of one traversal.
//
// Node keys: the root is "r"; each level below adds one octant digit, whose
// bit 0 means the upper half in x, bit 1 in y and bit 2 in z. Bit d of a
// node's child mask says that child d exists.
import { z } from "zod";
import type { Vec3 } from "../common/geodesy";

const vec3 = z.tuple([z.number(), z.number(), z.number()]);

/** The fields of the manifest "index.json" that the viewer reads; it must be version 2. */
export const octreeIndexSchema = z.object({
  version: z.number(),
  pointCount: z.number(),
  cubeMin: vec3,
  cubeSize: z.number(),
  rootSpacing: z.number(),
  boundsMin: vec3,
  boundsMax: vec3,
  nodes: z.array(z.object({ k: z.string().regex(/^r[0-7]*$/), n: z.number().int().min(0), c: z.number().int().min(0).max(255) })),
});
export type OctreeIndex = z.infer<typeof octreeIndexSchema>;

export interface OctreeNode {
  key: string;
  depth: number;
  pointCount: number;
  childMask: number;
  childKeys: string[];
  min: Vec3;
  size: number;
  centre: Vec3;
  radius: number;
  spacing: number;
}

export interface OctreeTable {
  index: OctreeIndex;
  nodes: Map<string, OctreeNode>;
  root: OctreeNode | null;
  totalPoints: number;
}

export function buildOctreeTable(index: OctreeIndex, warn: (message: string) => void = console.warn): OctreeTable {
  const entries = new Set(index.nodes.map((entry) => entry.k));
  const nodes = new Map<string, OctreeNode>();
  const missing: string[] = [];
  let totalPoints = 0;
  for (const entry of index.nodes) {
    const min: Vec3 = [...index.cubeMin];
    let size = index.cubeSize;
    for (const digit of entry.k.slice(1)) {
      size /= 2;
      const octant = Number(digit);
      for (let axis = 0; axis < 3; axis++) if (octant & (1 << axis)) min[axis] += size;
    }
    const childKeys: string[] = [];
    for (let d = 0; d < 8; d++) {
      if (!(entry.c & (1 << d))) continue;
      const child = entry.k + d;
      if (entries.has(child)) childKeys.push(child);
      else missing.push(child);
    }
    const depth = entry.k.length - 1;
    nodes.set(entry.k, {
      key: entry.k,
      depth,
      pointCount: entry.n,
      childMask: entry.c,
      childKeys,
      min,
      size,
      centre: [min[0] + size / 2, min[1] + size / 2, min[2] + size / 2],
      radius: (size / 2) * Math.sqrt(3),
      spacing: index.rootSpacing / 2 ** depth,
    });
    totalPoints += entry.n;
  }
  if (missing.length > 0) {
    warn(
      `Point cloud index names ${missing.length} child node(s) it has no entry for — everything below them is unreachable. First few: ${missing.slice(0, 8).join(", ")}`,
    );
  }
  if (totalPoints !== index.pointCount) {
    warn(`Point cloud index holds ${totalPoints} points across its nodes but claims ${index.pointCount}; the cloud will render incomplete.`);
  }
  return { index, nodes, root: nodes.get("r") ?? null, totalPoints };
}

/** A plane of the view frustum; a point p lies outside when dot(normal, p) − distance is positive. */
export interface FrustumPlane {
  normal: Vec3;
  distance: number;
}

/** What one traversal knows of the camera, in the layer's metric frame. */
export interface CameraContext {
  /** The coordinate origin in the view's common space (0 without an origin). */
  origin: Vec3;
  /** The view's common units per metre at the origin (1 without an origin). */
  unitsPerMetre: Vec3;
  /** The camera in metres relative to the origin. */
  cameraPosition: Vec3;
  frustumPlanes: FrustumPlane[];
  /** Half the viewport height times the projection's vertical focal term. */
  pixelScale: number;
}

export function outsideFrustum(node: OctreeNode, camera: CameraContext): boolean {
  const { origin, unitsPerMetre: u } = camera;
  const c: Vec3 = [origin[0] + node.centre[0] * u[0], origin[1] + node.centre[1] * u[1], origin[2] + node.centre[2] * u[2]];
  const radius = node.radius * u[0];
  return camera.frustumPlanes.some(
    ({ normal, distance }) => normal[0] * c[0] + normal[1] * c[1] + normal[2] * c[2] - distance > radius,
  );
}

/** The node's screen-space error in pixels: its point spacing as seen from the camera. */
export function screenSpaceError(node: OctreeNode, camera: CameraContext): number {
  const [x, y, z] = camera.cameraPosition;
  const distance = Math.max(Math.hypot(x - node.centre[0], y - node.centre[1], z - node.centre[2]) - node.radius, 0.001);
  return (camera.pixelScale * node.spacing) / distance;
}

export const MAX_POPS = 20_000;

export interface Selection {
  selected: OctreeNode[];
  selectedPoints: number;
  demand: number;
  priorities: Map<string, number>;
}

// A binary max-heap of nodes by priority.
class NodeHeap {
  private items: { node: OctreeNode; priority: number }[] = [];
  get size() {
    return this.items.length;
  }
  push(node: OctreeNode, priority: number) {
    const items = this.items;
    items.push({ node, priority });
    let i = items.length - 1;
    while (i > 0) {
      const parent = (i - 1) >> 1;
      if (items[parent].priority >= items[i].priority) break;
      [items[parent], items[i]] = [items[i], items[parent]];
      i = parent;
    }
  }
  pop() {
    const items = this.items;
    const top = items[0];
    const last = items.pop()!;
    if (items.length > 0) {
      items[0] = last;
      let i = 0;
      for (;;) {
        const l = 2 * i + 1;
        const r = l + 1;
        let best = i;
        if (l < items.length && items[l].priority > items[best].priority) best = l;
        if (r < items.length && items[r].priority > items[best].priority) best = r;
        if (best === i) break;
        [items[best], items[i]] = [items[i], items[best]];
        i = best;
      }
    }
    return top;
  }
}

/**
 * Best-first selection of the nodes worth drawing within `pointLimit`
 * points. Once a node does not fit, no later node is selected, but the
 * demand still counts every visible node down to the error threshold.
 */
export function selectNodes(table: OctreeTable, camera: CameraContext, pointLimit: number, threshold: number): Selection {
  const result: Selection = { selected: [], selectedPoints: 0, demand: 0, priorities: new Map() };
  if (!table.root) return result;
  const heap = new NodeHeap();
  heap.push(table.root, Infinity);
  let exhausted = false;
  for (let pops = 0; pops < MAX_POPS && heap.size > 0; pops++) {
    const { node, priority } = heap.pop();
    if (outsideFrustum(node, camera)) continue;
    result.demand += node.pointCount;
    if (!exhausted && result.selectedPoints + node.pointCount <= pointLimit) {
      result.selected.push(node);
      result.selectedPoints += node.pointCount;
      result.priorities.set(node.key, priority);
    } else exhausted = true;
    for (const key of node.childKeys) {
      const child = table.nodes.get(key)!;
      const error = screenSpaceError(child, camera);
      if (error >= threshold) heap.push(child, error);
    }
  }
  return result;
}
