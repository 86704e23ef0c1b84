// The column import of point files (ground control points, image position
// priors): the layout record the back end reads, the roles and CRS presets,
// the remembered layout, the source-CRS resolution and the preview parse.
import { z } from "zod";
import { BUILTIN_GEOID } from "../state/schemas/app";
import { GeoidModel } from "../state/schemas/chunk";

export const COLUMN_ROLES = [
  "gcp_id",
  "image_name",
  "pixel_x",
  "pixel_y",
  "coord_e",
  "coord_n",
  "coord_h",
  "std_horizontal",
  "std_east",
  "std_north",
  "std_up",
  "ignore",
] as const;
export type ColumnRole = (typeof COLUMN_ROLES)[number];
export const ColumnRole = z.enum(COLUMN_ROLES);

export const MAX_COLUMNS = 20;

export const HeightReference = z.union([
  z.object({ kind: z.literal("ellipsoidal") }),
  z.object({ kind: z.literal("geoid"), model: GeoidModel }),
]);
export type HeightReference = z.infer<typeof HeightReference>;

export const ImportSourceCrs = z.object({
  mode: z.enum(["WGS84", "SPECIFIC_EPSG", "LOCAL"]),
  epsgCode: z.number().int().min(0).max(0xffffffff).nullable(),
  label: z.string(),
  heightReference: HeightReference,
});
export type ImportSourceCrs = z.infer<typeof ImportSourceCrs>;

export const ColumnSeparator = z.discriminatedUnion("kind", [
  z.object({ kind: z.literal("whitespace") }),
  z.object({ kind: z.literal("tab") }),
  z.object({ kind: z.literal("comma") }),
  z.object({ kind: z.literal("semicolon") }),
  z.object({ kind: z.literal("custom"), value: z.string() }),
]);
export type ColumnSeparator = z.infer<typeof ColumnSeparator>;
export type SeparatorKind = ColumnSeparator["kind"];
export const SEPARATOR_KINDS: readonly SeparatorKind[] = ["whitespace", "tab", "comma", "semicolon", "custom"];

export const ColumnImportConfig = z.object({
  sourceCrs: ImportSourceCrs,
  separator: ColumnSeparator,
  columnRoles: z.array(ColumnRole),
});
export type ColumnImportConfig = z.infer<typeof ColumnImportConfig>;

export const ImagePositionPriorImport = z.object({
  filePath: z.string(),
  config: ColumnImportConfig,
  defaultStdHorizontalMeters: z.number().nullable(),
  defaultStdVerticalMeters: z.number().nullable(),
});
export type ImagePositionPriorImport = z.infer<typeof ImagePositionPriorImport>;

export interface ImportStatistics {
  rowCount: number;
  columnCount: number;
  useProjectedLabels: boolean;
}

// ---- Roles -------------------------------------------------------------

export const ROLE_COLOURS: Record<ColumnRole, string> = {
  gcp_id: "#0EA5E9",
  image_name: "#0EA5E9",
  pixel_x: "#D97706",
  pixel_y: "#D97706",
  coord_e: "#059669",
  coord_n: "#059669",
  coord_h: "#059669",
  std_horizontal: "#C026D3",
  std_east: "#C026D3",
  std_north: "#C026D3",
  std_up: "#C026D3",
  ignore: "#B8B4A5",
};

// The catalogue key of a role's long label; the coordinate roles have a
// projected (or local) form.
export function roleLabelKey(role: ColumnRole, projected: boolean): string {
  const suffix = projected && (role === "coord_e" || role === "coord_n") ? "Projected" : "";
  return `import:role.${role}${suffix}`;
}

export const SIGMA_ROLES: readonly ColumnRole[] = ["std_horizontal", "std_east", "std_north", "std_up"];

// ---- Variants ----------------------------------------------------------

export interface ImportVariant {
  id: "gcp" | "positionPrior";
  titleKey: string;
  pickerTitleKey: string;
  confirmKey: string;
  extensions: readonly string[];
  roles: readonly ColumnRole[];
  defaultRoles: readonly ColumnRole[];
  requiredRoles: readonly ColumnRole[];
  storageKey: string;
  requiresHeight: boolean;
}

