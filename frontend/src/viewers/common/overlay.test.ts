import { measureOverlay } from "./overlay";
import type { MeasureTool } from "./measurement";
import type { Vec3 } from "./geodesy";

const vertices = (positions: Vec3[]) => positions.map((position, i) => ({ position, chunkId: "s1", sourceIndex: i, refined: i !== 1 }));

describe("the measurement overlay", () => {
  it.each([
    { tool: null, points: [[0, 0, 0]], ids: [] },
    { tool: "distance", points: [], ids: [] },
    { tool: "point", points: [[0, 0, 1]], ids: ["raw-measure-vertices", "raw-measure-labels"] },
    { tool: "distance", points: [[0, 0, 0], [1, 0, 0]], ids: ["raw-measure-path", "raw-measure-vertices", "raw-measure-labels"] },
    { tool: "height", points: [[0, 0, 0], [1, 0, 2]], ids: ["raw-measure-height", "raw-measure-vertices", "raw-measure-labels"] },
    {
      tool: "area",
      points: [[0, 0, 0], [1, 0, 0], [1, 1, 0]],
      ids: ["raw-measure-fill", "raw-measure-path", "raw-measure-vertices", "raw-measure-labels"],
    },
  ] as { tool: MeasureTool | null; points: Vec3[]; ids: string[] }[])("$tool over $points.length points draws $ids", ({ tool, points, ids }) => {
    const layers = measureOverlay({ prefix: "raw", tool, vertices: vertices(points), closed: false, frame: "sfm" });
    expect(layers.map((l) => l.id)).toEqual(ids);
    expect(layers.every((l) => !l.props.pickable)).toBe(true);
  });

  it("labels a ring's closing segment and colours unrefined vertices amber", () => {
    const layers = measureOverlay({ prefix: "georef", tool: "area", vertices: vertices([[0, 0, 0], [3, 0, 0], [3, 4, 0]]), closed: true, frame: "enu" });
    const labels = layers.find((l) => l.id === "georef-measure-labels")!.props.data as { text: string }[];
    expect(labels.map((l) => l.text)).toEqual(["3.000 m", "4.000 m", "5.000 m"]);
    const dots = layers.find((l) => l.id === "georef-measure-vertices")!;
    const lineColour = (dots.props as unknown as Record<string, unknown>).getLineColor as (v: unknown) => number[];
    expect(vertices([[0, 0, 0], [1, 1, 1]]).map(lineColour)).toEqual([[14, 165, 233], [217, 119, 6]]);
  });
});
