// The point-cloud screen on the real bridge. "?ply=PATH" shows the dense
// model-frame screen of one segment whose cloud is that file, framed on
// four cameras at the corners of ±"?extent=" (default 10); "&georef" the
// dense georeferenced screen instead, the segment's ENU origin at
// 47.3769 N, 8.5417 E with the same cameras and two ground control points
// (its map tiles are answered by the test), where the page records in
// window.__record the busy lock's changes, the classification progress
// events and the texts the classification panel showed;
// "&prepare=index,classify" first has the back end build the cloud's index
// and classify its ground, and writes what each answered into the title.
// "?probe" instead offers window.__probe(points, props), which draws three
// points through the point layer (from a streamed cloud's slab buffers with
// "slab") and answers the canvas pixels under them.
import "../../src/theme/global.css";
import { Deck, OrthographicView } from "@deck.gl/core";
import type { Device } from "@luma.gl/core";
import { App, ConfigProvider } from "antd";
import { useFeedback } from "../../src/app/AppRoot";
import { enuToGeodetic } from "../../src/viewers/common/geodesy";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { initI18n } from "../../src/i18n";
import { invoke, listen, rejectionText } from "../../src/platform/bridge";
import { useAppStore } from "../../src/state/store";
import { ProjectChunk } from "../../src/state/schemas/chunk";
import { corvaneTheme } from "../../src/theme/theme";
import { PointCloudViewer } from "../../src/viewers/pointcloud/PointCloudViewer";
import { GpuSlabBuffers, slabAttributes } from "../../src/viewers/pointcloud/ChunkOctreeLayer";
import { NodeSlab } from "../../src/viewers/pointcloud/nodeSlab";
import { PointsLayer, type PointsLayerProps } from "../../src/viewers/pointcloud/PointsLayer";
import imported from "../fixtures/chunk-imported.json";

const params = new URLSearchParams(location.search);

function probe() {
  const canvas = document.createElement("canvas");
  canvas.style.cssText = "position:fixed;left:0;top:0;width:200px;height:100px";
  document.getElementById("root")!.append(canvas);
  let rendered: (() => void) | null = null;
  let device: Device | null = null;
  const deck = new Deck({
    canvas,
    width: 200,
    height: 100,
    useDevicePixels: 1,
    views: new OrthographicView({ id: "probe" }),
    initialViewState: { target: [0, 0, 0], zoom: 0 },
    controller: false,
    onDeviceInitialized: (initialized) => {
      device = initialized;
    },
    onAfterRender: () => rendered?.(),
  });
  const xs = [-60, 0, 60];
  // Each call: the points' colours, classes and z, and the layer's props.
  (window as unknown as Record<string, unknown>).__probe = async (
    points: { color: number[]; klass: number; z: number }[],
    props: Partial<PointsLayerProps> & { palette?: number[]; slab?: boolean },
  ) => {
    const { palette, slab, ...rest } = props;
    const positions = Float32Array.from(points.flatMap((p, i) => [xs[i], 0, p.z]));
    const colors = Uint8Array.from(points.flatMap((p) => p.color));
    const classes = Uint8Array.from(points.map((p) => p.klass));
    let data: PointsLayerProps["data"];
    if (slab) {
      // As a streamed cloud draws: a node written by sub-range into the
      // GPU buffers of a slab, behind one empty slot.
      const buffers = new GpuSlabBuffers(
        device!.createBuffer({ byteLength: (points.length + 1) * 12 }),
        device!.createBuffer({ byteLength: (points.length + 1) * 4 }),
        device!.createBuffer({ byteLength: points.length + 1 }),
      );
      const store = new NodeSlab(points.length + 1, buffers);
      store.insert({ key: "gap", pointCount: 1, positions: new Float32Array(3), colors: new Uint8Array(4), sourceIndices: new Uint32Array(1), classes: null }, 0);
      store.insert({ key: "node", pointCount: points.length, positions, colors, sourceIndices: new Uint32Array(points.length), classes: null }, 0);
      store.writeClasses("node", classes);
      store.remove("gap");
      data = { length: store.capacity, attributes: slabAttributes(buffers) };
    } else {
      data = {
        length: points.length,
        attributes: {
          instancePositions: { value: positions, size: 3 },
          instanceColors: { value: colors, size: 4, normalized: true },
          instanceClasses: { value: classes, size: 1, normalized: true },
        },
      };
    }
    const layer = new PointsLayer({
      id: `probe-${Math.random()}`,
      data,
      pointSize: 8,
      ...rest,
      classPalette: palette ? Uint8Array.from(palette) : null,
    });
    await new Promise<void>((resolve) => {
      rendered = resolve;
      deck.setProps({ layers: [layer] });
    });
    const copy = document.createElement("canvas");
    copy.width = 200;
    copy.height = 100;
    const context = copy.getContext("2d")!;
    context.drawImage(canvas, 0, 0);
    return xs.map((x) => [...context.getImageData(100 + x, 50, 1, 1).data]);
  };
  document.title = "probe ready";
}

