// Which GLB the mesh viewer shows: the first selected segment's mesh in
// its frame (east/north/up metres when georeferenced, reconstruction units
// otherwise) at the chosen level of detail, and whether the map is used.
import type { ApplicationViewerScreen } from "../../state/segments";
import { frameOf, isLocalGroundControl } from "../../state/segments";
import type { ProjectChunk } from "../../state/schemas/chunk";

export type DisplayMode = "textured" | "shaded" | "wireframe";
export const DISPLAY_MODES: readonly DisplayMode[] = ["textured", "shaded", "wireframe"];
export type Decimation = "original" | "light" | "medium" | "strong";
export const LEVELS: readonly Decimation[] = ["original", "light", "medium", "strong"];
export type MeshMode = "georeferenced" | "standard";

export function meshMode(segment: ProjectChunk | undefined, screen: ApplicationViewerScreen): MeshMode {
  if (!segment) return screen === "GEOREFERENCED_MESH_SCREEN" ? "georeferenced" : "standard";
  return frameOf(segment) === "georeferenced" ? "georeferenced" : "standard";
}

export const hasLevels = (segment: ProjectChunk, mode: MeshMode) =>
  mode === "georeferenced" ? segment.georeferenceInfo.isDecimated : segment.reconstructionInfo.isDecimated;

/** The level actually shown: the chosen one, or "original" when the mesh has no decimated levels. */
export const shownLevel = (segment: ProjectChunk, mode: MeshMode, level: Decimation): Decimation =>
  hasLevels(segment, mode) ? level : "original";

export function glbPath(segment: ProjectChunk | undefined, mode: MeshMode, level: Decimation): string | null {
  if (!segment) return null;
  const shown = shownLevel(segment, mode, level);
  let path: string;
  if (mode === "georeferenced") {
    const g = segment.georeferenceInfo;
    path = { original: g.meshTexturedEnuGlbFilePath, light: g.meshDecimatedLightEnuGlbFilePath, medium: g.meshDecimatedMediumEnuGlbFilePath, strong: g.meshDecimatedStrongEnuGlbFilePath }[shown];
  } else {
    const r = segment.reconstructionInfo;
    path = { original: r.meshTexturedGlbFilePath, light: r.meshDecimatedLightGlbFilePath, medium: r.meshDecimatedMediumGlbFilePath, strong: r.meshDecimatedStrongGlbFilePath }[shown];
  }
  return path || null;
}

/** Whether the mesh is drawn over the map: georeferenced, the map switched on, and not in a local ground-control frame. */
export const usesMap = (segment: ProjectChunk | undefined, mode: MeshMode, showOSM: boolean) =>
  mode === "georeferenced" && showOSM && !(segment && isLocalGroundControl(segment));

export const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;
