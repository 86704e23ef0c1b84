// What the export drawer offers for a segment and what it sends: the
// products and their formats, the coordinate reference systems with the
// automatic UTM zone, the height references, the rules of large splats,
// the effective selection and the export request.
import type { Language } from "../../i18n/languages";
import { LANGUAGES } from "../../i18n/languages";
import type { ReportSettings } from "../../report/report";
import type { ReportBranding } from "../../state/schemas/app";
import type { GeoidModel, ProjectChunk, SplatViewInfo } from "../../state/schemas/chunk";
import { isLocalGroundControl, splatViewOf } from "../../state/segments";

export const PRODUCT_FORMATS = {
  pointCloud: ["ply", "las", "laz"],
  mesh: ["obj", "glb", "3dtiles"],
  splat: ["ply", "sog", "html"],
  orthophoto: ["geotiff"],
  dsm: ["geotiff"],
  dtm: ["geotiff"],
  hillshade: ["geotiff"],
  contours: ["dxf", "shapefile"],
  report: ["pdf"],
} as const;
export type ExportProduct = keyof typeof PRODUCT_FORMATS;
export const EXPORT_PRODUCTS = Object.keys(PRODUCT_FORMATS) as ExportProduct[];
export type Selection = Partial<Record<ExportProduct, readonly string[]>>;

export const WGS84 = "WGS84";
export const CUSTOM = "CUSTOM";
export const ELLIPSOIDAL = "ELLIPSOIDAL";
export const HTML_STREAM_LIMIT = 1_000_000_000;

export const PRESETS: readonly { value: string; name: string; region?: string }[] = [
  { value: "32631", name: "UTM Zone 31N (EPSG:32631)", region: "westernEurope" },
  { value: "32632", name: "UTM Zone 32N (EPSG:32632)", region: "centralEurope" },
  { value: "32633", name: "UTM Zone 33N (EPSG:32633)", region: "easternEurope" },
  { value: "32617", name: "UTM Zone 17N (EPSG:32617)", region: "usEast" },
  { value: "32610", name: "UTM Zone 10N (EPSG:32610)", region: "usWest" },
  { value: "25832", name: "ETRS89 / UTM 32N (EPSG:25832)" },
  { value: "3857", name: "Web Mercator (EPSG:3857)" },
];

export interface AutoUtm {
  zone: number;
  north: boolean;
  epsg: number;
  // "AUTO_" and the code when the code is also a preset, else the code.
  value: string;
}

export function autoUtm(latitude: number, longitude: number): AutoUtm {
  const zone = Math.floor((longitude + 180) / 6) + 1;
  const north = latitude >= 0;
  const epsg = (north ? 32600 : 32700) + zone;
  const code = String(epsg);
  return { zone, north, epsg, value: PRESETS.some((preset) => preset.value === code) ? `AUTO_${code}` : code };
}

