// The orthophoto and mesh screens on the real bridge, over one segment
// made from the query.
// "?view=ortho&dsm=PATH&ortho=PATH&contours=PATH&interval=N&root=DIR": a
// segment with that surface model (also its terrain model), orthophoto and
// contour file, its folder DIR.
// "?view=mesh&original=PATH&light=PATH&medium=PATH&strong=PATH": a
// georeferenced segment whose mesh levels are those files; "&local" gives it
// a local ground-control frame. "&hold=NAME" holds back the answer of any
// file whose name contains NAME until window.__release() is called.
// window.__busy() answers the store's busy lock.
import { MeshViewer } from "../../src/viewers/mesh/MeshViewer";
import { OrthoViewer } from "../../src/viewers/ortho/OrthoViewer";
import { ProjectChunk } from "../../src/state/schemas/chunk";
import { useAppStore } from "../../src/state/store";
import imported from "../fixtures/chunk-imported.json";
import { mountPage, params } from "./fixtureProject";

const hold = params.get("hold");
if (hold) {
  let release: () => void = () => {};
  const released = new Promise<void>((resolve) => (release = resolve));
  (window as unknown as Record<string, unknown>).__release = release;
  const plain = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (decodeURIComponent(url).includes(hold)) await released;
    return plain(input, init);
  };
}
(window as unknown as Record<string, unknown>).__busy = () => useAppStore.getState().projectWideBusyLock;

const base = ProjectChunk.parse(imported);
const SEGMENT_ID = "5d1c6f0e-8a3b-4c2d-9e7f-1a2b3c4d5e6f";
const query = (name: string) => params.get(name) ?? "";

function orthoSegment(): ProjectChunk {
  return {
    ...base,
    chunkId: SEGMENT_ID,
    chunkName: "Segment 1",
    chunkPath: query("root"),
    tilingInfo: {
      ...base.tilingInfo,
      hasDigitalSurfaceModel: Boolean(query("dsm")),
      digitalSurfaceModelFilePath: query("dsm"),
      coloredDigitalSurfaceModelFilePath: query("dsm"),
      hasDigitalTerrainModel: Boolean(query("dsm")),
      digitalTerrainModelFilePath: query("dsm"),
      coloredDigitalTerrainModelFilePath: query("dsm"),
      hasOrthophoto: Boolean(query("ortho")),
      orthophotoTiffFilePath: query("ortho"),
      hasContours: Boolean(query("contours")),
      contoursFilePath: query("contours"),
      contourInterval: Number(params.get("interval") ?? 0),
    },
  };
}

function meshSegment(): ProjectChunk {
  const g = base.georeferenceInfo;
  // Four cameras 20 m around the origin at 47.5° N, 8.25° E.
  const poses = [
    [-20, -20],
    [20, -20],
    [20, 20],
    [-20, 20],
  ].map(([e, n], i) => ({
    ...(g.georeferencedImagePoseList[0] ?? {}),
    filename: `IMG_${i + 1}.JPG`,
    finalGeoPosition: [47.5 + n / 111_200, 8.25 + e / 75_100, 430],
    finalGeoPositionEnu: [e, n, 30],
    finalQuaternion: [1, 0, 0, 0],
  }));
  return {
    ...base,
    chunkId: SEGMENT_ID,
    chunkName: "Segment 1",
    georeferenceInfo: {
      ...g,
      isGeoreferenced: true,
      isMeshed: true,
      isDecimated: true,
      enuGeoOrigin: [47.5, 8.25, 400],
      meshTexturedEnuGlbFilePath: query("original"),
      meshDecimatedLightEnuGlbFilePath: query("light"),
      meshDecimatedMediumEnuGlbFilePath: query("medium"),
      meshDecimatedStrongEnuGlbFilePath: query("strong"),
      georeferencedImagePoseList: poses as ProjectChunk["georeferenceInfo"]["georeferencedImagePoseList"],
      groundControlInfo: { ...g.groundControlInfo, originalCrs: params.has("local") ? ({ mode: "LOCAL" } as never) : null },
    },
  };
}

const view = params.get("view");
const segment = view === "mesh" ? meshSegment() : orthoSegment();
useAppStore.setState((s) => ({ loadedProject: { ...s.loadedProject, chunkList: [segment], selectedChunkIdList: [SEGMENT_ID] } }));
void mountPage(() => (view === "mesh" ? <MeshViewer screen="GEOREFERENCED_MESH_SCREEN" /> : <OrthoViewer />));
