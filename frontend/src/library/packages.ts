// Project packages as the library reads them: the back end's records as
// schemas, the products of a segment, the closure of a product choice and
// the default package file name.
import { z } from "zod";
import type { ProjectChunk } from "../state/schemas/chunk";
import { frameOf, type Frame } from "../state/segments";

export const PRODUCTS = ["sparse", "geo-sparse", "dense", "splat", "raster", "mesh"] as const;
export const Product = z.enum(PRODUCTS);
export type Product = z.infer<typeof Product>;
export const PRODUCT_LABEL_KEYS: Record<Product, string> = {
  sparse: "admin:products.sparse",
  "geo-sparse": "admin:products.geoSparse",
  dense: "admin:products.dense",
  splat: "admin:products.splat",
  raster: "admin:products.raster",
  mesh: "admin:products.mesh",
};

// What each product of a frame is built on; the keys are the frame's
// products in display order.
export const BUILT_ON: Record<Frame, Partial<Record<Product, readonly Product[]>>> = {
  standard: { sparse: [], dense: ["sparse"], splat: ["sparse"], mesh: ["dense"] },
  georeferenced: {
    sparse: [],
    "geo-sparse": ["sparse"],
    dense: ["geo-sparse"],
    splat: ["geo-sparse"],
    raster: ["dense", "geo-sparse"],
    mesh: ["dense"],
  },
};

export const productsOfFrame = (frame: Frame): Product[] => PRODUCTS.filter((product) => product in BUILT_ON[frame]);

export function segmentHasProduct(chunk: ProjectChunk, product: Product): boolean {
  const geo = frameOf(chunk) === "georeferenced";
  const { reconstructionInfo: r, georeferenceInfo: g, splatInfo: s, tilingInfo: t } = chunk;
  switch (product) {
    case "sparse":
      return r.isReconstructed;
    case "geo-sparse":
      return geo;
    case "dense":
      return geo ? g.isDenseReconstructed : r.isDenseReconstructed;
    case "splat":
      return geo ? s.isGeoSplatted : s.isSplatted;
    case "mesh":
      return geo ? g.isMeshed : r.isMeshed;
    case "raster":
      return geo && t.hasOrthophoto;
  }
}

// "sparse" and everything the chosen products are built on, transitively.
export function productClosure(chosen: readonly Product[], frame: Frame): Set<Product> {
  const required = new Set<Product>(["sparse"]);
  const stack = [...chosen];
  while (stack.length > 0) {
    const product = stack.pop()!;
    if (product !== "sparse" && required.has(product)) continue;
    required.add(product);
    stack.push(...(BUILT_ON[frame][product] ?? []));
  }
  return required;
}

export interface ProductRow {
  product: Product;
  ticked: boolean;
  shared: boolean;
  // Ticked because a chosen product is built on it.
  implied: boolean;
}

// The product boxes of the export dialog for the selected segments and the
// user's ticks; `someNotShared` tells whether the note shows.
export function productRows(selected: readonly ProjectChunk[], ticks: readonly Product[]) {
  if (selected.length === 0) return { rows: [] as ProductRow[], chosen: [] as Product[], someNotShared: false };
  const frame = frameOf(selected[0]);
  const candidates = productsOfFrame(frame);
  const shared = candidates.filter((p) => selected.every((chunk) => segmentHasProduct(chunk, p)));
  const present = candidates.filter((p) => selected.some((chunk) => segmentHasProduct(chunk, p)));
  const chosen = ticks.filter((p) => shared.includes(p));
  const required = productClosure(chosen, frame);
  const rows = candidates.map((product) => ({
    product,
    ticked: required.has(product),
    shared: shared.includes(product),
    implied: required.has(product) && !chosen.includes(product),
  }));
  return { rows, chosen, someNotShared: present.some((p) => !shared.includes(p)) };
}

export type SegmentRowState = "selectable" | "notReconstructed" | "otherFrame";

// Whether a segment row of the export dialog can be ticked.
export function segmentRowState(chunk: ProjectChunk, selected: readonly ProjectChunk[]): SegmentRowState {
  if (!chunk.reconstructionInfo.isReconstructed) return "notReconstructed";
  if (selected.length > 0 && frameOf(selected[0]) !== frameOf(chunk)) return "otherFrame";
  return "selectable";
}

