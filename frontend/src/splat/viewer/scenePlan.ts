// What the splat screen must show: one variant per shown segment (its geo
// or model-frame splat) and from them the plan of PLY splat items and view
// items (a compressed view, or a stream with its tiles).
import type { ProjectChunk, SplatViewInfo } from "../../state/schemas/chunk";
import { type CameraPose, defaultCameraSize, posesOf } from "../../viewers/pointcloud/scene";

export type SplatPartition = NonNullable<SplatViewInfo["partition"]>;
export type SplatTile = SplatViewInfo["tiles"][number];
export type CoreBounds = SplatTile["core"];

export const TRAINING_KEY = "__training__";
const TILE_MARK = "#tile-";

export interface SplatVariant {
  chunk: ProjectChunk;
  useGeo: boolean;
  view: SplatViewInfo;
  ply: string;
  isLarge: boolean;
}

export interface SplatItem {
  key: string;
  filePath: string;
  placementKey: string;
}
export interface OverlayTile {
  index: number;
  core: CoreBounds;
  open: boolean;
  stale: boolean;
  hovered: boolean;
}
export interface ViewItem {
  key: string;
  filePath: string;
  streamed: boolean;
  placementKey: string;
  revision: number;
  partition: SplatPartition | null;
  hiddenCores: CoreBounds[];
  overlay: OverlayTile[];
  lodUnit: number | null;
}
// A segment's camera poses in the frame of its shown splat, drawn with
// the placement of that splat; `size` is the glyph size.
export interface CameraSet {
  placementKey: string;
  poses: CameraPose[];
  size: number;
}
export interface ScenePlan {
  splats: SplatItem[];
  views: ViewItem[];
  cameras: CameraSet[];
}

export interface PlanInput {
  chunks: ProjectChunk[];
  selected: string[];
  revision: number;
  liveSplatPreviewEnabled: boolean;
  livePreviewSplat: { filePath: string } | null;
  liveTrainingSplat: { filePath: string } | null;
  // "path@revision" of view loads that failed.
  failedViews: ReadonlySet<string>;
  // Segments with unsaved edits, or all shown ones while edit mode is on.
  editing: ReadonlySet<string>;
  openTiles: ReadonlyMap<string, ReadonlySet<number>>;
  hoveredTile: { chunkId: string; index: number } | null;
}

export const failedViewKey = (path: string, revision: number) => `${path}@${revision}`;
export const tileKey = (chunkId: string, index: number) => `${chunkId}${TILE_MARK}${index}`;

// Splits a key back into its segment and tile (null for a whole segment).
export function splitKey(key: string): { chunkId: string; tile: number | null } {
  const at = key.lastIndexOf(TILE_MARK);
  if (at >= 0) {
    const rest = key.slice(at + TILE_MARK.length);
    if (/^\d+$/.test(rest)) return { chunkId: key.slice(0, at), tile: Number(rest) };
  }
  return { chunkId: key, tile: null };
}

export function splatVariant(chunk: ProjectChunk): SplatVariant | null {
  const s = chunk.splatInfo;
  const enu = s.splatEnuView;
  const useGeo = s.isGeoSplatted && (s.finalFilteredEnuPlySplat !== "" || enu.tiles.length > 0 || enu.viewPath !== "");
  const view = useGeo ? enu : s.splatView;
  const ply = useGeo ? s.finalFilteredEnuPlySplat : s.finalFilteredPlySplat;
  if (ply === "" && view.tiles.length === 0 && view.viewPath === "") return null;
  return { chunk, useGeo, view, ply, isLarge: view.tiles.length > 0 };
}

export const targetAspect = (variant: SplatVariant) => (variant.useGeo ? "georeferenced" : "nonGeoreferenced");

export function shownVariants(chunks: ProjectChunk[], selected: string[]): SplatVariant[] {
  return chunks
    .filter((c) => selected.includes(c.chunkId) && (c.splatInfo.isSplatted || c.splatInfo.isGeoSplatted))
    .map(splatVariant)
    .filter((v): v is SplatVariant => v !== null);
}

// The median of the tiles' positive scales (mean of the middle two for an
// even count), null when none is positive.
export function lodUnit(tiles: SplatTile[]): number | null {
  const scales = tiles.map((t) => t.scale).filter((s) => s > 0).sort((a, b) => a - b);
  if (scales.length === 0) return null;
  const mid = scales.length >> 1;
  return scales.length % 2 === 1 ? scales[mid] : (scales[mid - 1] + scales[mid]) / 2;
}

export const lodDistances = (tileSize: number): [number, number] => [tileSize, 3 * tileSize];

export function scenePlan(input: PlanInput): ScenePlan {
  const live = input.liveTrainingSplat && input.liveSplatPreviewEnabled ? input.liveTrainingSplat : input.livePreviewSplat;
  if (input.liveTrainingSplat || input.livePreviewSplat) {
    return {
      splats: live ? [{ key: TRAINING_KEY, filePath: live.filePath, placementKey: TRAINING_KEY }] : [],
      views: [],
      cameras: [],
    };
  }
  const plan: ScenePlan = { splats: [], views: [], cameras: [] };
  for (const variant of shownVariants(input.chunks, input.selected)) {
    const id = variant.chunk.chunkId;
    const { view } = variant;
    const poses = posesOf(variant.chunk, variant.useGeo);
    if (poses.length > 0) plan.cameras.push({ placementKey: id, poses, size: defaultCameraSize(poses.map((p) => p.position)) });
    const failed = input.failedViews.has(failedViewKey(view.viewPath, input.revision));
    if (variant.isLarge) {
      const open = input.openTiles.get(id) ?? new Set<number>();
      const openTiles = view.tiles.filter((t) => open.has(t.index));
      for (const tile of openTiles) plan.splats.push({ key: tileKey(id, tile.index), filePath: tile.ply, placementKey: id });
      if (view.viewPath !== "" && view.pendingStreamUpdate.length === 0 && !failed) {
        plan.views.push({
          key: id,
          filePath: view.viewPath,
          streamed: true,
          placementKey: id,
          revision: input.revision,
          partition: view.partition,
          hiddenCores: openTiles.map((t) => t.core),
          overlay: view.tiles.map((t) => ({
            index: t.index,
            core: t.core,
            open: open.has(t.index),
            stale: t.lodStale,
            hovered: input.hoveredTile?.chunkId === id && input.hoveredTile.index === t.index,
          })),
          lodUnit: lodUnit(view.tiles),
        });
      }
    } else if (view.viewPath !== "" && !view.viewStale && !failed && !input.editing.has(id)) {
      plan.views.push({
        key: id,
        filePath: view.viewPath,
        streamed: false,
        placementKey: id,
        revision: input.revision,
        partition: null,
        hiddenCores: [],
        overlay: [],
        lodUnit: null,
      });
    } else if (variant.ply !== "") {
      plan.splats.push({ key: id, filePath: variant.ply, placementKey: id });
    }
  }
  return plan;
}
