// Which rasters and contour lines the orthophoto viewer shows for the
// selected segments, and the states of its layer, contour and hillshade
// buttons.
import type { ProjectChunk } from "../../state/schemas/chunk";
import type { RasterHandle } from "./cogUtils";

export type LayerMode = "dsm" | "dtm" | "hillshade" | "orthophoto";
export const LAYER_ORDER: readonly LayerMode[] = ["dsm", "dtm", "hillshade", "orthophoto"];

export type LayerFiles = Record<LayerMode, string | null>;

export interface ContourSource {
  path: string | null;
  interval: number;
}

/** The selected segments in project order. */
export const selectedSegments = (chunks: ProjectChunk[], selected: string[]) => chunks.filter((c) => selected.includes(c.chunkId));

/** Each layer's file: the last selected segment that has the product wins. */
export function layerFiles(segments: ProjectChunk[]): LayerFiles {
  const files: LayerFiles = { dsm: null, dtm: null, hillshade: null, orthophoto: null };
  for (const { tilingInfo: t } of segments) {
    if (t.hasDigitalSurfaceModel && t.coloredDigitalSurfaceModelFilePath) files.dsm = t.coloredDigitalSurfaceModelFilePath;
    if (t.hasDigitalTerrainModel && t.coloredDigitalTerrainModelFilePath) files.dtm = t.coloredDigitalTerrainModelFilePath;
    if (t.hasHillshade && t.hillshadeFilePath) files.hillshade = t.hillshadeFilePath;
    if (t.hasOrthophoto && t.orthophotoTiffFilePath) files.orthophoto = t.orthophotoTiffFilePath;
  }
  return files;
}

/** The contour lines of the last selected segment that has a terrain model. */
export function contourSource(segments: ProjectChunk[]): ContourSource {
  const last = segments.filter((s) => s.tilingInfo.hasDigitalTerrainModel).at(-1);
  if (!last || !last.tilingInfo.hasContours) return { path: null, interval: 0 };
  return { path: last.tilingInfo.contoursFilePath || null, interval: last.tilingInfo.contourInterval };
}

/** The layer to show once the existing files are known: the current one when it exists, else the first that does. */
export function chooseLayer(current: LayerMode, exists: Record<LayerMode, boolean>): LayerMode {
  if (exists[current]) return current;
  return LAYER_ORDER.find((mode) => exists[mode]) ?? current;
}

/** The origin of map measurements: the centre of the first georeferenced raster among DSM, orthophoto and DTM. */
export function measureOrigin(handles: Partial<Record<LayerMode, RasterHandle | null>>) {
  for (const mode of ["dsm", "orthophoto", "dtm"] as const) {
    const h = handles[mode];
    if (h?.isGeoreferenced) return { lat: (h.bounds.south + h.bounds.north) / 2, lon: (h.bounds.west + h.bounds.east) / 2, alt: 0 };
  }
  return null;
}

export type ContourButton = "toggle" | "generate" | "disabled";

/** The contour button: toggles existing lines, offers generation from a terrain model, else is disabled. */
export function contourButton(hasLines: boolean, hasDtm: boolean, busy: boolean): ContourButton {
  if (hasLines) return "toggle";
  if (hasDtm && !busy) return "generate";
  return "disabled";
}

/** The hillshade button: shows the layer when it is there; else offers generation while a surface model exists and nothing runs. */
export function hillshadeButton(hasHillshade: boolean, hasDsm: boolean, busy: boolean): "show" | "generate" | "disabled" {
  if (hasHillshade) return "show";
  return hasDsm && !busy ? "generate" : "disabled";
}

/** The value the contour dialog starts with. */
export const initialInterval = (interval: number) => (interval > 0 ? interval : 1);

/** Whether an interval may be sent: 0.1 to 100 metres. */
export const validInterval = (interval: number) => Number.isFinite(interval) && interval >= 0.1 && interval <= 100;
