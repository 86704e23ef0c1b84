import { i18n, initI18n } from "../i18n";
import {
  ColumnImportConfig,
  GCP_VARIANT,
  MAX_COLUMNS,
  POSITION_PRIOR_VARIANT,
  addSlot,
  buildSourceCrs,
  moveSlot,
  parseAccuracy,
  parseCustomEpsg,
  preview,
  presetFromCrs,
  readLayout,
  removeSlot,
  writeLayout,
  type ColumnRole,
  type ColumnSeparator,
} from "./model";

initI18n();
const t = i18n.t.bind(i18n) as unknown as (key: string, options?: Record<string, unknown>) => string;
afterEach(() => localStorage.clear());

describe("the preview of a point file", () => {
  const ws: ColumnSeparator = { kind: "whitespace" };
  it.each([
    { name: "comments only", text: "# a\n  # b\n", separator: ws, rows: [], rowCount: 0, columnCount: 0 },
    { name: "CRLF and blank lines", text: "a 1 2\r\n\r\n   \r\nb 3 4\r\n", separator: ws, rows: [["a", "1", "2"], ["b", "3", "4"]], rowCount: 2, columnCount: 3 },
    { name: "semicolons read with whitespace", text: "a;1;2\nb;3;4\n", separator: ws, rows: [["a;1;2"], ["b;3;4"]], rowCount: 2, columnCount: 1 },
    { name: "comma cells trimmed, empty kept", text: "A, 1.5 ,,2", separator: { kind: "comma" } as ColumnSeparator, rows: [["A", "1.5", "", "2"]], rowCount: 1, columnCount: 4 },
    { name: "an empty custom text keeps the line", text: "a|b", separator: { kind: "custom", value: "" } as ColumnSeparator, rows: [["a|b"]], rowCount: 1, columnCount: 1 },
    { name: "a custom text", text: "a::b::c", separator: { kind: "custom", value: "::" } as ColumnSeparator, rows: [["a", "b", "c"]], rowCount: 1, columnCount: 3 },
  ])("$name", ({ text, separator, rows, rowCount, columnCount }) => {
    const shown = preview(text, separator, 3);
    expect(shown.rows).toEqual(rows);
    expect(shown.rowCount).toBe(rowCount);
    expect(shown.columnCount).toBe(columnCount);
  });

  it("shows five rows of many, as wide as the longest row or the roles", () => {
    const text = Array.from({ length: 9 }, (_, i) => (i === 2 ? `r${i} 1 2 3 4 5 6` : `r${i} 1`)).join("\n");
    const shown = preview(text, { kind: "whitespace" }, 3);
    expect(shown.rows).toHaveLength(5);
    expect(shown.rowCount).toBe(9);
    expect(shown.width).toBe(7);
  });
});

describe("the remembered layout", () => {
  const stored = (roles: unknown, extra: Record<string, unknown> = {}) =>
    localStorage.setItem(
      GCP_VARIANT.storageKey,
      JSON.stringify({ selectedCrs: "32633", customEpsg: 5, heightChoice: "ELLIPSOIDAL", separator: { kind: "comma" }, customSeparator: "|", columnRoles: roles, ...extra }),
    );
  const defaults = readLayout(GCP_VARIANT);

  it.each([
    { name: "21 roles", roles: Array(MAX_COLUMNS + 1).fill("ignore") },
    { name: "no role", roles: [] },
    { name: "a role the variant lacks", roles: ["std_horizontal"] },
    { name: "an unknown role", roles: ["height"] },
  ])("is ignored with $name", ({ roles }) => {
    stored(roles);
    expect(readLayout(GCP_VARIANT)).toEqual(defaults);
  });

  it.each([
    { name: "a custom separator without text", extra: { separator: { kind: "custom" } } },
    { name: "an unknown separator", extra: { separator: { kind: "pipe" } } },
    { name: "a CRS that is no text", extra: { selectedCrs: 4326 } },
  ])("is ignored with $name", ({ extra }) => {
    stored(["coord_e"], extra);
    expect(readLayout(GCP_VARIANT)).toEqual(defaults);
  });

  it("is ignored when it does not parse", () => {
    localStorage.setItem(GCP_VARIANT.storageKey, "{");
    expect(readLayout(GCP_VARIANT)).toEqual(defaults);
  });

  it("restores everything but a required height choice", () => {
    stored(["coord_e", "coord_n", "coord_h"]);
    expect(readLayout(GCP_VARIANT)).toEqual({
      selectedCrs: "32633",
      customEpsg: 5,
      heightChoice: null,
      separator: { kind: "comma" },
      customSeparator: "|",
      columnRoles: ["coord_e", "coord_n", "coord_h"],
    });
  });

  it("is written with an unset height stored as ellipsoidal and read back", () => {
    const layout = { ...readLayout(POSITION_PRIOR_VARIANT), columnRoles: ["image_name", "coord_e", "coord_n"] as ColumnRole[] };
    writeLayout(POSITION_PRIOR_VARIANT, layout);
    expect(JSON.parse(localStorage.getItem(POSITION_PRIOR_VARIANT.storageKey)!).heightChoice).toBe("ELLIPSOIDAL");
    expect(readLayout(POSITION_PRIOR_VARIANT)).toEqual(layout);
  });
});

