// What the segment panel shows of a segment record: its summary and
// registration label, its products with their screens and the aspects
// their deletion removes, the names the list and the rename accept, and
// the number formats of the info cards.
import { MISSING, formats } from "../../i18n/formats";
import { hasAspect, type ApplicationViewerScreen, type ResetAspect } from "../../state/segments";
import { cascadeAspects, type Cascade } from "../processing/model";
import type { ProjectChunk } from "../../state/schemas/chunk";

// ---- summary and registration ----

export interface SegmentSummary {
  total: number;
  gps: number;
  registered: number;
  percent: number;
}

export function segmentSummary(chunk: ProjectChunk): SegmentSummary {
  const images = chunk.imageExtractedInformationList;
  const total = images.length;
  const registered = chunk.reconstructionInfo.visualOdometryImagePoseList.length;
  return {
    total,
    gps: images.filter((image) => image.hasGeoPrior).length,
    registered,
    percent: total === 0 ? 0 : Math.round((registered / total) * 100),
  };
}

export type Registration = "unreconstructed" | "reconstructed" | "partial";
export const REGISTRATION_COLOURS: Record<Registration, string> = {
  unreconstructed: "#8A8778",
  reconstructed: "#059669",
  partial: "#D97706",
};

export function registrationOf(chunk: ProjectChunk, summary = segmentSummary(chunk)): Registration {
  if (!chunk.reconstructionInfo.isReconstructed || summary.percent === 0) return "unreconstructed";
  return summary.percent >= 100 ? "reconstructed" : "partial";
}

// ---- products ----

export const PRODUCT_KEYS = ["sparse", "geo-sparse", "dense", "splat", "raster", "mesh"] as const;
export type ProductKey = (typeof PRODUCT_KEYS)[number];
export type CardKind = "reconstruction" | "georeference" | "splat" | "mesh" | "orthophoto";
export type CascadeKey = Cascade;
export { cascadeAspects };

export interface Product {
  key: ProductKey;
  screen: ApplicationViewerScreen;
  card: CardKind;
  aspects: readonly ResetAspect[];
  cascade: CascadeKey;
}

// The products of a segment, in the panel's order; the dense cloud, splat
// and mesh of the segment's frame.
export function productsOf(chunk: ProjectChunk): Product[] {
  const { reconstructionInfo: r, georeferenceInfo: g, splatInfo: s, tilingInfo: t } = chunk;
  const geo = g.isGeoreferenced;
  const products: Product[] = [];
  if (r.isReconstructed) products.push({ key: "sparse", screen: "VO_SCREEN", card: "reconstruction", aspects: ["SPARSE"], cascade: "sparse" });
  if (geo) products.push({ key: "geo-sparse", screen: "GEOREFERENCED_SCREEN", card: "georeference", aspects: ["SPARSE_GEO"], cascade: "geo-sparse" });
  if (geo ? g.isDenseReconstructed : r.isDenseReconstructed) {
    const screen = geo ? "GEOREFERENCED_SCREEN_DENSE" : "VO_SCREEN_DENSE";
    products.push({ key: "dense", screen, card: "reconstruction", aspects: ["DENSE", "DENSE_GEO"], cascade: "dense" });
  }
  if (geo ? s.isGeoSplatted : s.isSplatted) {
    products.push({ key: "splat", screen: "SPLATTED_SCREEN", card: "splat", aspects: ["SPLAT", "SPLAT_GEO"], cascade: "splat" });
  }
  if (t.hasOrthophoto) {
    products.push({ key: "raster", screen: "ORTHOMOSAIC_SCREEN", card: "orthophoto", aspects: ["ORTHOPHOTO_DATA"], cascade: "ortho" });
  }
  if (geo ? g.isMeshed : r.isMeshed) {
    const screen = geo ? "GEOREFERENCED_MESH_SCREEN" : "VO_MESH_SCREEN";
    products.push({ key: "mesh", screen, card: "mesh", aspects: ["MESH", "MESH_GEO"], cascade: "mesh" });
  }
  return products;
}

export interface ProductDeletion {
  // Every aspect the deletion resets.
  reset: readonly ResetAspect[];
  // The present aspects that go with the product beyond its own.
  alsoDeleted: ResetAspect[];
}

export function productDeletion(chunk: ProjectChunk, product: Product): ProductDeletion {
  const reset = cascadeAspects(product.cascade, chunk.georeferenceInfo.isGeoreferenced);
  const alsoDeleted = reset.filter((aspect) => !product.aspects.includes(aspect) && hasAspect(chunk, aspect));
  return { reset, alsoDeleted };
}

