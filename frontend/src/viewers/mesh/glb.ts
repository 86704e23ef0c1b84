// Reading a mesh GLB for the viewer: the whole file through the asset
// protocol, parsed by the glTF loader without its Draco, meshopt and Basis
// decoders (none is part of this build; a file that needs one fails), and
// its triangle primitives taken out for the shaded and wireframe layers.
import { parse } from "@loaders.gl/core";
import { GLTFLoader, postProcessGLTF, type GLTFPostprocessed } from "@loaders.gl/gltf";
import { heightRange, isTriangles, meshStatistics, type GltfJson, type MeshStatistics } from "./statistics";

/** The extensions whose decoders are left out, by the decoder's name. */
export const DECODER_EXTENSIONS: Record<string, string> = {
  KHR_draco_mesh_compression: "Draco",
  EXT_meshopt_compression: "meshopt",
  KHR_texture_basisu: "Basis",
};

export interface TrianglePrimitive {
  /** "mesh-" + mesh index + "-" + primitive index. */
  key: string;
  positions: Float32Array;
  normals: Float32Array | null;
  indices: Uint16Array | Uint32Array | null;
  vertexCount: number;
}

export interface LoadedMesh {
  scenegraph: GLTFPostprocessed;
  statistics: MeshStatistics;
  primitives: TrianglePrimitive[];
  zRange: [number, number] | null;
}

/** Throws when the glTF needs a decoder this build leaves out. */
export function checkDecoders(json: { extensionsRequired?: string[] }) {
  for (const name of json.extensionsRequired ?? []) {
    const decoder = DECODER_EXTENSIONS[name];
    if (decoder) throw new Error(`The mesh needs the ${decoder} decoder (${name}), which this build does not include`);
  }
}

type Accessor = { value?: ArrayLike<number> & { buffer?: ArrayBufferLike }; count?: number } | undefined;

const asFloat32 = (a: Accessor) => (a?.value instanceof Float32Array ? a.value : a?.value ? Float32Array.from(a.value) : null);

export function trianglePrimitives(gltf: GLTFPostprocessed): TrianglePrimitive[] {
  const out: TrianglePrimitive[] = [];
  (gltf.meshes ?? []).forEach((mesh, m) => {
    (mesh.primitives ?? []).forEach((primitive, p) => {
      const attributes = primitive.attributes as Record<string, Accessor>;
      const positions = asFloat32(attributes.POSITION);
      if (!isTriangles(primitive.mode) || !positions || positions.length < 3) return;
      const raw = (primitive.indices as Accessor)?.value;
      const indices = raw instanceof Uint16Array || raw instanceof Uint32Array ? raw : raw ? Uint32Array.from(raw) : null;
      out.push({ key: `mesh-${m}-${p}`, positions, normals: asFloat32(attributes.NORMAL), indices, vertexCount: positions.length / 3 });
    });
  });
  return out;
}

export async function parseGlb(bytes: ArrayBuffer): Promise<LoadedMesh> {
  const gltf = await parse(bytes, GLTFLoader, {
    worker: false,
    gltf: {
      decompressMeshes: false,
      loadImages: true,
      // The loader leaves out an extension that is listed here as false.
      excludeExtensions: Object.fromEntries(Object.keys(DECODER_EXTENSIONS).map((name) => [name, false])),
    },
  });
  const json = gltf.json as GltfJson & { extensionsRequired?: string[] };
  checkDecoders(json);
  const scenegraph = postProcessGLTF(gltf);
  return { scenegraph, statistics: meshStatistics(json), primitives: trianglePrimitives(scenegraph), zRange: heightRange(json) };
}

/** Reads and parses the GLB at a URL; `stage` is told when reading gives way to parsing. */
export async function loadGlb(url: string, stage: (stage: "reading" | "parsing") => void, signal?: AbortSignal): Promise<LoadedMesh> {
  stage("reading");
  const response = await fetch(url, { signal });
  if (!response.ok) throw new Error(`Reading ${url} answered ${response.status}`);
  const bytes = await response.arrayBuffer();
  stage("parsing");
  return parseGlb(bytes);
}
