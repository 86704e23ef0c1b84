// How cameras are named across the interface: the make/model identity of a
// camera or image, and labels that tell apart the cameras of one segment
// even when they share a make and model.
import type { TFunction } from "i18next";
import type { ChunkCamera } from "./records";

export interface CameraIdentity {
  cameraMake?: string | null;
  cameraModelName?: string | null;
  cameraMakeModel?: string | null;
}

// The thin mark between make and model.
export const IDENTITY_SEPARATOR = " · ";

// [model] when the model names its make, else [make, model]; one of them
// when only one is known; else the combined field, if any.
export function identityParts(item: CameraIdentity): string[] {
  const make = (item.cameraMake ?? "").trim();
  const model = (item.cameraModelName ?? "").trim();
  if (make && model) return model.toLowerCase().includes(make.toLowerCase()) ? [model] : [make, model];
  if (make || model) return [make || model];
  const combined = (item.cameraMakeModel ?? "").trim();
  return combined ? [combined] : [];
}

// The identity shown, or `fallback` ("Unknown" unless given).
export function identityText(item: CameraIdentity, t: TFunction, fallback?: string): string {
  const parts = identityParts(item);
  return parts.length > 0 ? parts.join(IDENTITY_SEPARATOR) : (fallback ?? t("inspection:camera.unknown"));
}

export const identityHeading = (t: TFunction) =>
  [t("inspection:camera.make"), t("inspection:camera.model")].join(IDENTITY_SEPARATOR);

type LabelledCamera = Pick<
  ChunkCamera,
  "cameraId" | "cameraMake" | "cameraModelName" | "cameraMakeModel" | "cameraSerialNumber" | "lensModel" | "width" | "height"
>;

function detailsAt(camera: LabelledCamera, level: number): string[] {
  const details: string[] = [];
  if (camera.cameraSerialNumber) details.push(`#${camera.cameraSerialNumber}`);
  if (level >= 2 && camera.lensModel) details.push(camera.lensModel);
  if (level >= 3) details.push(`${camera.width} × ${camera.height}`);
  return details;
}

// The label of every camera by id. Cameras whose base labels are equal get
// details — serial, then also lens, then also size — at the first level
// where the whole group differs; failing that, their ids.
export function cameraLabels(cameras: readonly LabelledCamera[], t: TFunction): Map<number, string> {
  const base = (camera: LabelledCamera) =>
    identityParts(camera).join(" ") || t("inspection:camera.numbered", { id: camera.cameraId });
  const groups = new Map<string, LabelledCamera[]>();
  for (const camera of cameras) {
    const label = base(camera);
    groups.set(label, [...(groups.get(label) ?? []), camera]);
  }
  const labels = new Map<number, string>();
  for (const [label, group] of groups) {
    if (group.length === 1) {
      labels.set(group[0].cameraId, label);
      continue;
    }
    const at = (camera: LabelledCamera, level: number) => {
      const details = detailsAt(camera, level);
      return details.length > 0 ? t("inspection:camera.withDetails", { label, details: details.join(", ") }) : label;
    };
    const level = [1, 2, 3].find((candidate) => new Set(group.map((camera) => at(camera, candidate))).size === group.length);
    for (const camera of group) {
      labels.set(
        camera.cameraId,
        level !== undefined
          ? at(camera, level)
          : t("inspection:camera.withId", { label: at(camera, 3), id: camera.cameraId }),
      );
    }
  }
  return labels;
}
