// Getting the clouds of the shown segments: a cloud of at most 2,000,000
// points is read whole; a larger one is streamed from the octree index the
// back end built beside it, or becomes an index prompt while it has none.
import type { ProjectChunk } from "../../state/schemas/chunk";
import { buildOctreeTable, octreeIndexSchema, type OctreeTable } from "./octree";
import { fetchBytes, readSidecar } from "./formats";

export const MAX_RESIDENT_POINTS = 2_000_000;

export type CloudVariant = "sparse" | "dense";

export interface CloudData {
  length: number;
  positions: Float32Array;
  /** RGBA, 4 bytes per point. */
  colors: Uint8Array;
}

export type LoadedCloud =
  | { kind: "resident"; chunk: ProjectChunk; variant: CloudVariant; plyPath: string; data: CloudData; pointCount: number; zRange: [number, number] | null }
  | {
      kind: "lod";
      chunk: ProjectChunk;
      variant: CloudVariant;
      plyPath: string;
      table: OctreeTable;
      nodePathTemplate: string;
      classPathTemplate: string;
      pointCount: number;
      zRange: [number, number];
    };

export type IndexState = "missing" | "stale" | "invalid" | "unsupported";

export interface IndexPrompt {
  chunk: ProjectChunk;
  plyPath: string;
  pointCount: number;
  state: IndexState;
  enuOrigin: [number, number, number] | null;
}

export interface CloudLoadProgress {
  isLoading: boolean;
  loadedCount: number;
  totalCount: number;
  currentChunkName: string | null;
  failedCount: number;
}

export const IDLE_PROGRESS: CloudLoadProgress = { isLoading: false, loadedCount: 0, totalCount: 0, currentChunkName: null, failedCount: 0 };

export interface LoadDeps {
  invoke<T>(command: string, args: Record<string, unknown>): Promise<T>;
  fileUrl(path: string): string;
  /** Parses a whole PLY file's bytes (in a worker). */
  parsePly(bytes: ArrayBuffer): Promise<{ data: CloudData; zRange: [number, number] | null }>;
  /** Whether this run is still the newest. */
  current(): boolean;
  onProgress(progress: CloudLoadProgress): void;
}

export const cloudLayerId = (variant: CloudVariant, chunkId: string) => `pointcloud-${variant}-${chunkId}`;

/** The segment a layer id names, or null. */
export function chunkIdOfLayer(layerId: string): string | null {
  if (!layerId.startsWith("pointcloud-")) return null;
  const rest = layerId.slice("pointcloud-".length).replace(/^(sparse|dense)-/, "");
  return rest.length > 0 ? rest : null;
}

export function plyPathOf(chunk: ProjectChunk, georeferenced: boolean, dense: boolean): string {
  if (georeferenced) {
    const info = chunk.georeferenceInfo;
    return dense ? info.denseReconstructionEnuPlyFilePath : info.sparseReconstructionEnuPlyFilePath;
  }
  const info = chunk.reconstructionInfo;
  return dense ? info.denseReconstructionPlyFilePath : info.sparseReconstructionPlyFilePath;
}

interface IndexStatus {
  state: string;
  indexPath: string;
  nodePathTemplate: string;
  classPathTemplate: string;
}

export interface LoadResult {
  loaded: LoadedCloud[];
  indexPrompts: IndexPrompt[];
  progress: CloudLoadProgress;
}

