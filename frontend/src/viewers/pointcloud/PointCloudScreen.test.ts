import { chunk } from "../../state/testing/records";
import { isPointCloudScreen, shownSegments } from "./PointCloudScreen";

describe("the point-cloud screens", () => {
  const segments = [
    chunk("plain", { reconstructionInfo: { isReconstructed: true } }),
    chunk("dense", { reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true } }),
    chunk("geo", { reconstructionInfo: { isReconstructed: true }, georeferenceInfo: { isGeoreferenced: true } }),
    chunk("geoDense", { reconstructionInfo: { isReconstructed: true }, georeferenceInfo: { isGeoreferenced: true, isDenseReconstructed: true } }),
    chunk("raw", {}),
    chunk("unselected", { reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true } }),
  ];
  const selected = ["plain", "dense", "geo", "geoDense", "raw"];

  it.each([
    { georeferenced: false, dense: false, shown: ["plain", "dense", "geo", "geoDense"] },
    { georeferenced: false, dense: true, shown: ["dense"] },
    { georeferenced: true, dense: false, shown: ["geo", "geoDense"] },
    { georeferenced: true, dense: true, shown: ["geoDense"] },
  ])("shows the selected reconstructed segments (georeferenced $georeferenced, dense $dense)", ({ georeferenced, dense, shown }) => {
    expect(shownSegments(segments, selected, georeferenced, dense).map((s) => s.chunkId)).toEqual(shown);
  });

  it("serves the four point-cloud screen values", () => {
    expect(["VO_SCREEN", "VO_SCREEN_DENSE", "GEOREFERENCED_SCREEN", "GEOREFERENCED_SCREEN_DENSE", "SPLATTED_SCREEN", "VO_MESH_SCREEN"].map((s) => isPointCloudScreen(s as never))).toEqual([
      true,
      true,
      true,
      true,
      false,
      false,
    ]);
  });
});