// ---- names ----

export function matchingSegments<T extends Pick<ProjectChunk, "chunkName">>(chunks: readonly T[], search: string): T[] {
  const wanted = search.trim().toLowerCase();
  return wanted === "" ? [...chunks] : chunks.filter((chunk) => chunk.chunkName.toLowerCase().includes(wanted));
}

// The name a rename commits, or null when there is nothing to commit.
export function committedName(edited: string): string | null {
  const name = edited.trim();
  return name === "" ? null : name;
}

// True when the stored folder of a segment is named by its id: only such a
// folder is handed to the back end for removal.
export function isOwnChunkFolder(chunk: Pick<ProjectChunk, "chunkId" | "chunkPath">): boolean {
  const parts = chunk.chunkPath.split(/[/\\]+/).filter((part) => part !== "");
  return chunk.chunkId !== "" && parts.length > 1 && parts[parts.length - 1] === chunk.chunkId;
}

// ---- numbers of the info cards ----

export type DurationText = { key: "ms" | "s"; value: string } | { key: "minutes"; minutes: number; seconds: number } | null;

// A duration in seconds as the cards write it; null for a missing one.
export function durationParts(seconds: number | null | undefined): DurationText {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return null;
  if (seconds < 1) return { key: "ms", value: formats.integer(Math.round(seconds * 1000)) };
  if (seconds < 60) return { key: "s", value: formats.fixed(seconds, 1) };
  const minutes = Math.floor(seconds / 60);
  return { key: "minutes", minutes, seconds: Math.min(59, Math.round(seconds - minutes * 60)) };
}

export const PIXEL_PARAMETERS = new Set(["f", "fx", "fy", "cx", "cy"]);

export function parameterText(name: string, value: number | undefined): string {
  if (value === undefined || !Number.isFinite(value)) return MISSING;
  if (PIXEL_PARAMETERS.has(name)) return formats.fixed(value, 2);
  if (value === 0) return "0";
  const magnitude = Math.abs(value);
  return magnitude >= 0.0001 && magnitude <= 1_000_000 ? formats.fixed(value, 6) : value.toExponential(3);
}

export type Direction = "up" | "down" | "zero";
export interface DeltaText {
  text: string;
  direction: Direction;
}

// The change from the prior to the refined value: its size (the arrow of
// the direction carries the sign), or null when none can be given.
export function deltaText(name: string, prior: number | undefined, refined: number | undefined, percent: boolean): DeltaText | null {
  if (prior === undefined || refined === undefined || !Number.isFinite(prior) || !Number.isFinite(refined)) return null;
  const delta = refined - prior;
  const direction: Direction = delta > 0 ? "up" : delta < 0 ? "down" : "zero";
  if (percent) {
    if (prior === 0) return null;
    const change = Math.abs((delta / Math.abs(prior)) * 100);
    if (direction === "zero") return { text: "0%", direction };
    if (change < 0.005) return { text: "<0.01%", direction };
    const digits = change >= 1000 ? 0 : change >= 100 ? 1 : 2;
    return { text: `${formats.fixed(change, digits)}%`, direction };
  }
  if (direction === "zero") return { text: "0", direction };
  const digits = PIXEL_PARAMETERS.has(name) ? 2 : 6;
  const step = 10 ** -digits;
  if (Math.abs(delta) < step / 2) return { text: `< ${formats.fixed(step, digits)}`, direction };
  return { text: formats.fixed(Math.abs(delta), digits), direction };
}

// ---- distributions ----

export const MAX_PLOT_SAMPLES = 1200;

// The samples a box plot is drawn from, rebuilt from a histogram: each bin
// with a positive count gives at least one sample at its midpoint, scaled
// so that about 1,200 samples stand for more; null when the histogram
// cannot be drawn.
export function histogramSamples(edges: readonly number[], counts: readonly number[]): number[] | null {
  const total = counts.reduce((sum, count) => sum + Math.max(0, count), 0);
  if (total <= 0 || edges.length < counts.length + 1) return null;
  const scale = total > MAX_PLOT_SAMPLES ? MAX_PLOT_SAMPLES / total : 1;
  const samples: number[] = [];
  counts.forEach((count, bin) => {
    if (count <= 0) return;
    const middle = (edges[bin] + edges[bin + 1]) / 2;
    const times = Math.max(1, Math.round(count * scale));
    for (let i = 0; i < times; i++) samples.push(middle);
  });
  return samples;
}

// ---- orthophoto ----

export { gsdEstimate as estimatedGsd } from "../processing/model";
