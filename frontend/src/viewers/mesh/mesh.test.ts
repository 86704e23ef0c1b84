import { chunk } from "../../state/testing/records";
import { groundOffset } from "../common/orbit";
import { checkDecoders, type LoadedMesh } from "./glb";
import { glbPath, hasLevels, meshMode, shownLevel, usesMap } from "./meshFiles";
import { meshLoader, type LoadProgress } from "./meshLoader";
import { heightRange, meshStatistics, type GltfJson } from "./statistics";
import { wireframeIndices } from "./wireframe";

describe("mesh statistics", () => {
  const accessors = [
    { count: 24, min: [-1, -1, -3], max: [1, 1, 57] },
    { count: 36 },
    { count: 10, min: [0, 0, -5], max: [0, 0, 70] },
    { count: 0 },
  ];
  it.each([
    {
      name: "indexed and unindexed triangles, one texture",
      json: { accessors, textures: [{}], meshes: [{ primitives: [{ attributes: { POSITION: 0 }, indices: 1 }, { mode: 4, attributes: { POSITION: 2 } }] }] },
      stats: { primitiveCount: 2, vertexCount: 34, triangleCount: 15, hasTexture: true },
    },
    {
      name: "lines and empty positions count nothing",
      json: { accessors, meshes: [{ primitives: [{ mode: 1, attributes: { POSITION: 0 }, indices: 1 }, { attributes: { POSITION: 3 } }] }] },
      stats: { primitiveCount: 0, vertexCount: 0, triangleCount: 0, hasTexture: false },
    },
    { name: "no meshes", json: {}, stats: { primitiveCount: 0, vertexCount: 0, triangleCount: 0, hasTexture: false } },
  ] as { name: string; json: GltfJson; stats: object }[])("$name", ({ json, stats }) => {
    expect(meshStatistics(json)).toEqual(stats);
  });

  it.each([
    { name: "z from −3 to 57 floats 6 m", accessor: 0, range: [-3, 57], offset: 6 },
    { name: "z from 10 to 11 sinks 8 m", accessor: 4, range: [10, 11], offset: -8 },
  ])("$name above the map", ({ accessor, range, offset }) => {
    const json: GltfJson = { accessors: [...accessors, { count: 3, min: [0, 0, 10], max: [1, 1, 11] }], meshes: [{ primitives: [{ attributes: { POSITION: accessor } }] }] };
    expect(heightRange(json)).toEqual(range);
    expect(groundOffset(range[0], range[1])).toBeCloseTo(offset, 9);
  });

  it("has no height range without position bounds, and so no offset", () => {
    const range = heightRange({ accessors: [{ count: 3 }], meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }] });
    expect(range).toBeNull();
    expect(groundOffset(Number.NaN, Number.NaN)).toBe(0);
  });

  it.each(["KHR_draco_mesh_compression", "EXT_meshopt_compression", "KHR_texture_basisu"])("refuses a GLB that needs %s", (name) => {
    expect(() => checkDecoders({ extensionsRequired: [name] })).toThrow(name);
  });
});

describe("wireframe edges", () => {
  it.each([
    { vertices: 65_536, type: Uint16Array },
    { vertices: 70_000, type: Uint32Array },
  ])("uses $type.name indices for $vertices vertices", ({ vertices, type }) => {
    const edges = wireframeIndices(Uint32Array.of(0, 1, vertices - 1), vertices);
    expect(edges).toBeInstanceOf(type);
    expect([...edges]).toEqual([0, 1, 1, vertices - 1, vertices - 1, 0]);
  });

  it("takes an unindexed primitive as consecutive triangles", () => {
    expect([...wireframeIndices(null, 7)]).toEqual([0, 1, 1, 2, 2, 0, 3, 4, 4, 5, 5, 3]);
  });
});

const meshed = (change: Parameters<typeof chunk>[1]) => chunk("s1", change);
const paths = {
  meshTexturedGlbFilePath: "/m/textured.glb",
  meshDecimatedLightGlbFilePath: "/m/light.glb",
  meshDecimatedMediumGlbFilePath: "/m/medium.glb",
  meshDecimatedStrongGlbFilePath: "/m/strong.glb",
};

