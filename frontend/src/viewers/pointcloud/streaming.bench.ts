// Run by hand with "npx vitest bench src/viewers/pointcloud": node
// selection over a 200,000-node manifest and slab churn.
import { bench, describe } from "vitest";
import { ArraySlabBuffers, NodeSlab } from "./nodeSlab";
import { buildOctreeTable, selectNodes, type OctreeIndex } from "./octree";

// Full levels below the root until 200,000 nodes, 100 points each.
function manifest(): OctreeIndex {
  const nodes: OctreeIndex["nodes"] = [];
  let level = ["r"];
  while (nodes.length + level.length < 200_000) {
    const next: string[] = [];
    for (const key of level) {
      nodes.push({ k: key, n: 100, c: 255 });
      for (let d = 0; d < 8; d++) next.push(key + d);
    }
    level = next;
  }
  for (const key of level.slice(0, 200_000 - nodes.length)) nodes.push({ k: key, n: 100, c: 0 });
  // Mask bits of children beyond the cut name nodes without entries.
  return { version: 2, pointCount: nodes.length * 100, cubeMin: [0, 0, 0], cubeSize: 1000, rootSpacing: 10, boundsMin: [0, 0, 0], boundsMax: [1000, 1000, 1000], nodes };
}

describe("streaming", () => {
  const table = buildOctreeTable(manifest(), () => {});
  const camera = { origin: [0, 0, 0], unitsPerMetre: [1, 1, 1], cameraPosition: [500, 500, 1500], frustumPlanes: [], pixelScale: 700 } as never;

  bench("selectNodes over 200,000 nodes", () => {
    selectNodes(table, camera, 6_000_000, 1.4);
  });

  bench("slab churn: 10,000 inserts and removals", () => {
    const slab = new NodeSlab(1_000_000, new ArraySlabBuffers(1_000_000));
    const sizes = [500, 1200, 3000, 800, 2000];
    const nodes = sizes.map((n) => ({
      key: "",
      pointCount: n,
      positions: new Float32Array(n * 3),
      colors: new Uint8Array(n * 4),
      sourceIndices: new Uint32Array(n),
      classes: null,
    }));
    const resident: string[] = [];
    for (let i = 0; i < 10_000; i++) {
      const key = `n${i}`;
      if (!slab.insert({ ...nodes[i % nodes.length], key }, i)) slab.evictUntilFits(nodes[i % nodes.length].pointCount, new Set());
      resident.push(key);
      if (i % 3 === 0) slab.remove(resident.splice((i * 7919) % resident.length, 1)[0]);
    }
  });
});