/** Loads every segment's cloud in turn; null when a newer run took over. */
export async function loadClouds(chunks: ProjectChunk[], georeferenced: boolean, dense: boolean, deps: LoadDeps): Promise<LoadResult | null> {
  const variant: CloudVariant = dense ? "dense" : "sparse";
  const loaded: LoadedCloud[] = [];
  const indexPrompts: IndexPrompt[] = [];
  let failedCount = 0;
  for (const [i, chunk] of chunks.entries()) {
    if (!deps.current()) return null;
    const plyPath = plyPathOf(chunk, georeferenced, dense);
    if (!plyPath) {
      console.warn(`Chunk ${chunk.chunkId} has no valid PLY file path, skipping`);
      continue;
    }
    deps.onProgress({ isLoading: true, loadedCount: i, totalCount: chunks.length, currentChunkName: chunk.chunkName, failedCount });
    try {
      let pointCount: number | null = null;
      try {
        pointCount = (await deps.invoke<{ pointCount: number }>("pointcloud_metadata", { plyPath })).pointCount;
      } catch (error) {
        console.warn(`Point cloud metadata unavailable for ${plyPath}; reading it whole instead:`, error);
      }
      if (typeof pointCount !== "number" || pointCount <= MAX_RESIDENT_POINTS) {
        const bytes = await fetchBytes(deps.fileUrl(plyPath), plyPath);
        if (!deps.current()) return null;
        const { data, zRange } = await deps.parsePly(bytes);
        loaded.push({ kind: "resident", chunk, variant, plyPath, data, pointCount: data.length, zRange });
        continue;
      }
      const enuOrigin = georeferenced ? (chunk.georeferenceInfo.enuGeoOrigin as [number, number, number]) : null;
      const prompt = (state: IndexState) => indexPrompts.push({ chunk, plyPath, pointCount: pointCount!, state, enuOrigin });
      let status: IndexStatus | null = null;
      try {
        status = await deps.invoke<IndexStatus>("pointcloud_index_status", { plyPath });
      } catch (error) {
        console.warn(`Point cloud index status failed for ${plyPath}:`, error);
      }
      if (!status || status.state !== "ready") {
        prompt(status && ["stale", "invalid", "unsupported"].includes(status.state) ? (status.state as IndexState) : "missing");
        continue;
      }
      const response = await fetch(deps.fileUrl(status.indexPath), { cache: "no-store" });
      if (!response.ok) throw new Error(`Failed to read ${status.indexPath}: HTTP ${response.status}`);
      const manifest = (await response.json()) as { version?: unknown };
      if (manifest?.version !== 2) {
        prompt("unsupported");
        continue;
      }
      const table = buildOctreeTable(octreeIndexSchema.parse(manifest));
      loaded.push({
        kind: "lod",
        chunk,
        variant,
        plyPath,
        table,
        nodePathTemplate: status.nodePathTemplate,
        classPathTemplate: status.classPathTemplate,
        pointCount: table.index.pointCount,
        zRange: [table.index.boundsMin[2], table.index.boundsMax[2]],
      });
    } catch (error) {
      failedCount += 1;
      console.error(`Failed to load point cloud for chunk ${chunk.chunkId}:`, error);
    }
  }
  if (!deps.current()) return null;
  return {
    loaded,
    indexPrompts,
    progress: { isLoading: false, loadedCount: loaded.length, totalCount: chunks.length, currentChunkName: null, failedCount },
  };
}

export interface ClassCount {
  code: number;
  count: number;
}

export interface ClassificationState {
  classVersion: number;
  counts: ClassCount[];
  classPathTemplate: string | null;
  /** The classes of a resident cloud, one byte per point. */
  residentClasses: Uint8Array | null;
}

interface ClassStatus {
  state: string;
  reason?: string | null;
  classVersion: number | null;
  counts: ClassCount[];
  streamsReady: boolean;
  sidecarPath: string;
}

/** The classification of one dense cloud, or null when it has none that can be shown. */
export async function readCloudClassification(
  cloud: LoadedCloud,
  deps: Pick<LoadDeps, "invoke" | "fileUrl">,
): Promise<ClassificationState | null> {
  const { plyPath } = cloud;
  try {
    let status = await deps.invoke<ClassStatus>("pointcloud_class_status", { plyPath });
    if (status.state === "invalid") {
      console.warn(`Ignoring the classification of ${plyPath}: ${status.reason || "invalid"}`);
      return null;
    }
    if (status.state !== "ready" || status.classVersion === null) return null;
    if (cloud.kind === "lod") {
      if (!status.streamsReady) {
        await deps.invoke("pointcloud_class_build", { plyPath });
        status = await deps.invoke<ClassStatus>("pointcloud_class_status", { plyPath });
        if (status.state !== "ready" || !status.streamsReady || status.classVersion === null) return null;
      }
      return { classVersion: status.classVersion, counts: status.counts, classPathTemplate: cloud.classPathTemplate, residentClasses: null };
    }
    const classes = await readSidecar(status.sidecarPath, cloud.pointCount, status.classVersion, deps.fileUrl);
    return { classVersion: status.classVersion, counts: status.counts, classPathTemplate: null, residentClasses: classes };
  } catch (error) {
    console.warn(`Classification of ${plyPath} could not be read:`, error);
    return null;
  }
}

/** Class counts summed over the clouds, by ascending code. */
export function classTotals(states: Iterable<ClassificationState>): ClassCount[] {
  const totals = new Map<number, number>();
  for (const state of states) for (const { code, count } of state.counts) totals.set(code, (totals.get(code) ?? 0) + count);
  return [...totals].map(([code, count]) => ({ code, count })).sort((a, b) => a.code - b.code);
}