export const GCP_VARIANT: ImportVariant = {
  id: "gcp",
  titleKey: "import:gcp.title",
  pickerTitleKey: "import:gcp.pickerTitle",
  confirmKey: "import:gcp.confirm",
  extensions: ["txt", "gcp", "csv", "tsv"],
  roles: ["gcp_id", "image_name", "pixel_x", "pixel_y", "coord_e", "coord_n", "coord_h", "std_east", "std_north", "std_up", "ignore"],
  defaultRoles: ["gcp_id", "image_name", "coord_e", "coord_n", "coord_h"],
  requiredRoles: ["coord_e", "coord_n", "coord_h"],
  storageKey: "gcpImportConfig.v1",
  requiresHeight: true,
};

export const POSITION_PRIOR_VARIANT: ImportVariant = {
  id: "positionPrior",
  titleKey: "import:prior.title",
  pickerTitleKey: "import:prior.pickerTitle",
  confirmKey: "import:prior.confirm",
  extensions: ["txt", "csv", "tsv", "pos"],
  roles: ["image_name", "coord_e", "coord_n", "coord_h", "std_horizontal", "std_east", "std_north", "std_up", "ignore"],
  defaultRoles: ["image_name", "coord_e", "coord_n", "coord_h"],
  requiredRoles: ["image_name", "coord_e", "coord_n"],
  storageKey: "imagePositionPriorImportConfig.v1",
  requiresHeight: true,
};

// ---- CRS presets and height references ---------------------------------

export interface CrsPreset {
  value: string;
  epsg: number | null;
  // A fixed label, or a CRS name with a region key.
  label?: string;
  crs?: string;
  regionKey?: string;
}

export const CRS_PRESETS: readonly CrsPreset[] = [
  { value: "WGS84", epsg: 4326 },
  { value: "LOCAL", epsg: null },
  { value: "32631", epsg: 32631, crs: "UTM Zone 31N (EPSG:32631)", regionKey: "import:crs.region.westernEurope" },
  { value: "32632", epsg: 32632, crs: "UTM Zone 32N (EPSG:32632)", regionKey: "import:crs.region.centralEurope" },
  { value: "32633", epsg: 32633, crs: "UTM Zone 33N (EPSG:32633)", regionKey: "import:crs.region.easternEurope" },
  { value: "32617", epsg: 32617, crs: "UTM Zone 17N (EPSG:32617)", regionKey: "import:crs.region.usEast" },
  { value: "32610", epsg: 32610, crs: "UTM Zone 10N (EPSG:32610)", regionKey: "import:crs.region.usWest" },
  { value: "25832", epsg: 25832, label: "ETRS89 / UTM 32N (EPSG:25832)" },
  { value: "3857", epsg: 3857, label: "Web Mercator (EPSG:3857)" },
  { value: "CUSTOM", epsg: null },
];

type T = (key: string, options?: Record<string, unknown>) => string;

export function presetLabel(preset: CrsPreset, t: T): string {
  if (preset.value === "WGS84") return t("import:crs.preset.wgs84");
  if (preset.value === "LOCAL") return t("import:crs.preset.local");
  if (preset.value === "CUSTOM") return t("import:crs.preset.custom");
  if (preset.label) return preset.label;
  return t("import:crs.withRegion", { crs: preset.crs, region: t(preset.regionKey!) });
}

export const ELLIPSOIDAL = "ELLIPSOIDAL";

// The built-in model, then the imported ones (once each).
export function geoidChoices(imported: readonly GeoidModel[]): GeoidModel[] {
  return [BUILTIN_GEOID, ...imported.filter((model) => model.id !== BUILTIN_GEOID.id)];
}

export function isValidHeightChoice(choice: string | null, models: readonly GeoidModel[]): boolean {
  return choice === ELLIPSOIDAL || (choice !== null && models.some((model) => model.id === choice));
}

export function heightReferenceOf(choice: string | null, models: readonly GeoidModel[]): HeightReference {
  const model = models.find((candidate) => candidate.id === choice);
  return model ? { kind: "geoid", model } : { kind: "ellipsoidal" };
}

