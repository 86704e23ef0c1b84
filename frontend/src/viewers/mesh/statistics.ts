// What the mesh viewer counts of a glTF: its triangle primitives (mode 4,
// also when the mode is absent) with a non-empty position accessor, their
// vertices and triangles, and whether it has a texture; and the lowest and
// highest z of its position accessors.

export interface GltfJson {
  meshes?: { primitives?: { mode?: number; attributes?: Record<string, number>; indices?: number }[] }[];
  accessors?: { count?: number; min?: number[]; max?: number[] }[];
  textures?: unknown[];
}

export interface MeshStatistics {
  primitiveCount: number;
  vertexCount: number;
  triangleCount: number;
  hasTexture: boolean;
}

const TRIANGLES = 4;

export const isTriangles = (mode: number | undefined) => (mode ?? TRIANGLES) === TRIANGLES;

export function meshStatistics(json: GltfJson): MeshStatistics {
  const stats: MeshStatistics = { primitiveCount: 0, vertexCount: 0, triangleCount: 0, hasTexture: (json.textures?.length ?? 0) > 0 };
  for (const mesh of json.meshes ?? []) {
    for (const primitive of mesh.primitives ?? []) {
      const position = primitive.attributes?.POSITION;
      const vertices = position === undefined ? 0 : (json.accessors?.[position]?.count ?? 0);
      if (!isTriangles(primitive.mode) || vertices <= 0) continue;
      const indices = primitive.indices === undefined ? undefined : json.accessors?.[primitive.indices]?.count;
      stats.primitiveCount += 1;
      stats.vertexCount += vertices;
      stats.triangleCount += Math.floor((indices ?? vertices) / 3);
    }
  }
  return stats;
}

/** The lowest and highest z over every position accessor's min and max, or null when none gives both. */
export function heightRange(json: GltfJson): [number, number] | null {
  let low = Infinity;
  let high = -Infinity;
  for (const mesh of json.meshes ?? []) {
    for (const primitive of mesh.primitives ?? []) {
      const position = primitive.attributes?.POSITION;
      const accessor = position === undefined ? undefined : json.accessors?.[position];
      const z0 = accessor?.min?.[2];
      const z1 = accessor?.max?.[2];
      if (typeof z0 === "number" && typeof z1 === "number") {
        low = Math.min(low, z0);
        high = Math.max(high, z1);
      }
    }
  }
  return Number.isFinite(low) && Number.isFinite(high) ? [low, high] : null;
}
