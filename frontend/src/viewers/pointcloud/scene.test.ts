import { gcp as controlPoint, pose } from "../../georeference/testing";
import { chunk } from "../../state/testing/records";
import type { ProjectChunk } from "../../state/schemas/chunk";
import {
  cameraSizeDecimals,
  classifyPercent,
  defaultCameraSize,
  gcpMarkers,
  glyphMatrix,
  indexProgressView,
  parseColourHex,
  posesOf,
  type ClassifyProgressEvent,
  type IndexProgressEvent,
} from "./scene";

const georefPose = (filename: string, adjustedTimestamp: string | null, finalQuaternion = [1, 0, 0, 0]) =>
  pose(0, [0, 0, 0], { filename, adjustedTimestamp, finalQuaternion, finalGeoPositionEnu: [1, 2, 3] });

describe("point-cloud scene", () => {
  it("orders poses by time, timed before untimed, then by name, and drops zero quaternions", () => {
    const segment = chunk("s1", {
      georeferenceInfo: {
        georeferencedImagePoseList: [
          georefPose("d.jpg", null),
          georefPose("c.jpg", "2024-05-01T10:00:02Z"),
          georefPose("b.jpg", null),
          georefPose("a.jpg", "2024-05-01T10:00:01Z"),
          georefPose("z.jpg", "2024-05-01T10:00:00Z", [0, 0, 0, 0]),
          georefPose("e.jpg", "2024-05-01T10:00:01Z"),
        ],
      } as ProjectChunk["georeferenceInfo"],
    });
    expect(posesOf(segment, true).map((p) => p.imageName)).toEqual(["a.jpg", "e.jpg", "c.jpg", "b.jpg", "d.jpg"]);
  });

  it.each([
    { name: "no positions", positions: [], size: 0.25 },
    { name: "one position", positions: [[1, 2, 3]], size: 0.25 },
    { name: "a 3-4-0 box", positions: [[0, 0, 0], [3, 4, 0]], size: 0.0625 },
    { name: "a bad number", positions: [[0, 0, 0], [Number.NaN, 4, 0]], size: 0.25 },
  ])("sizes cameras for $name", ({ positions, size }) => {
    expect(defaultCameraSize(positions as [number, number, number][])).toBeCloseTo(size, 12);
  });

  it.each([
    [12, 1],
    [10, 1],
    [9.99, 2],
    [1, 2],
    [0.5, 3],
  ])("shows a camera size with default %s with %s decimals", (size, decimals) => {
    expect(cameraSizeDecimals(size)).toBe(decimals);
  });

  it("turns glyphs by the conjugate of the world-to-camera quaternion", () => {
    // World to camera turns 90° about z (world x becomes camera y); the
    // glyph turns back: camera x lies along world -y, scaled by 2.
    const half = Math.SQRT1_2;
    const m = glyphMatrix([half, 0, 0, half], 2);
    const apply = (v: number[]) => [0, 1, 2].map((r) => m[r] * v[0] + m[4 + r] * v[1] + m[8 + r] * v[2]);
    const x = apply([1, 0, 0]);
    expect(x[0]).toBeCloseTo(0, 12);
    expect(x[1]).toBeCloseTo(-2, 12);
    expect(x[2]).toBeCloseTo(0, 12);
    expect(glyphMatrix([1, 0, 0, 0], 0.5)).toEqual([0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1]);
  });

  it.each([
    ["#0ea5e9", [14, 165, 233]],
    ["0EA5E9", [14, 165, 233]],
    ["#abc", [170, 187, 204]],
    [" F00 ", [255, 0, 0]],
    ["#ab", null],
    ["#gg0000", null],
    ["", null],
  ])("reads the colour %j", (text, colour) => {
    expect(parseColourHex(text as string)).toEqual(colour);
  });

  it("draws control points with an error report or three observations and a finite position", () => {
    const gcp = (id: string, observations: number, lat: number | null, colorHex = "#f00") =>
      controlPoint(id, "control", observations, true, { lat, lon: 8, alt: 400, colorHex });
    const segment = chunk("s1", {
      georeferenceInfo: {
        enuGeoOrigin: [47, 8, 400],
        groundControlInfo: {
          gcpList: [gcp("a", 3, 47), gcp("b", 2, 47), gcp("c", 0, 47.001, "#12345"), gcp("d", 5, null)],
          lastErrorReportList: [{ gcpId: "c" }],
        },
      } as unknown as ProjectChunk["georeferenceInfo"],
    });
    const markers = gcpMarkers(segment);
    expect(markers.map((m) => [m.id, m.color])).toEqual([
      ["a", [255, 0, 0]],
      ["c", [14, 165, 233]],
    ]);
    expect(markers[0].position.map((v) => Math.abs(v) < 1e-6)).toEqual([true, true, true]);
    expect(markers[1].position[1]).toBeCloseTo(111.2, 0);
  });

  it.each([
    { event: { stage: "indexScan", points: 250, totalPoints: 1000 }, stageKey: "pointcloud:index.stageScan", percent: 25, detail: { points: "250", total: "1,000" } },
    { event: { stage: "indexChunk", points: 5, totalPoints: 0 }, stageKey: "pointcloud:index.stageChunk", percent: null, detail: { points: "5", total: "0" } },
    { event: { stage: "indexNodes", nodesBuilt: 7, groupsDone: 1, groupsTotal: 3 }, stageKey: "pointcloud:index.stageNodes", percent: 33, detail: { count: 7 } },
    { event: { stage: "indexNodes", nodesBuilt: 0, groupsDone: 0, groupsTotal: 0 }, stageKey: "pointcloud:index.stageNodes", percent: null, detail: { count: 0 } },
  ])("shows index progress $event.stage at $percent", ({ event, stageKey, percent, detail }) => {
    const view = indexProgressView(event as IndexProgressEvent)!;
    expect([view.stageKey, view.percent, view.detail.values]).toEqual([stageKey, percent, detail]);
  });

  it.each([
    { event: { phase: "classify", stageIdx: 1, numStages: 5, progress: 0 }, percent: 0 },
    { event: { phase: "classify", stageIdx: 3, numStages: 5, progress: 0.5 }, percent: 45 },
    { event: { phase: "classify", stageIdx: 9, numStages: 5, progress: 1 }, percent: 90 },
    { event: { phase: "classify", stageIdx: 0, numStages: 0, progress: 0.5 }, percent: 0 },
    { event: { phase: "streams", nodesDone: 5, nodesTotal: 10 }, percent: 95 },
    { event: { phase: "streams", nodesDone: 5, nodesTotal: 0 }, percent: 90 },
  ])("shows classification progress at $percent %", ({ event, percent }) => {
    expect(classifyPercent(event as ClassifyProgressEvent)).toBe(percent);
  });
});