// The reconstructed segments of the first reconstructed segment's frame.
export function preselectedSegments(chunks: readonly ProjectChunk[]): string[] {
  const first = chunks.find((chunk) => chunk.reconstructionInfo.isReconstructed);
  if (!first) return [];
  return chunks
    .filter((chunk) => chunk.reconstructionInfo.isReconstructed && frameOf(chunk) === frameOf(first))
    .map((chunk) => chunk.chunkId);
}

// Every run of characters that file names cannot hold becomes "_"; a name
// of nothing else is "project".
const UNFIT = /[\\/:*?"<>|]+/g;
export function packageFileName(projectName: string): string {
  const base = projectName.replace(UNFIT, "_").trim();
  return `${projectName.replace(UNFIT, "").trim() === "" ? "project" : base}.zip`;
}

// Frames of a video live in the segment's own folder and are always packed.
export const hasExtractedFrames = (chunk: ProjectChunk) =>
  chunk.imageOriginPath !== "" && chunk.imageOriginPath.startsWith(chunk.chunkPath);

// ---- records -----------------------------------------------------------

const text = z.string();
const num = z.number();
const ids = z.array(text);

// A version-4 UUID: a package's project id becomes a store file name.
export const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

export const BundleSegment = z.object({
  chunkId: text,
  chunkName: text,
  chunkFormatVersion: num,
  exportedProducts: z.array(Product),
  imageCount: num,
  linkedImages: z
    .object({
      originalFolderName: text,
      originalFolderPath: text,
      images: z.array(z.object({ name: text, size: num.nullish() })),
    })
    .nullish(),
});
export type BundleSegment = z.infer<typeof BundleSegment>;

export const BundleManifest = z.object({
  bundleFormatVersion: num,
  appVersion: text,
  createdAt: num,
  projectId: text,
  projectName: text,
  segmentPath: z.enum(["standard", "georeferenced"]),
  imageMode: z.enum(["copy", "link"]),
  selectedProducts: z.array(Product),
  segments: z.array(BundleSegment),
  files: z.array(z.object({ path: text, size: num, mtime: num })),
});
export type BundleManifest = z.infer<typeof BundleManifest>;

export const BundleProject = z.object({
  projectId: text,
  projectName: text,
  projectCreateUnixTimestamp: num,
  projectLastModifiedUnixTimestamp: num,
  tags: ids.default([]),
  chunkIdList: ids.default([]),
  selectedChunkIdList: ids.default([]),
  chunkReconstructionInfo: z.record(text, z.unknown()).default({}),
  pipelineSchemaName: text.nullish(),
  pipelineEnabled: z.boolean().default(false),
  pipelineSchema: z.unknown().nullish(),
});
export type BundleProject = z.infer<typeof BundleProject>;

export const PackageSummary = z.object({ manifest: BundleManifest, project: BundleProject });
export type PackageSummary = z.infer<typeof PackageSummary>;

export const FolderCheck = z.object({
  imageCount: num,
  missingCount: num,
  mismatchedCount: num,
  firstMissing: text.nullable(),
});
export type FolderCheck = z.infer<typeof FolderCheck>;
export const folderPasses = (check: FolderCheck) => check.missingCount === 0 && check.mismatchedCount === 0;

export const PackageProgress = z.object({
  operation: z.enum(["export", "import"]),
  filesDone: num,
  filesTotal: num,
  bytesDone: num,
  bytesTotal: num,
});
export type PackageProgress = z.infer<typeof PackageProgress>;
export const progressPercent = (progress: PackageProgress) =>
  progress.bytesTotal > 0 ? Math.floor((progress.bytesDone * 100) / progress.bytesTotal) : 0;

export const ExportAnswer = z.discriminatedUnion("status", [
  z.object({ status: z.literal("done"), packagePath: text, segmentCount: num, fileCount: num, totalBytes: num }),
  z.object({ status: z.literal("cancelled") }),
]);
export const ImportAnswer = z.discriminatedUnion("status", [
  z.object({
    status: z.literal("done"),
    project: BundleProject,
    projectRootPath: text,
    chunks: z.array(z.unknown()),
    appVersion: text,
  }),
  z.object({ status: z.literal("cancelled") }),
]);

// A package summary the library accepts: valid, and its project id fit to
// name a store file.
export function readPackageSummary(raw: unknown): PackageSummary | undefined {
  const parsed = PackageSummary.safeParse(raw);
  if (!parsed.success || !UUID_V4.test(parsed.data.manifest.projectId)) return undefined;
  return parsed.data;
}
