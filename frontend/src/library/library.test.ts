import { listEntry } from "../state/testing/records";
import { chunk } from "../state/testing/records";
import { cleanTags, filterProjects, relativeTime, shortId, tagColour, tagCounts } from "./library";
import {
  packageFileName,
  preselectedSegments,
  productClosure,
  productRows,
  readPackageSummary,
  segmentRowState,
} from "./packages";
import { packageSummary } from "./testing/packageSummary";

const named = (id: string, name: string, tags: string[], imported = false) => ({
  ...listEntry(id, tags),
  projectName: name,
  imported,
});

describe("the library list", () => {
  const projects = [named("a", "Site", ["drone"]), named("b", "Roof", ["survey"], true), named("c", "Bridge", [])];
  it.each([
    { filter: "all", query: "dro", ids: ["a"] },
    { filter: "all", query: "  ROOF ", ids: ["b"] },
    { filter: "all", query: "", ids: ["a", "b", "c"] },
    { filter: "imported", query: "", ids: ["b"] },
    { filter: "imported", query: "site", ids: [] },
  ] as const)("filter $filter, query '$query'", ({ filter, query, ids }) => {
    expect(filterProjects(projects, filter, query).map((p) => p.projectId)).toEqual(ids);
  });

  it("counts tags from zero and sorts unused known tags after used ones", () => {
    const list = [named("a", "A", ["roof", "drone"]), named("b", "B", ["drone", "stray"])];
    expect(tagCounts(list, ["alpha", "drone", "roof"])).toEqual([
      { tag: "drone", count: 2 },
      { tag: "roof", count: 1 },
      { tag: "stray", count: 1 },
      { tag: "alpha", count: 0 },
    ]);
  });

  it.each([
    { tag: "a", colour: "#C026D3" },
    { tag: "drone", colour: "#0EA5E9" },
    { tag: "photogrammetry-survey", colour: "#D97706" },
  ])("colours tag $tag", ({ tag, colour }) => expect(tagColour(tag)).toBe(colour));

  it.each([
    { at: null, expected: { kind: "missing" } },
    { at: 0, expected: { kind: "missing" } },
    { at: -59_000, expected: { kind: "justNow" } },
    { at: -60_000, expected: { kind: "minutes", count: 1 } },
    { at: -3_599_000, expected: { kind: "minutes", count: 59 } },
    { at: -7_200_000, expected: { kind: "hours", count: 2 } },
    { at: -6 * 86_400_000, expected: { kind: "days", count: 6 } },
    { at: -7 * 86_400_000, expected: { kind: "date", at: 1e12 - 7 * 86_400_000 } },
  ])("relative time $at", ({ at, expected }) => {
    const now = 1e12;
    expect(relativeTime(at === null || at === 0 ? at : now + at, now)).toEqual(expected);
  });

  it("cuts ids and cleans tags", () => {
    expect(shortId("0f1e2d3c-aaaa-4bbb-8ccc-123456789abc")).toBe("0f1e2d");
    expect(cleanTags([" Drone", "drone", "", "  ", "Roof "])).toEqual(["drone", "roof"]);
  });
});

describe("package exports", () => {
  it.each([
    { name: "Site: north/south\\east", file: "Site_ north_south_east.zip" },
    { name: "a//:b", file: "a_b.zip" },
    { name: "/:\\*?", file: "project.zip" },
    { name: "  ", file: "project.zip" },
  ])("names the package of '$name'", ({ name, file }) => expect(packageFileName(name)).toBe(file));

  it("requires sparse with nothing chosen, and closes mesh on the georeferenced path", () => {
    expect([...productClosure([], "standard")]).toEqual(["sparse"]);
    expect([...productClosure(["mesh"], "georeferenced")].sort()).toEqual(["dense", "geo-sparse", "mesh", "sparse"]);
    expect([...productClosure(["mesh"], "standard")].sort()).toEqual(["dense", "mesh", "sparse"]);
  });

  const reconstructed = { reconstructionInfo: { isReconstructed: true } };
  const geo = (id: string, extra = {}) =>
    chunk(id, { ...reconstructed, georeferenceInfo: { isGeoreferenced: true, isDenseReconstructed: true, isMeshed: true }, ...extra });
  const local = (id: string) => chunk(id, reconstructed);

  it("ticks the products a chosen mesh is built on and marks them implied", () => {
    const { rows } = productRows([geo("g")], ["mesh"]);
    const ticked = rows.filter((row) => row.ticked).map((row) => [row.product, row.implied]);
    expect(ticked).toEqual([
      ["sparse", true],
      ["geo-sparse", true],
      ["dense", true],
      ["mesh", false],
    ]);
  });

  it("leaves products out that not every selected segment has", () => {
    const { rows, someNotShared } = productRows([geo("g1"), geo("g2", { georeferenceInfo: { isMeshed: false } })], ["mesh"]);
    expect(rows.find((row) => row.product === "mesh")).toMatchObject({ ticked: false, shared: false });
    expect(someNotShared).toBe(true);
  });

  it("disables the other frame's segments once a standard segment is selected", () => {
    const chunks = [local("s"), geo("g1"), geo("g2"), chunk("raw")];
    const selected = [chunks[0]];
    expect(chunks.map((c) => segmentRowState(c, selected))).toEqual([
      "selectable",
      "otherFrame",
      "otherFrame",
      "notReconstructed",
    ]);
    expect(preselectedSegments(chunks)).toEqual(["s"]);
  });


  it.each([
    { id: "6f1c2a9e-3b7d-4c1e-9a2b-0c4d5e6f7a8b", ok: true },
    { id: "../../evil", ok: false },
    { id: "6f1c2a9e-3b7d-1c1e-9a2b-0c4d5e6f7a8b", ok: false },
  ])("accepts a package with project id $id: $ok", ({ id, ok }) => {
    expect(readPackageSummary(packageSummary(id)) !== undefined).toBe(ok);
  });
});