// Runs the back end's preparation steps the query names, in order.
async function prepare(plyPath: string) {
  const answers: string[] = [];
  for (const step of (params.get("prepare") ?? "").split(",").filter(Boolean)) {
    const [command, args] =
      step === "index" ? ["pointcloud_index_build", { plyPath, enuOrigin: null }] : ["pointcloud_classify_ground", { plyPath }];
    answers.push(await invoke(command, args).then(() => `${step} done`, (error) => `${step} failed: ${rejectionText(error)}`));
  }
  document.title = answers.join("; ") || "prepared";
}

async function viewer() {
  await prepare(params.get("ply") ?? "");
  const extent = Number(params.get("extent") ?? 10);
  const corners = [
    [-extent, -extent, extent],
    [extent, -extent, extent],
    [extent, extent, extent],
    [-extent, extent, extent],
  ];
  const base = ProjectChunk.parse(imported);
  const ply = params.get("ply") ?? "";
  const georef = params.has("georef");
  const origin = { lat: 47.3769, lon: 8.5417, alt: 400 };
  const geodetic = (enu: number[]) => {
    const g = enuToGeodetic(enu as [number, number, number], origin);
    return [g.lat, g.lon, g.alt];
  };
  const gcp = (id: string, enu: number[], colorHex: string) => {
    const [lat, lon, alt] = geodetic(enu);
    return {
      id,
      name: `GCP ${id}`,
      kind: "control",
      axis: null,
      lat,
      lon,
      alt,
      stdEast: null,
      stdNorth: null,
      stdUp: null,
      sourceX: null,
      sourceY: null,
      sourceZ: null,
      observationList: [1, 2, 3].map((i) => ({ imageName: `IMG_${i}.JPG`, pixelX: 10, pixelY: 10 })),
      status: "ok",
      colorHex,
    };
  };
  const segment: ProjectChunk = {
    ...base,
    chunkId: "s1",
    chunkName: "Segment 1",
    reconstructionInfo: {
      ...base.reconstructionInfo,
      isReconstructed: true,
      isDenseReconstructed: true,
      denseReconstructionPlyFilePath: ply,
      visualOdometryImagePoseList: corners.map((cameraCenter, i) => ({
        imageId: i + 1,
        imageName: `IMG_${i + 1}.JPG`,
        cameraId: 1,
        quaternion: [1, 0, 0, 0],
        cameraCenter,
      })) as ProjectChunk["reconstructionInfo"]["visualOdometryImagePoseList"],
    },
    georeferenceInfo: georef
      ? ({
          ...base.georeferenceInfo,
          isGeoreferenced: true,
          isDenseReconstructed: true,
          enuGeoOrigin: [origin.lat, origin.lon, origin.alt],
          denseReconstructionEnuPlyFilePath: ply,
          georeferencedImagePoseList: corners.map((enu, i) => ({
            filename: `IMG_${i + 1}.JPG`,
            cameraId: 1,
            originalTimestamp: null,
            adjustedTimestamp: `2024-05-01T10:00:0${i}Z`,
            taggedQuaternion: [1, 0, 0, 0],
            taggedGeoPosition: [0, 0, 0],
            taggedGeoAccuracyMeters: [0, 0, 0],
            taggingConfidence: 1,
            taggingBasedOnDegnerateTrajectory: false,
            taggingFailedReason: null,
            timeOffsetApplied: 0,
            gpsInterpolated: false,
            gpsQuality: null,
            finalGeoPosition: geodetic(enu),
            finalGeoPositionEnu: enu,
            finalQuaternion: [1, 0, 0, 0],
            finalGeoPositionEnuError: [0, 0, 0],
          })),
          groundControlInfo: {
            ...base.georeferenceInfo.groundControlInfo,
            gcpList: [gcp("a", [-extent / 2, 0, 0], "#e11d48"), gcp("b", [extent / 2, 0, 0], "0c0")],
          },
        } as ProjectChunk["georeferenceInfo"])
      : base.georeferenceInfo,
  };
  if (georef) {
    const record = { locks: [] as boolean[], progress: [] as unknown[], panel: [] as string[] };
    (window as unknown as Record<string, unknown>).__record = record;
    useAppStore.subscribe((state, previous) => {
      if (state.projectWideBusyLock !== previous.projectWideBusyLock) record.locks.push(state.projectWideBusyLock);
    });
    void listen("pointcloud_classify_progress", (payload) => record.progress.push(payload));
    new MutationObserver(() => {
      const text = document.querySelector("[data-testid=pointcloud-classifier]")?.textContent;
      if (text && record.panel.at(-1) !== text) record.panel.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  }
  const i18n = initI18n();
  function Screen() {
    const feedback = useFeedback();
    return <PointCloudViewer segments={[segment]} georeferenced={georef} dense feedback={feedback} />;
  }
  createRoot(document.getElementById("root")!).render(
    <I18nextProvider i18n={i18n}>
      <ConfigProvider theme={corvaneTheme("en")}>
        <App>
          <Screen />
        </App>
      </ConfigProvider>
    </I18nextProvider>,
  );
}

if (params.has("probe")) probe();
else void viewer();