describe("mesh files and views", () => {
  it("keeps the original for a mesh without decimated levels", () => {
    const plain = meshed({ reconstructionInfo: { isMeshed: true, isDecimated: false, ...paths } });
    expect(hasLevels(plain, "standard")).toBe(false);
    expect(shownLevel(plain, "standard", "strong")).toBe("original");
    expect(glbPath(plain, "standard", "strong")).toBe("/m/textured.glb");
    const decimated = meshed({ reconstructionInfo: { isMeshed: true, isDecimated: true, ...paths } });
    expect(glbPath(decimated, "standard", "medium")).toBe("/m/medium.glb");
    expect(glbPath(undefined, "standard", "original")).toBeNull();
  });

  it("picks the frame from the segment, or from the screen without one", () => {
    expect(meshMode(undefined, "GEOREFERENCED_MESH_SCREEN")).toBe("georeferenced");
    expect(meshMode(undefined, "VO_MESH_SCREEN")).toBe("standard");
    expect(meshMode(meshed({ georeferenceInfo: { isGeoreferenced: true } }), "VO_MESH_SCREEN")).toBe("georeferenced");
  });

  it("never uses the map for a segment in a local ground-control frame", () => {
    const local = meshed({ georeferenceInfo: { isGeoreferenced: true, groundControlInfo: { originalCrs: { mode: "LOCAL" } } } as never });
    const world = meshed({ georeferenceInfo: { isGeoreferenced: true } });
    expect(usesMap(local, "georeferenced", true)).toBe(false);
    expect(usesMap(world, "georeferenced", true)).toBe(true);
    expect(usesMap(world, "georeferenced", false)).toBe(false);
    expect(usesMap(world, "standard", true)).toBe(false);
  });
});

describe("mesh loads", () => {
  it("keeps the old mesh until the new one is read, and drops a load whose path changed meanwhile", async () => {
    const pending = new Map<string, (mesh: LoadedMesh) => void>();
    const shown: (string | null)[] = [];
    const progress: LoadProgress[] = [];
    const loader = meshLoader({
      read: (path, stage) =>
        new Promise((resolve) => {
          stage("parsing");
          pending.set(path, resolve);
        }),
      show: (mesh) => shown.push(mesh ? (mesh as unknown as { name: string }).name : null),
      progress: (p) => progress.push(p),
    });
    const a = loader.request("/a.glb");
    const b = loader.request("/b.glb");
    expect(shown).toEqual([]);
    pending.get("/b.glb")!({ name: "b" } as unknown as LoadedMesh);
    await b;
    pending.get("/a.glb")!({ name: "a" } as unknown as LoadedMesh);
    await a;
    expect(shown).toEqual(["b"]);
    expect(progress.at(-1)).toEqual({ loading: false, stage: "reading", failed: false });
  });

  it("clears the mesh and marks the failure when a file cannot be read", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const shown: unknown[] = [];
    const progress: LoadProgress[] = [];
    const loader = meshLoader({ read: async () => Promise.reject(new Error("404")), show: (m) => shown.push(m), progress: (p) => progress.push(p) });
    await loader.request("/missing.glb");
    expect(shown).toEqual([null]);
    expect(progress.at(-1)).toEqual({ loading: false, stage: "reading", failed: true });
    expect(console.error).toHaveBeenCalledWith("Failed to load mesh GLB:", "/missing.glb", expect.any(Error));
  });
});

describe("drawn primitives", () => {
  it("draws triangle primitives only, with their arrays", async () => {
    const { trianglePrimitives } = await import("./glb");
    const positions = { value: new Float32Array(9) };
    const gltf = {
      meshes: [
        { primitives: [{ mode: 1, attributes: { POSITION: positions } }, { attributes: { POSITION: positions, NORMAL: { value: new Float32Array(9) } }, indices: { value: Uint16Array.of(0, 1, 2) } }] },
      ],
    };
    const drawn = trianglePrimitives(gltf as never);
    expect(drawn.map((p) => [p.key, p.vertexCount, p.indices?.length, p.normals?.length])).toEqual([["mesh-0-1", 3, 3, 9]]);
  });
});