describe("the source CRS", () => {
  const geoid = { id: "g1", name: "GCG2016", fileName: "g.tif", verticalEpsg: 7837, builtin: false };
  it.each([
    { crs: "LOCAL", custom: null, height: "g1", want: { mode: "LOCAL", epsgCode: null, label: "Local metric frame", heightReference: { kind: "ellipsoidal" } } },
    { crs: "WGS84", custom: null, height: "g1", want: { mode: "WGS84", epsgCode: 4326, label: "WGS84 (EPSG:4326)", heightReference: { kind: "geoid", model: geoid } } },
    { crs: "32633", custom: null, height: "ELLIPSOIDAL", want: { mode: "SPECIFIC_EPSG", epsgCode: 32633, label: "UTM Zone 33N (EPSG:32633) — Eastern Europe", heightReference: { kind: "ellipsoidal" } } },
    { crs: "CUSTOM", custom: 2056, height: "unknown", want: { mode: "SPECIFIC_EPSG", epsgCode: 2056, label: "EPSG:2056", heightReference: { kind: "ellipsoidal" } } },
  ])("$crs", ({ crs, custom, height, want }) => {
    const built = buildSourceCrs(crs, custom, height, [geoid], t);
    expect(built).toEqual(want);
    expect(ColumnImportConfig.parse({ sourceCrs: built, separator: { kind: "tab" }, columnRoles: ["coord_e"] }).sourceCrs).toEqual(want);
  });

  it.each([
    { crs: null, want: { selectedCrs: "WGS84", customEpsg: null } },
    { crs: { mode: "LOCAL", epsgCode: 32633 }, want: { selectedCrs: "LOCAL", customEpsg: null } },
    { crs: { mode: "WGS84", epsgCode: 4326 }, want: { selectedCrs: "WGS84", customEpsg: null } },
    { crs: { mode: "SPECIFIC_EPSG", epsgCode: null }, want: { selectedCrs: "WGS84", customEpsg: null } },
    { crs: { mode: "SPECIFIC_EPSG", epsgCode: 25832 }, want: { selectedCrs: "25832", customEpsg: null } },
    { crs: { mode: "SPECIFIC_EPSG", epsgCode: 2056 }, want: { selectedCrs: "CUSTOM", customEpsg: 2056 } },
  ])("maps a stored CRS $crs to its preset", ({ crs, want }) => {
    expect(presetFromCrs(crs)).toEqual(want);
  });

  it.each([
    ["32632", 32632],
    [" 1 ", 1],
    ["99999", 99999],
    ["0", null],
    ["100000", null],
    ["12.5", null],
    ["", null],
  ])("reads the typed code %j as %j", (text, want) => {
    expect(parseCustomEpsg(text)).toBe(want);
  });
});

describe("slots and accuracies", () => {
  it("adds up to twenty slots and keeps the last one", () => {
    const full = Array<ColumnRole>(MAX_COLUMNS).fill("ignore");
    expect(addSlot(full)).toHaveLength(MAX_COLUMNS);
    expect(addSlot(["coord_e"])).toEqual(["coord_e", "ignore"]);
    expect(removeSlot(["coord_e"], 0)).toEqual(["coord_e"]);
    expect(removeSlot(["coord_e", "coord_n"], 0)).toEqual(["coord_n"]);
  });

  it("moves a dragged role to the target index, the others shifting", () => {
    const roles: ColumnRole[] = ["gcp_id", "coord_e", "coord_n", "coord_h"];
    expect(moveSlot(roles, 0, 2)).toEqual(["coord_e", "coord_n", "gcp_id", "coord_h"]);
    expect(moveSlot(roles, 3, 0)).toEqual(["coord_h", "gcp_id", "coord_e", "coord_n"]);
  });

  it.each([
    ["", { value: null, valid: true }],
    ["0.5", { value: 0.5, valid: true }],
    ["0", { value: null, valid: false }],
    ["-1", { value: null, valid: false }],
    ["abc", { value: null, valid: false }],
    ["Infinity", { value: null, valid: false }],
  ])("reads the default accuracy %j", (text, want) => {
    expect(parseAccuracy(text)).toEqual(want);
  });
});