// The code to check for a CRS choice (none for "LOCAL" and a custom choice
// without a code).
export function resolvedEpsg(selectedCrs: string, customEpsg: number | null): number | null {
  if (selectedCrs === "CUSTOM") return customEpsg;
  return CRS_PRESETS.find((preset) => preset.value === selectedCrs)?.epsg ?? null;
}

export function crsLabel(selectedCrs: string, customEpsg: number | null, t: T): string {
  if (selectedCrs === "LOCAL") return t("import:crs.label.local");
  if (selectedCrs === "WGS84") return t("import:crs.label.wgs84");
  if (selectedCrs === "CUSTOM") return customEpsg !== null ? `EPSG:${customEpsg}` : t("import:crs.label.customNone");
  const preset = CRS_PRESETS.find((candidate) => candidate.value === selectedCrs);
  return preset ? presetLabel(preset, t) : selectedCrs;
}

export function buildSourceCrs(
  selectedCrs: string,
  customEpsg: number | null,
  heightChoice: string | null,
  models: readonly GeoidModel[],
  t: T,
): ImportSourceCrs {
  const label = crsLabel(selectedCrs, customEpsg, t);
  if (selectedCrs === "LOCAL") return { mode: "LOCAL", epsgCode: null, label, heightReference: { kind: "ellipsoidal" } };
  const heightReference = heightReferenceOf(heightChoice, models);
  if (selectedCrs === "WGS84") return { mode: "WGS84", epsgCode: 4326, label, heightReference };
  return { mode: "SPECIFIC_EPSG", epsgCode: resolvedEpsg(selectedCrs, customEpsg), label, heightReference };
}

// A custom code as typed: an integer 1 to 99999, else none.
export function parseCustomEpsg(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d{1,5}$/.test(trimmed)) return null;
  const code = Number(trimmed);
  return code >= 1 && code <= 99999 ? code : null;
}

// The preset an existing CRS record maps to (the add-GCP dialog).
export function presetFromCrs(crs: { mode: string; epsgCode?: number | null } | null): {
  selectedCrs: string;
  customEpsg: number | null;
} {
  if (!crs) return { selectedCrs: "WGS84", customEpsg: null };
  if (crs.mode === "LOCAL") return { selectedCrs: "LOCAL", customEpsg: null };
  const code = crs.epsgCode ?? null;
  if (crs.mode === "WGS84" || code === null) return { selectedCrs: "WGS84", customEpsg: null };
  const preset = CRS_PRESETS.find((candidate) => candidate.epsg === code && candidate.value !== "WGS84");
  return preset ? { selectedCrs: preset.value, customEpsg: null } : { selectedCrs: "CUSTOM", customEpsg: code };
}

// ---- Remembered layout -------------------------------------------------

export interface ImportLayout {
  selectedCrs: string;
  customEpsg: number | null;
  heightChoice: string | null;
  separator: ColumnSeparator;
  customSeparator: string;
  columnRoles: ColumnRole[];
}

export function defaultLayout(variant: ImportVariant): ImportLayout {
  return {
    selectedCrs: "WGS84",
    customEpsg: null,
    heightChoice: variant.requiresHeight ? null : ELLIPSOIDAL,
    separator: { kind: "whitespace" },
    customSeparator: ",",
    columnRoles: [...variant.defaultRoles],
  };
}

