// The add-segment dialog's sources, the rules of what each accepts, the
// statistics of a selection, the remembered source and the command the
// workspace toolbar starts for a confirmed selection.
import type { ImagePositionPriorImport } from "../columnImport/model";

export const SOURCE_KEYS = ["sphereImages", "sphere", "images", "video", "fisheyeImages", "fisheyeVideo"] as const;
export type SourceKey = (typeof SOURCE_KEYS)[number];
export type SourceFamily = "sphere" | "frame" | "fisheye";
export type SourceKind = "images" | "video";

export const SOURCES: Record<SourceKey, { family: SourceFamily; kind: SourceKind }> = {
  sphereImages: { family: "sphere", kind: "images" },
  sphere: { family: "sphere", kind: "video" },
  images: { family: "frame", kind: "images" },
  video: { family: "frame", kind: "video" },
  fisheyeImages: { family: "fisheye", kind: "images" },
  fisheyeVideo: { family: "fisheye", kind: "video" },
};
export const FAMILIES: readonly SourceFamily[] = ["sphere", "frame", "fisheye"];

// The folder import reads JPEG and PNG only, so those are all an image
// source lists.
export const IMAGE_EXTENSIONS = ["jpg", "jpeg", "png"] as const;
export const VIDEO_EXTENSIONS = ["mp4", "mov"] as const;

export const isImageSource = (key: SourceKey) => SOURCES[key].kind === "images";

export const MOTION_PROFILES = [
  { value: "walking", rate: 2 },
  { value: "running", rate: 4 },
  { value: "vehicle", rate: 8 },
] as const;
export type MotionProfile = (typeof MOTION_PROFILES)[number]["value"];

export const RTK_ACCURACY = { horizontal: 0.05, vertical: 0.1 };
export const DEFAULT_ACCURACY = { horizontal: 5, vertical: 10 };

export interface VideoOptions {
  isRtk: boolean;
  motionProfile: MotionProfile;
}

export const LAST_SOURCE_KEY = "addSegmentLastSource.v1";

export function readLastSource(): SourceKey {
  try {
    const value = window.localStorage.getItem(LAST_SOURCE_KEY);
    return (SOURCE_KEYS as readonly string[]).includes(value ?? "") ? (value as SourceKey) : "sphere";
  } catch {
    return "sphere";
  }
}

export function writeLastSource(key: SourceKey): void {
  try {
    window.localStorage.setItem(LAST_SOURCE_KEY, key);
  } catch {
    // Only the remembered choice is lost.
  }
}

// ---- Paths -------------------------------------------------------------

export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

export function parentFolder(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut < 0) return ".";
  return cut === 0 ? path.slice(0, 1) : path.slice(0, cut);
}

export function extensionOf(path: string): string {
  const name = fileName(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export const hasImageExtension = (path: string) => (IMAGE_EXTENSIONS as readonly string[]).includes(extensionOf(path));
export const hasVideoExtension = (path: string) => (VIDEO_EXTENSIONS as readonly string[]).includes(extensionOf(path));

export function joinPath(folder: string, name: string): string {
  return folder.endsWith("/") || folder.endsWith("\\") ? `${folder}${name}` : `${folder}/${name}`;
}

export function sortByFileName(paths: string[]): string[] {
  return [...paths].sort((a, b) => fileName(a).localeCompare(fileName(b)));
}

// Appends the new paths not yet listed, existing order first.
export function appendUnique(list: readonly string[], added: readonly string[]): string[] {
  const seen = new Set(list);
  const out = [...list];
  for (const path of added) {
    if (!seen.has(path)) {
      seen.add(path);
      out.push(path);
    }
  }
  return out;
}

// ---- Statistics --------------------------------------------------------

export interface SelectionStats {
  total: number;
  counted: number;
  average: number | null;
  allKnown: boolean;
  duplicates: number;
  duplicateNames: Set<string>;
}

export function selectionStats(paths: readonly string[], sizes: ReadonlyMap<string, number>): SelectionStats {
  let total = 0;
  let counted = 0;
  for (const path of paths) {
    const size = sizes.get(path);
    if (size !== undefined) {
      total += size;
      counted++;
    }
  }
  const seen = new Map<string, number>();
  for (const path of paths) {
    const name = fileName(path).toLowerCase();
    seen.set(name, (seen.get(name) ?? 0) + 1);
  }
  let duplicates = 0;
  const duplicateNames = new Set<string>();
  for (const [name, count] of seen) {
    if (count > 1) {
      duplicates += count - 1;
      duplicateNames.add(name);
    }
  }
  const allKnown = paths.length > 0 && counted === paths.length;
  return { total, counted, average: allKnown ? total / counted : null, allKnown, duplicates, duplicateNames };
}

// ---- The toolbar's part ------------------------------------------------

const DEVICE_TYPES: Record<SourceFamily, "rgbSphere" | "rgbCamera" | "rgbFisheye"> = {
  sphere: "rgbSphere",
  frame: "rgbCamera",
  fisheye: "rgbFisheye",
};

export interface ImportCommand {
  name: "add_folder_based_chunk_command" | "add_video_based_chunk_command";
  deviceType: "rgbSphere" | "rgbCamera" | "rgbFisheye";
  args: Record<string, unknown>;
}

// The command started for a confirmed selection, or null for an empty list.
export function importCommand(
  projectRootPath: string,
  key: SourceKey,
  paths: readonly string[],
  priors: ImagePositionPriorImport | null,
  video: VideoOptions | null,
): ImportCommand | null {
  if (paths.length === 0) return null;
  const { family, kind } = SOURCES[key];
  const deviceType = DEVICE_TYPES[family];
  if (kind === "video") {
    return {
      name: "add_video_based_chunk_command",
      deviceType,
      args: {
        pathToProjectRoot: projectRootPath,
        pathToVideoFileList: [...paths],
        deviceType,
        manualTimestamp: null,
        userPriors: null,
        isRtk: video ? video.isRtk : null,
        motionProfile: video ? video.motionProfile : null,
      },
    };
  }
  return {
    name: "add_folder_based_chunk_command",
    deviceType,
    args: {
      pathToProjectRoot: projectRootPath,
      pathToImageFolder: parentFolder(paths[0]),
      cameraFamily: family,
      userPriors: null,
      imagePositionPriors: priors,
    },
  };
}
