import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { buildOctreeTable, octreeIndexSchema, selectNodes, MAX_POPS, type CameraContext, type OctreeIndex } from "./octree";

const manifest = (nodes: OctreeIndex["nodes"], pointCount = nodes.reduce((s, n) => s + n.n, 0)): OctreeIndex => ({
  version: 2,
  pointCount,
  cubeMin: [0, 0, 0],
  cubeSize: 16,
  rootSpacing: 1,
  boundsMin: [0, 0, 0],
  boundsMax: [16, 16, 16],
  nodes,
});

// A camera far enough that no frustum plane rejects anything unless given.
const camera = (overrides: Partial<CameraContext> = {}): CameraContext => ({
  origin: [0, 0, 0],
  unitsPerMetre: [1, 1, 1],
  cameraPosition: [8, 8, 40],
  frustumPlanes: [],
  pixelScale: 500,
  ...overrides,
});

describe("the octree table", () => {
  it("reads the back end's manifest as written", () => {
    const text = readFileSync(resolve(__dirname, "../../../../src/common/testdata/octree_index.json"), "utf8");
    const warn = vi.fn();
    const table = buildOctreeTable(octreeIndexSchema.parse(JSON.parse(text)), warn);
    expect(warn).not.toHaveBeenCalled();
    expect(table.totalPoints).toBe(1000);
    expect(table.root!.childKeys).toEqual(["r0", "r7"]);
    expect(table.nodes.get("r7")).toMatchObject({ depth: 1, min: [9.5, 17, 20.125], size: 20, spacing: 0.15625 });
    expect(table.nodes.get("r7")!.centre).toEqual([19.5, 27, 30.125]);
    expect(table.nodes.get("r7")!.radius).toBeCloseTo(10 * Math.sqrt(3), 12);
  });

  it("places each octant digit by its bits", () => {
    const table = buildOctreeTable(manifest([{ k: "r", n: 1, c: 64 }, { k: "r6", n: 1, c: 2 }, { k: "r61", n: 1, c: 0 }]));
    expect(table.nodes.get("r6")!.min).toEqual([0, 8, 8]);
    expect(table.nodes.get("r61")).toMatchObject({ min: [4, 8, 8], size: 4 });
  });

  it("warns of missing children by their first eight keys and still loads everything above them", () => {
    const warn = vi.fn();
    const nodes = [{ k: "r", n: 5, c: 255 }, { k: "r3", n: 2, c: 255 }];
    const table = buildOctreeTable(manifest(nodes), warn);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn.mock.calls[0][0]).toBe(
      "Point cloud index names 15 child node(s) it has no entry for — everything below them is unreachable. First few: r0, r1, r2, r4, r5, r6, r7, r30",
    );
    expect(selectNodes(table, camera(), 100, 0).selected.map((n) => n.key)).toEqual(["r", "r3"]);
  });

  it("warns when the nodes' total differs from the manifest's", () => {
    const warn = vi.fn();
    buildOctreeTable(manifest([{ k: "r", n: 5, c: 0 }], 6), warn);
    expect(warn).toHaveBeenCalledWith("Point cloud index holds 5 points across its nodes but claims 6; the cloud will render incomplete.");
  });

  it("refuses a manifest whose nodes are malformed", () => {
    expect(octreeIndexSchema.safeParse(manifest([{ k: "r9", n: 1, c: 0 }])).success).toBe(false);
  });
});

describe("node selection", () => {
  // A root of 100 points with eight children of 50, each with one child of 10.
  const nodes: OctreeIndex["nodes"] = [{ k: "r", n: 100, c: 255 }];
  for (let d = 0; d < 8; d++) nodes.push({ k: `r${d}`, n: 50, c: 1 }, { k: `r${d}0`, n: 10, c: 0 });
  const table = buildOctreeTable(manifest(nodes));

  it("selects nothing with a budget below the root, yet counts the demand", () => {
    const result = selectNodes(table, camera(), 99, 0);
    expect(result.selected).toEqual([]);
    expect(result.demand).toBe(100 + 8 * 50 + 8 * 10);
  });

  it("stops selecting for good at the first node that does not fit", () => {
    const result = selectNodes(table, camera(), 100 + 3 * 50 + 20, 0);
    expect(result.selectedPoints).toBe(250);
    expect(result.priorities.get("r")).toBe(Infinity);
  });

  it("rejects children below the error threshold and nodes outside the frustum", () => {
    const far = camera({ cameraPosition: [8, 8, 1000], pixelScale: 1000 });
    // Depth 1 spacing 0.5: about 0.5 px at ~990 m; depth 2 about 0.25 px.
    expect(selectNodes(table, far, 1e9, 0.4).selected.map((n) => n.depth).sort()).toEqual([0, 1, 1, 1, 1, 1, 1, 1, 1]);
    expect(selectNodes(table, far, 1e9, 10).selected.map((n) => n.key)).toEqual(["r"]);
    // The plane x > 8 cuts away the children in the upper x half and theirs.
    const halfSpace = camera({ frustumPlanes: [{ normal: [1, 0, 0], distance: 5 }] });
    const keys = selectNodes(table, halfSpace, 1e9, 0).selected.map((n) => n.key);
    expect(keys).toHaveLength(1 + 4 + 4);
    expect(keys.filter((k) => k.length > 1).every((k) => (Number(k[1]) & 1) === 0)).toBe(true);
  });

  it("pops at most twenty thousand nodes", () => {
    // Five full levels below the root: 37,449 nodes of one point each.
    const wide: OctreeIndex["nodes"] = [];
    const grow = (key: string) => {
      wide.push({ k: key, n: 1, c: key.length <= 5 ? 255 : 0 });
      if (key.length <= 5) for (let d = 0; d < 8; d++) grow(key + d);
    };
    grow("r");
    const result = selectNodes(buildOctreeTable(manifest(wide)), camera(), 1e9, 0);
    expect(result.demand).toBe(MAX_POPS);
  });
});