const RememberedLayout = z.object({
  selectedCrs: z.string(),
  customEpsg: z.unknown().optional(),
  heightChoice: z.unknown().optional(),
  separator: ColumnSeparator,
  customSeparator: z.string(),
  columnRoles: z.array(ColumnRole).min(1).max(MAX_COLUMNS),
});

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// The remembered layout of a variant, or the defaults when there is none or
// it fails any test; the height choice starts unset where it is required.
export function readLayout(variant: ImportVariant): ImportLayout {
  const defaults = defaultLayout(variant);
  let raw: string | null = null;
  try {
    raw = storage()?.getItem(variant.storageKey) ?? null;
  } catch {
    return defaults;
  }
  if (raw === null) return defaults;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return defaults;
  }
  const parsed = RememberedLayout.safeParse(value);
  if (!parsed.success) return defaults;
  const layout = parsed.data;
  if (!layout.columnRoles.every((role) => variant.roles.includes(role))) return defaults;
  const stored = typeof layout.heightChoice === "string" ? layout.heightChoice : ELLIPSOIDAL;
  return {
    selectedCrs: layout.selectedCrs,
    customEpsg: typeof layout.customEpsg === "number" && Number.isFinite(layout.customEpsg) ? layout.customEpsg : null,
    heightChoice: variant.requiresHeight ? null : stored,
    separator: layout.separator,
    customSeparator: layout.customSeparator,
    columnRoles: layout.columnRoles,
  };
}

export function writeLayout(variant: ImportVariant, layout: ImportLayout): void {
  try {
    storage()?.setItem(variant.storageKey, JSON.stringify({ ...layout, heightChoice: layout.heightChoice ?? ELLIPSOIDAL }));
  } catch {
    // A full or refused storage only loses the remembered layout.
  }
}

// ---- Preview -----------------------------------------------------------

// The data lines of a file: split at LF or CRLF, blank and "#" lines skipped.
export function dataLines(text: string): string[] {
  return text.split(/\r?\n/).filter((line) => {
    const trimmed = line.trim();
    return trimmed !== "" && !trimmed.startsWith("#");
  });
}

export function splitCells(line: string, separator: ColumnSeparator): string[] {
  switch (separator.kind) {
    case "whitespace": {
      const trimmed = line.trim();
      return trimmed === "" ? [] : trimmed.split(/\s+/);
    }
    case "tab":
      return line.split("\t").map((cell) => cell.trim());
    case "comma":
      return line.split(",").map((cell) => cell.trim());
    case "semicolon":
      return line.split(";").map((cell) => cell.trim());
    case "custom":
      return separator.value === "" ? [line] : line.split(separator.value).map((cell) => cell.trim());
  }
}

export const PREVIEW_ROWS = 5;

export interface Preview {
  rows: string[][];
  rowCount: number;
  columnCount: number;
  // Columns of the preview table.
  width: number;
}

export function preview(text: string, separator: ColumnSeparator, roleCount: number): Preview {
  const lines = dataLines(text);
  const rows = lines.slice(0, PREVIEW_ROWS).map((line) => splitCells(line, separator));
  const columnCount = rows.length > 0 ? rows[0].length : 0;
  const width = Math.max(roleCount, ...rows.map((row) => row.length));
  return { rows, rowCount: lines.length, columnCount, width };
}

// The separator actually used: the "custom" kind carries the typed text.
export function effectiveSeparator(separator: ColumnSeparator, customSeparator: string): ColumnSeparator {
  return separator.kind === "custom" ? { kind: "custom", value: customSeparator } : separator;
}

// ---- Slots -------------------------------------------------------------

export function addSlot(roles: readonly ColumnRole[]): ColumnRole[] {
  return roles.length >= MAX_COLUMNS ? [...roles] : [...roles, "ignore"];
}

export function removeSlot(roles: readonly ColumnRole[], index: number): ColumnRole[] {
  if (roles.length <= 1) return [...roles];
  return roles.filter((_, at) => at !== index);
}

// Moves the role at `from` to `to`, the others shifting.
export function moveSlot(roles: readonly ColumnRole[], from: number, to: number): ColumnRole[] {
  const next = [...roles];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

export const DRAG_THRESHOLD_PX = 4;

export function missingRoles(variant: ImportVariant, roles: readonly ColumnRole[]): ColumnRole[] {
  return variant.requiredRoles.filter((role) => !roles.includes(role));
}

// A default accuracy as typed: empty is none; otherwise it must be a
// finite number above 0.
export function parseAccuracy(text: string): { value: number | null; valid: boolean } {
  if (text.trim() === "") return { value: null, valid: true };
  const value = Number(text);
  return Number.isFinite(value) && value > 0 ? { value, valid: true } : { value: null, valid: false };
}