// The ENU origin of a georeferenced segment as latitude and longitude.
export function originOf(chunk: ProjectChunk): { lat: number; lon: number } | null {
  const [lat, lon] = chunk.georeferenceInfo.enuGeoOrigin;
  if (!chunk.georeferenceInfo.isGeoreferenced || !Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  if (lat === 0 && lon === 0) return null;
  return { lat, lon };
}

export type CrsOption =
  | { value: string; kind: "wgs84" | "local" | "custom" }
  | { value: string; kind: "auto"; utm: AutoUtm }
  | { value: string; kind: "preset"; name: string; region?: string };

// The CRS choices of a segment, in their order; a local-frame segment has
// only its own frame.
export function crsOptions(chunk: ProjectChunk): CrsOption[] {
  if (isLocalGroundControl(chunk)) return [{ value: WGS84, kind: "local" }];
  const options: CrsOption[] = [{ value: WGS84, kind: "wgs84" }];
  const origin = originOf(chunk);
  if (origin) {
    const utm = autoUtm(origin.lat, origin.lon);
    options.push({ value: utm.value, kind: "auto", utm });
  }
  for (const preset of PRESETS) options.push({ value: preset.value, kind: "preset", name: preset.name, region: preset.region });
  options.push({ value: CUSTOM, kind: "custom" });
  return options;
}

// The choice in force: any value the segment does not offer falls back to
// "WGS84".
export function crsInForce(chunk: ProjectChunk, choice: string): string {
  if (!chunk.georeferenceInfo.isGeoreferenced) return WGS84;
  return crsOptions(chunk).some((option) => option.value === choice) ? choice : WGS84;
}

// True when heights can be written above a geoid.
export const geoidApplies = (chunk: ProjectChunk, crs: string) =>
  chunk.georeferenceInfo.isGeoreferenced && !isLocalGroundControl(chunk) && crsInForce(chunk, crs) !== WGS84;

// ---- rows and formats ----

export interface Availability {
  available: boolean;
  reason?: string; // catalogue key below "export:reason."
  // Formats that are offered but cannot be chosen now, with the key of the
  // reason below "export:splat.".
  disabled: Partial<Record<string, string>>;
  formats: readonly string[];
}

export interface SplatSizes {
  streamBytes: number;
  tilePlyBytes: number;
}

const frameMeshed = (chunk: ProjectChunk) =>
  chunk.georeferenceInfo.isGeoreferenced ? chunk.georeferenceInfo.isMeshed : chunk.reconstructionInfo.isMeshed;

export const isLargeSplat = (view: SplatViewInfo) => view.tiles.length > 0;
export const hasSplatView = (view: SplatViewInfo) => view.viewPath !== "" || view.tiles.length > 0;

// Why SOG and HTML cannot be written from a large splat's stream, if so.
export function streamProblem(view: SplatViewInfo): "noStream" | "pendingUpdate" | null {
  if (!isLargeSplat(view)) return null;
  if (view.viewPath === "") return "noStream";
  if (view.pendingStreamUpdate.length > 0) return "pendingUpdate";
  return null;
}

// Why HTML cannot be written, if so.
export function htmlProblem(view: SplatViewInfo, sizes: SplatSizes | null): "noStream" | "pendingUpdate" | "measuring" | "tooLarge" | null {
  const stream = streamProblem(view);
  if (stream || !isLargeSplat(view)) return stream;
  if (sizes === null) return "measuring";
  return sizes.streamBytes > HTML_STREAM_LIMIT ? "tooLarge" : null;
}

export function availabilityOf(chunk: ProjectChunk, product: ExportProduct, sizes: SplatSizes | null): Availability {
  const geo = chunk.georeferenceInfo.isGeoreferenced;
  const t = chunk.tilingInfo;
  const row = (available: boolean, reason: string, formats: readonly string[] = PRODUCT_FORMATS[product]): Availability => ({
    available,
    reason: available ? undefined : reason,
    disabled: {},
    formats,
  });
  switch (product) {
    case "pointCloud":
      return row(geo || chunk.reconstructionInfo.isReconstructed, "sparse");
    case "mesh":
      return row(frameMeshed(chunk), geo ? "geoMesh" : "mesh", geo && !isLocalGroundControl(chunk) ? PRODUCT_FORMATS.mesh : ["obj", "glb"]);
    case "splat": {
      const view = splatViewOf(chunk);
      const result = row(hasSplatView(view), "splat");
      const stream = streamProblem(view);
      if (stream) result.disabled.sog = stream;
      const html = htmlProblem(view, sizes);
      if (html) result.disabled.html = html;
      return result;
    }
    case "orthophoto":
      return row(geo && t.hasOrthophoto, "orthophoto");
    case "dsm":
      return row(geo && t.hasDigitalSurfaceModel, "dsm");
    case "dtm":
      return row(geo && t.hasDigitalTerrainModel, "dtm");
    case "hillshade":
      return row(geo && t.hasHillshade, "hillshade");
    case "contours":
      return row(geo && t.hasContours && t.hasDigitalTerrainModel && t.contourInterval > 0, "contours");
    case "report":
      return row(chunk.reconstructionInfo.isReconstructed, "sparse");
  }
}

// Toggles one format, keeping the row's order.
export function toggleFormat(selection: Selection, product: ExportProduct, format: string): Selection {
  const chosen = selection[product] ?? [];
  const next = chosen.includes(format) ? chosen.filter((f) => f !== format) : [...chosen, format];
  const order: readonly string[] = PRODUCT_FORMATS[product];
  return { ...selection, [product]: order.filter((f) => next.includes(f)) };
}

// The formats that are sent: only of available rows, only offered formats
// that are not disabled.
export function effectiveSelection(chunk: ProjectChunk, selection: Selection, sizes: SplatSizes | null): Record<ExportProduct, string[]> {
  const out = {} as Record<ExportProduct, string[]>;
  for (const product of EXPORT_PRODUCTS) {
    const availability = availabilityOf(chunk, product, sizes);
    out[product] = availability.available
      ? (selection[product] ?? []).filter((format) => availability.formats.includes(format) && !availability.disabled[format])
      : [];
  }
  return out;
}

export const chosenCount = (effective: Record<ExportProduct, string[]>) =>
  EXPORT_PRODUCTS.reduce((sum, product) => sum + effective[product].length, 0);

// ---- the request ----

export interface ExportCrsOptions {
  crs: "WGS84" | "SPECIFIC_EPSG";
  epsgCode: number | null;
  geoidModel: GeoidModel | null;
}

export interface ExportReportOptions {
  projectName: string;
  title: string;
  subtitle: string | null;
  branding: ReportBranding;
  heroImagePath: string | null;
  language: Language;
}

export interface ExportRequest {
  projectChunk: ProjectChunk;
  destinationDir: string;
  pointCloud: string[];
  lasVersion: "1.4" | "1.2";
  mesh: string[];
  splat: string[];
  orthophoto: string[];
  dsm: string[];
  dtm: string[];
  hillshade: string[];
  contours: string[];
  crs: ExportCrsOptions;
  report: ExportReportOptions | null;
}

export interface DrawerChoices {
  selection: Selection;
  lasVersion: "1.4" | "1.2";
  crs: string;
  customCode: number | null;
  heightReference: string;
  geoidModels: readonly GeoidModel[];
  sizes: SplatSizes | null;
  reportSettings: ReportSettings | null;
}

export interface RequestContext {
  projectName: string;
  interfaceLanguage: string;
  branding: ReportBranding;
}

export function crsRequest(chunk: ProjectChunk, choices: Pick<DrawerChoices, "crs" | "customCode" | "heightReference" | "geoidModels">): ExportCrsOptions {
  const crs = crsInForce(chunk, choices.crs);
  if (crs === WGS84) return { crs: "WGS84", epsgCode: null, geoidModel: null };
  const epsgCode = crs === CUSTOM ? choices.customCode : Number(crs.replace(/^AUTO_/, ""));
  const geoidModel = geoidApplies(chunk, crs) ? (choices.geoidModels.find((model) => model.id === choices.heightReference) ?? null) : null;
  return { crs: "SPECIFIC_EPSG", epsgCode, geoidModel };
}

export function exportRequest(chunk: ProjectChunk, destinationDir: string, choices: DrawerChoices, context: RequestContext): ExportRequest {
  const effective = effectiveSelection(chunk, choices.selection, choices.sizes);
  const language = (LANGUAGES as readonly string[]).includes(context.interfaceLanguage) ? (context.interfaceLanguage as Language) : "en";
  const settings = choices.reportSettings ?? { title: chunk.chunkName, subtitle: null, heroImagePath: null, language };
  const { report, ...formats } = effective;
  return {
    projectChunk: chunk,
    destinationDir,
    ...formats,
    lasVersion: choices.lasVersion,
    crs: crsRequest(chunk, choices),
    report:
      report.length === 0
        ? null
        : {
            projectName: context.projectName,
            title: settings.title,
            subtitle: settings.subtitle,
            branding: context.branding,
            heroImagePath: settings.heroImagePath,
            language: settings.language,
          },
  };
}

// ---- progress ----

const STEP_KEYS = new Set([
  "export.starting",
  "export.pointCloudSparse",
  "export.pointCloudDense",
  "export.geoPointCloudSparse",
  "export.geoPointCloudDense",
  "export.splat",
  "export.geoSplat",
  "export.orthophoto",
  "export.dsm",
  "export.dtm",
  "export.hillshade",
  "export.contours",
  "export.mesh",
  "export.geoMesh",
  "progress.collecting",
  "progress.residuals",
  "progress.positions",
  "progress.staging",
  "progress.rasters",
  "progress.compiling",
  "progress.done",
]);
export const FORMAT_LABELS: Record<string, string> = {
  ply: "PLY",
  las: "LAS",
  laz: "LAZ",
  obj: "OBJ",
  glb: "GLB",
  "3dtiles": "3D Tiles",
  sog: "SOG",
  geotiff: "GeoTIFF",
  dxf: "DXF",
  shapefile: "Shapefile",
  pdf: "PDF",
};

// The catalogue key of a progress step ("export:" omitted) and the label of
// its format, if any.
export function stepLabelParts(stageKey: string, format: string | null): { key: string; format: string | null } {
  const key = STEP_KEYS.has(stageKey) ? stageKey : "step.working";
  if (format === null || format === "") return { key, format: null };
  return { key, format: FORMAT_LABELS[format] ?? format };
}

export const clampPercent = (percent: number) => (Number.isFinite(percent) ? Math.min(100, Math.max(0, percent)) : 0);
