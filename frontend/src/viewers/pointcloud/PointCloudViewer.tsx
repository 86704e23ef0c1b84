// The point-cloud screen: the clouds of the shown segments with their
// camera glyphs, capture paths and (georeferenced) ground control points,
// in an orbit view or over the base map; coloured by their own colour,
// class or elevation, with the class legend, ground classification, the
// index prompt, the measurement tools, the controls drawer and the loading
// card.
import {
  AimOutlined,
  CameraOutlined,
  CompressOutlined,
  EnvironmentOutlined,
  GlobalOutlined,
  NodeIndexOutlined,
  SettingOutlined,
} from "@ant-design/icons";
import { COORDINATE_SYSTEM, MapView, OrbitView, type Layer } from "@deck.gl/core";
import DeckGL, { type DeckGLRef } from "@deck.gl/react";
import { Button, Segmented, Tooltip } from "antd";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useStore } from "zustand";
import type { Feedback } from "../../app/feedback";
import { errorText } from "../../i18n/errorText";
import { fileUrl, invoke, listen } from "../../platform/bridge";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { isLocalGroundControl } from "../../state/segments";
import { useAppStore } from "../../state/store";
import { SegmentViewer } from "../../inspection/segmentViewer/SegmentViewer";
import { axesTriad } from "../common/axes";
import { BaseMapLayer } from "../common/BaseMapLayer";
import { LoadingCard, LoadingOverlay } from "../common/controls";
import type { Geodetic } from "../common/geodesy";
import { MapAttribution } from "../common/MapAttribution";
import { canFinish, createMeasureStore, TOOLS, type MeasureCloud } from "../common/measurement";
import { DEFAULT_MAP_VIEW, frameMap, type MapViewState } from "../common/mapView";
import { frameOrbit, groundOffset, normaliseOrbitView, skippedOnHover, type OrbitViewState } from "../common/orbit";
import { measureOverlay } from "../common/overlay";
import { readout } from "../common/readout";
import { useRecentreOnDoubleRightClick } from "../common/recentre";
import {
  chunkIdOfLayer,
  classTotals,
  cloudLayerId,
  IDLE_PROGRESS,
  loadClouds,
  readCloudClassification,
  type ClassificationState,
  type LoadResult,
} from "./loading";
import { classPalette, effectiveColourMode, elevationRange } from "./palette";
import {
  ClassPanel,
  ControlsPanel,
  DEFAULT_PATH_WIDTH,
  DEFAULT_POINT_BUDGET,
  DEFAULT_POINT_SIZE,
  IndexPromptCard,
  VolumeControls,
  type Sizes,
} from "./panels";
import { parsePly } from "./plyParser";
import { pixelRatio, PointsLayer, type ColourMode } from "./PointsLayer";
import { ChunkOctreeLayer, type CloudStats } from "./ChunkOctreeLayer";
import { PointBudget, slabCapacityFor } from "./pointBudget";
import { buildIndexes, classifyGround, IDLE_CLASSIFIER, IDLE_INDEX_BUILD, type ClassifierState, type IndexBuildState } from "./runs";
import {
  classifyPercent,
  defaultCameraSize,
  gcpMarkers,
  indexProgressView,
  posesOf,
  type CameraPose,
  type ClassifyProgressEvent,
  type GcpMarker,
  type IndexProgressEvent,
} from "./scene";
import { cameraLayers, gcpLayers, type Placement } from "./sceneLayers";

export interface PointCloudViewerProps {
  segments: ProjectChunk[];
  georeferenced: boolean;
  dense: boolean;
  feedback: Feedback;
}

function usePointClouds(segments: ProjectChunk[], georeferenced: boolean, dense: boolean, reload: number) {
  const [result, setResult] = useState<LoadResult>({ loaded: [], indexPrompts: [], progress: IDLE_PROGRESS });
  const run = useRef(0);
  useEffect(() => {
    const id = ++run.current;
    const current = () => run.current === id;
    void loadClouds(segments, georeferenced, dense, {
      invoke,
      fileUrl,
      parsePly,
      current,
      onProgress: (progress) => current() && setResult((r) => ({ ...r, progress })),
    }).then((done) => done && current() && setResult(done));
  }, [segments, georeferenced, dense, reload]);
  return result;
}

function useClassification(result: LoadResult, dense: boolean, revision: number) {
  const [byChunkId, setByChunkId] = useState(new Map<string, ClassificationState>());
  useEffect(() => {
    let live = true;
    void (async () => {
      const states = new Map<string, ClassificationState>();
      if (dense) {
        for (const cloud of result.loaded.filter((c) => c.variant === "dense")) {
          const state = await readCloudClassification(cloud, { invoke, fileUrl });
          if (state) states.set(cloud.chunk.chunkId, state);
        }
      }
      if (live) setByChunkId(states);
    })();
    return () => {
      live = false;
    };
  }, [result.loaded, dense, revision]);
  return byChunkId;
}

// Subscribes `handler` to a back-end event while mounted.
function useBackendEvent<T>(name: string, handler: (payload: T) => void) {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    let off: (() => Promise<void>) | null = null;
    let live = true;
    listen<T>(name, (payload) => current.current(payload)).then(
      (unlisten) => (live ? (off = unlisten) : void unlisten()),
      (error: unknown) => console.warn(`Listening to ${name} failed:`, error),
    );
    return () => {
      live = false;
      void off?.();
    };
  }, [name]);
}

function ToolButton(props: { label: string; icon: ReactNode; active?: boolean; disabled?: boolean; tip?: string; onClick(): void }) {
  return (
    <Tooltip title={props.tip ?? props.label} placement="left">
      <Button
        aria-label={props.label}
        aria-pressed={props.active}
        type={props.active ? "primary" : "default"}
        disabled={props.disabled}
        icon={props.icon}
        onClick={props.onClick}
      />
    </Tooltip>
  );
}

export function PointCloudViewer({ segments, georeferenced, dense, feedback }: PointCloudViewerProps) {
  const { t, i18n } = useTranslation(["pointcloud", "measure"]);
  const busyLock = useAppStore((s) => s.projectWideBusyLock);

  // Settings of the screen.
  const [sizes, setSizes] = useState<Sizes>({ pointSize: DEFAULT_POINT_SIZE, cameraSize: 0.25, pathWidth: DEFAULT_PATH_WIDTH, pointBudget: DEFAULT_POINT_BUDGET });
  const [baseCameraSize, setBaseCameraSize] = useState(0.25);
  const [showPath, setShowPath] = useState(true);
  const [showCameras, setShowCameras] = useState(true);
  const [showGcps, setShowGcps] = useState(true);
  const [showOSM, setShowOSM] = useState(true);
  const [showAxes, setShowAxes] = useState(true);
  const [colorMode, setColorMode] = useState<ColourMode>("rgb");
  const [controlsOpen, setControlsOpen] = useState(false);
  const [hidden, setHidden] = useState<ReadonlySet<number>>(new Set());
  const [highlight, setHighlight] = useState<number | null>(null);

  // Clouds, classes and the two back-end runs.
  const [reload, setReload] = useState(0);
  const [classRevision, setClassRevision] = useState(0);
  const clouds = usePointClouds(segments, georeferenced, dense, reload);
  const classification = useClassification(clouds, dense, classRevision);
  const [indexBuild, setIndexBuild] = useState<IndexBuildState>(IDLE_INDEX_BUILD);
  const [classifier, setClassifier] = useState<ClassifierState>(IDLE_CLASSIFIER);
  const [asking, setAsking] = useState(false);

  const totals = useMemo(() => classTotals(classification.values()), [classification]);
  const mode = effectiveColourMode(colorMode, classification.size > 0);
  const palette = useMemo(() => classPalette(hidden), [hidden]);
  const zRange = useMemo(() => elevationRange(clouds.loaded.map((c) => c.zRange)), [clouds.loaded]);
  const frame = georeferenced ? "enu" : "sfm";
  useEffect(() => {
    if (highlight !== null && !totals.some((c) => c.code === highlight)) setHighlight(null);
  }, [totals, highlight]);

  // The scene: poses, control points, the map and the ground offset.
  const poses = useMemo(() => new Map(segments.map((s) => [s.chunkId, posesOf(s, georeferenced)])), [segments, georeferenced]);
  const markers = useMemo(() => (georeferenced ? new Map(segments.map((s) => [s.chunkId, gcpMarkers(s)])) : new Map<string, GcpMarker[]>()), [segments, georeferenced]);
  const hasGcps = [...markers.values()].some((m) => m.length > 0);
  const anyLocal = georeferenced && segments.some(isLocalGroundControl);
  const mapOn = georeferenced && showOSM && !anyLocal;
  const offset = useMemo(() => {
    const zs: number[] = [];
    for (const c of clouds.loaded) if (c.zRange) zs.push(...c.zRange);
    for (const list of poses.values()) for (const p of list) zs.push(p.position[2]);
    for (const list of markers.values()) for (const m of list) zs.push(m.position[2]);
    return zs.length > 0 ? groundOffset(Math.min(...zs), Math.max(...zs)) : 0;
  }, [clouds.loaded, poses, markers]);
  const placementOf = (chunk: ProjectChunk | undefined): Placement => {
    if (!mapOn || !chunk) return { origin: null };
    const [lat, lon] = chunk.georeferenceInfo.enuGeoOrigin;
    return { origin: [lon, lat, offset] };
  };
  const placed = (chunk: ProjectChunk) => {
    const { origin } = placementOf(chunk);
    return origin ? { coordinateSystem: COORDINATE_SYSTEM.METER_OFFSETS, coordinateOrigin: origin } : {};
  };
  const readoutOrigin: Geodetic | null =
    georeferenced && !anyLocal && segments[0]
      ? { lat: segments[0].georeferenceInfo.enuGeoOrigin[0], lon: segments[0].georeferenceInfo.enuGeoOrigin[1], alt: segments[0].georeferenceInfo.enuGeoOrigin[2] }
      : null;

  const measure = useMemo(
    () =>
      createMeasureStore({
        invoke,
        frame: () => frame,
        cloud: (chunkId) => {
          const cloud = clouds.loaded.find((c) => c.chunk.chunkId === chunkId);
          if (!cloud) return undefined;
          const measured: MeasureCloud = {
            plyPath: cloud.plyPath,
            name: cloud.chunk.chunkName,
            streamed: cloud.kind === "lod",
            renderedPosition: (i) => {
              if (cloud.kind !== "resident" || i < 0 || i >= cloud.data.length) return null;
              const p = cloud.data.positions;
              return [p[i * 3], p[i * 3 + 1], p[i * 3 + 2]];
            },
          };
          return measured;
        },
      }),
    [clouds.loaded, frame],
  );
  const measureState = useStore(measure);
  const tool = measureState.activeTool;

  // Views: framed once per screen on the first layout with poses.
  const allPoses = useMemo(() => [...poses.values()].flat(), [poses]);
  const firstPose = segments[0] ? poses.get(segments[0].chunkId)?.[0] : undefined;
  // Only the first render's views count.
  const [initialOrbit] = useState(() => normaliseOrbitView(georeferenced && firstPose ? { target: firstPose.position, zoom: 2 } : null));
  const [initialMap] = useState((): MapViewState => {
    const first = segments[0]?.georeferenceInfo.georeferencedImagePoseList.find((p) => p.finalQuaternion.some((q) => q !== 0));
    if (first) return { ...DEFAULT_MAP_VIEW, latitude: first.finalGeoPosition[0], longitude: first.finalGeoPosition[1], zoom: 16 };
    const origin = segments[0]?.georeferenceInfo.enuGeoOrigin;
    return origin ? { ...DEFAULT_MAP_VIEW, latitude: origin[0], longitude: origin[1] } : DEFAULT_MAP_VIEW;
  });
  const [orbitView, setOrbitView] = useState<OrbitViewState>(initialOrbit);
  const [mapView, setMapView] = useState<MapViewState>(initialMap);
  const [extent, setExtent] = useState(1);
  const framedViews = useRef<{ orbit: OrbitViewState; map: MapViewState }>({ orbit: initialOrbit, map: initialMap });
  const framed = useRef(false);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  useEffect(() => {
    if (framed.current || !size || allPoses.length === 0) return;
    framed.current = true;
    const positions = allPoses.map((p) => p.position);
    const framing = frameOrbit(positions, size.width, size.height);
    if (framing) {
      const orbit = { ...initialOrbit, target: framing.target, zoom: framing.zoom };
      framedViews.current.orbit = orbit;
      setOrbitView(orbit);
      setExtent(framing.extent);
    }
    const cameraSize = defaultCameraSize(positions);
    setBaseCameraSize(cameraSize);
    setSizes((s) => ({ ...s, cameraSize }));
    if (georeferenced) {
      const lngLats = segments.flatMap((s) =>
        s.georeferenceInfo.georeferencedImagePoseList.filter((p) => p.finalQuaternion.some((q) => q !== 0)).map((p): [number, number] => [p.finalGeoPosition[1], p.finalGeoPosition[0]]),
      );
      const map = frameMap(lngLats, size.width, size.height, initialMap);
      if (map) {
        framedViews.current.map = map;
        setMapView(map);
      }
    }
  }, [size, allPoses, segments, georeferenced, initialOrbit, initialMap]);
  const resetView = () => {
    setOrbitView(framedViews.current.orbit);
    setMapView(framedViews.current.map);
  };

  // The streamed clouds' statistics, copied for display every 500 ms when they changed.
  const [pointBudget] = useState(() => new PointBudget(DEFAULT_POINT_BUDGET));
  useEffect(() => pointBudget.setUserCap(sizes.pointBudget), [pointBudget, sizes.pointBudget]);
  const streamStats = useRef(new Map<string, CloudStats>());
  const [onScreen, setOnScreen] = useState(new Map<string, CloudStats>());
  useEffect(() => {
    const timer = setInterval(() => {
      const next = streamStats.current;
      setOnScreen((shown) =>
        shown.size === next.size && [...next].every(([id, s]) => shown.get(id)?.residentPoints === s.residentPoints && shown.get(id)?.residentNodes === s.residentNodes)
          ? shown
          : new Map(next),
      );
    }, 500);
    return () => clearInterval(timer);
  }, []);
  const streamedCount = clouds.loaded.filter((c) => c.kind === "lod").length;

  // Progress events, applied only while their run is active.
  useBackendEvent<IndexProgressEvent>("pointcloud_index_progress", (event) => {
    const view = indexProgressView(event);
    if (view) setIndexBuild((s) => (s.busy ? { ...s, stage: { key: view.stageKey }, percent: view.percent, detail: view.detail } : s));
  });
  useBackendEvent<ClassifyProgressEvent>("pointcloud_classify_progress", (event) => {
    setClassifier((s) => (s.busy ? { ...s, phase: event.phase === "streams" ? "streams" : "classify", percent: classifyPercent(event) } : s));
  });
  useBackendEvent<{ points: number; totalPoints: number }>("pointcloud_volume_progress", (event) => measure.getState().applyVolumeProgress(event));

  const building = useRef(false);
  const runIndexBuild = async () => {
    if (building.current) return;
    building.current = true;
    const targets = clouds.indexPrompts.map((p) => ({ chunkName: p.chunk.chunkName, plyPath: p.plyPath, enuOrigin: p.enuOrigin }));
    const outcome = await buildIndexes(targets, { invoke, onState: setIndexBuild });
    building.current = false;
    if (outcome === "built") setReload((n) => n + 1);
  };

  const classifying = useRef(false);
  const denseClouds = clouds.loaded.filter((c) => c.variant === "dense");
  const runClassification = async () => {
    if (classifying.current) return;
    classifying.current = true;
    const store = useAppStore.getState();
    const classified = await classifyGround(
      denseClouds.map((c) => ({ chunkName: c.chunk.chunkName, plyPath: c.plyPath })),
      t("pointcloud:classify.running"),
      {
        invoke,
        isBusy: () => useAppStore.getState().projectWideBusyLock,
        lock: () => store.launchPointCloudClassification(),
        unlock: () => useAppStore.getState().unlockProjectBusylock(),
        showMessage: (key, text) => feedback.loading(key, text),
        removeMessage: (key) => feedback.removeMessage(key),
        notifyError: (failure) => {
          if ("record" in failure) {
            const text = errorText(i18n, failure.record);
            feedback.error(text.title, text.description);
          } else {
            feedback.error(t("pointcloud:classify.failed"), failure.message);
          }
        },
        onState: setClassifier,
      },
    );
    classifying.current = false;
    if (classified) {
      setClassRevision((n) => n + 1);
      setColorMode("class");
    }
  };
  const startClassification = () => {
    if (busyLock || classifier.busy) return;
    if (classification.size > 0) setAsking(true);
    else void runClassification();
  };

  // Opening the segment viewer on a camera's image.
  const [inspect, setInspect] = useState<{ segmentId: string; imageIndex: number } | null>(null);
  const openCamera = (pose: CameraPose) => {
    for (const segment of segments) {
      const index = segment.imageExtractedInformationList.findIndex((info) => info.imageName === pose.imageName || info.path.endsWith(pose.imageName));
      if (index >= 0) return setInspect({ segmentId: segment.chunkId, imageIndex: index });
    }
  };
  const openGcp = (marker: GcpMarker) => useAppStore.getState().requestGeoreferenceCard({ chunkId: marker.chunkId, tab: "gcps", gcpId: marker.id });

  const layers: Layer[] = [
    ...(mapOn ? [new BaseMapLayer({ id: "base-map", devicePixelRatio: pixelRatio() })] : []),
    ...clouds.loaded.flatMap((cloud): Layer[] => {
      const state = classification.get(cloud.chunk.chunkId);
      const common = {
        id: cloudLayerId(cloud.variant, cloud.chunk.chunkId),
        pointSize: sizes.pointSize,
        colorMode: mode,
        elevationRange: zRange,
        classPalette: palette,
        highlightClass: highlight ?? -1,
        pickable: true,
        ...placed(cloud.chunk),
      };
      if (cloud.kind === "lod") {
        return [
          new ChunkOctreeLayer({
            ...common,
            chunkId: cloud.chunk.chunkId,
            table: cloud.table,
            nodePathTemplate: cloud.nodePathTemplate,
            classPathTemplate: state?.classPathTemplate ?? null,
            classVersion: state?.classVersion ?? null,
            budget: pointBudget,
            slabCapacity: slabCapacityFor(sizes.pointBudget, streamedCount),
            toUrl: fileUrl,
            onStats: (stats) => streamStats.current.set(stats.chunkId, stats),
          }),
        ];
      }
      const classes = state?.residentClasses;
      return [
        new PointsLayer({
          ...common,
          data: {
            length: cloud.data.length,
            attributes: {
              instancePositions: { value: cloud.data.positions, size: 3 },
              instanceColors: { value: cloud.data.colors, size: 4, normalized: true },
              ...(classes ? { instanceClasses: { value: classes, size: 1, normalized: true } } : {}),
            },
          },
        }),
      ];
    }),
    ...segments.flatMap((segment) => [
      ...cameraLayers({
        chunkId: segment.chunkId,
        poses: poses.get(segment.chunkId) ?? [],
        spherical: segment.imageOriginDeviceType === "rgbSphere",
        cameraSize: sizes.cameraSize,
        pathWidth: sizes.pathWidth,
        showCameras,
        showPath,
        placement: placementOf(segment),
        onCameraClick: tool ? undefined : openCamera,
      }),
      ...(georeferenced && showGcps ? gcpLayers(segment.chunkId, markers.get(segment.chunkId) ?? [], placementOf(segment), tool ? null : openGcp) : []),
    ]),
    ...axesTriad(orbitView.target, extent, showAxes && !mapOn),
    ...measureOverlay({
      prefix: georeferenced ? "georef" : "raw",
      tool,
      vertices: measureState.vertices,
      closed: measureState.closed,
      frame,
      coordinateOrigin: placementOf(segments[0]).origin ?? undefined,
    }),
  ];

  // A click (a press and release without a drag) with a tool active picks
  // the point under the cursor; click picking includes the cloud layers.
  const deck = useRef<DeckGLRef>(null);
  const press = useRef<{ x: number; y: number } | null>(null);
  const onPointerUp = (event: React.PointerEvent<HTMLDivElement>) => {
    const start = press.current;
    press.current = null;
    if (!start || !tool || Math.hypot(event.clientX - start.x, event.clientY - start.y) > 4) return;
    const bounds = event.currentTarget.getBoundingClientRect();
    const info = deck.current?.pickObject({ x: event.clientX - bounds.left, y: event.clientY - bounds.top, radius: 4 });
    const chunkId = info?.layer ? chunkIdOfLayer(info.layer.id) : null;
    const sourceIndex = (info as { sourceIndex?: number | null } | null)?.sourceIndex;
    void measureState.handleClick({ chunkId, sourceIndex, index: info?.index });
  };
  const onContextMenu = useRecentreOnDoubleRightClick(deck, !mapOn, (target) => setOrbitView((v) => ({ ...v, target })));

  const totalPoints = clouds.loaded.reduce((sum, c) => sum + c.pointCount, 0);
  const shownPoints = clouds.loaded.reduce((sum, c) => sum + (c.kind === "resident" ? c.pointCount : (onScreen.get(c.chunk.chunkId)?.residentPoints ?? 0)), 0);
  const panel = readout(measureState, frame, readoutOrigin);
  const unrefined = measureState.vertices.filter((v) => !v.refined).length;
  const { progress } = clouds;
  const showPrompt = clouds.indexPrompts.length > 0 || indexBuild.busy || indexBuild.error !== null;
  const showTools = clouds.loaded.length > 0 && clouds.indexPrompts.length === 0 && !progress.isLoading;

  const view = mapOn
    ? new MapView({ id: "georef-map-viewer", repeat: true, nearZMultiplier: 0.1, farZMultiplier: 10 })
    : new OrbitView({ id: georeferenced ? "georef-pointcloud-viewer" : "pointcloud-viewer", orbitAxis: "Z" });

  return (
    <div style={{ position: "absolute", inset: 0 }} data-testid="pointcloud-viewer">
      <div
        style={{ position: "absolute", inset: 0 }}
        onPointerDown={(event) => (press.current = { x: event.clientX, y: event.clientY })}
        onPointerUp={onPointerUp}
        onContextMenu={onContextMenu}
      >
        <DeckGL
          ref={deck}
          views={view}
          viewState={mapOn ? { ...mapView, maxZoom: 24 } : orbitView}
          onViewStateChange={({ viewState: next }) =>
            mapOn ? setMapView(next as MapViewState) : setOrbitView(normaliseOrbitView(next as Partial<OrbitViewState>))
          }
          controller={{ doubleClickZoom: !tool }}
          layers={layers}
          useDevicePixels={pixelRatio()}
          onAfterRender={() => pointBudget.tick(performance.now())}
          onError={(error) => console.error("Point-cloud view failed:", error)}
          onResize={({ width, height }) => setSize({ width, height })}
          getCursor={({ isDragging, isHovering }) => (tool ? "crosshair" : isDragging ? "grabbing" : isHovering ? "pointer" : "grab")}
          layerFilter={({ layer, renderPass }) => renderPass !== "picking:hover" || !skippedOnHover(layer.id, ["pointcloud-"])}
        />
      </div>
      {mapOn && <MapAttribution />}
      <div style={{ position: "absolute", top: 12, right: 12, display: "flex", gap: 8, alignItems: "flex-start" }}>
        <div style={{ display: "flex", flexDirection: "column", gap: 8, alignItems: "flex-end" }}>
          <Segmented<ColourMode>
            value={mode}
            onChange={setColorMode}
            options={[
              { value: "rgb", label: t("pointcloud:toolbar.colorRgb") },
              ...(dense
                ? [
                    {
                      value: "class" as const,
                      label: <Tooltip title={classification.size === 0 ? t("pointcloud:toolbar.colorClassUnavailable") : undefined}>{t("pointcloud:toolbar.colorClass")}</Tooltip>,
                      disabled: classification.size === 0,
                    },
                  ]
                : []),
              { value: "elevation", label: t("pointcloud:toolbar.colorElevation") },
            ]}
          />
          <div data-testid="pointcloud-stats" style={{ background: "rgba(20,24,31,0.8)", color: "#fff", padding: "4px 8px", borderRadius: 4 }}>
            {t("pointcloud:stats.totalPoints", { count: totalPoints })}
            {streamedCount > 0 ? ` · ${t("pointcloud:stats.onScreen", { count: shownPoints })}` : ""}
            {progress.failedCount > 0 ? ` · ${t("pointcloud:stats.failed", { count: progress.failedCount })}` : ""}
          </div>
          <ClassPanel
            legend={mode === "class" ? totals : null}
            hidden={hidden}
            highlight={highlight}
            onHighlight={setHighlight}
            onToggleHidden={(code) => setHidden((h) => (h.has(code) ? new Set([...h].filter((c) => c !== code)) : new Set([...h, code])))}
            classifier={classifier}
            asking={asking}
            onAnswer={(replace) => {
              setAsking(false);
              if (replace) void runClassification();
            }}
          />
        </div>
        <div style={{ display: "flex", flexDirection: "column", gap: 4 }} data-testid="pointcloud-toolbar">
          <ToolButton label={t("pointcloud:toolbar.showCameras")} icon={<CameraOutlined />} active={showCameras} onClick={() => setShowCameras((v) => !v)} />
          <ToolButton label={t("pointcloud:toolbar.showPath")} icon={<NodeIndexOutlined />} active={showPath} onClick={() => setShowPath((v) => !v)} />
          {georeferenced && hasGcps && <ToolButton label={t("pointcloud:toolbar.showGcps")} icon={<EnvironmentOutlined />} active={showGcps} onClick={() => setShowGcps((v) => !v)} />}
          <ToolButton
            label={t("pointcloud:toolbar.showAxes")}
            tip={mapOn ? t("pointcloud:toolbar.axesUnavailable") : undefined}
            icon={<AimOutlined />}
            active={showAxes && !mapOn}
            disabled={mapOn}
            onClick={() => setShowAxes((v) => !v)}
          />
          {georeferenced && !anyLocal && <ToolButton label={t("pointcloud:toolbar.showMap")} icon={<GlobalOutlined />} active={showOSM} onClick={() => setShowOSM((v) => !v)} />}
          <ToolButton label={t("pointcloud:toolbar.resetView")} icon={<CompressOutlined />} onClick={resetView} />
          <ToolButton label={t("pointcloud:controls.title")} icon={<SettingOutlined />} active={controlsOpen} onClick={() => setControlsOpen((v) => !v)} />
        </div>
      </div>
      {showTools && (
        <div style={{ position: "absolute", bottom: mapOn ? 34 : 12, left: 12, right: 72, display: "flex", flexDirection: "column", gap: 8, alignItems: "flex-start", pointerEvents: "none" }}>
          {tool && (
            <div data-testid="measure-readout" style={{ background: "rgba(20,24,31,0.85)", color: "#fff", padding: 8, borderRadius: 4, minWidth: 240, maxWidth: 380, pointerEvents: "auto" }}>
              <strong>{t(`measure:tools.${tool}`).toUpperCase()}</strong> <span>{t("measure:readout.points", { count: measureState.vertices.length })}</span>
              {measureState.status.status === "snapping" && <div>{t("measure:readout.snapping")}</div>}
              {panel.prompt && <div>{t(`measure:${panel.prompt.key}`, { count: panel.prompt.count })}</div>}
              {panel.rows.map((row) => (
                <div key={row.label} style={{ display: "flex", justifyContent: "space-between", gap: 12, fontWeight: row.emphasised ? 600 : 400 }}>
                  <span>{t(`measure:${row.label}`, row.labelValues)}</span>
                  <span data-testid={`measure-${row.label}`}>{row.value}</span>
                </div>
              ))}
              {panel.note && <div style={{ fontSize: 11, opacity: 0.75 }}>{t(`measure:${panel.note}`)}</div>}
              {tool === "volume" && !panel.prompt && <VolumeControls state={measureState} frame={frame} />}
              {measureState.status.status === "miss" && <div>{t("measure:readout.missedCloud")}</div>}
              {measureState.status.status === "error" && <div>{measureState.status.message}</div>}
              {unrefined > 0 && <div data-testid="measure-unrefined">{t("measure:readout.unrefined", { count: unrefined })}</div>}
            </div>
          )}
          <div style={{ display: "flex", flexWrap: "wrap", gap: 4, pointerEvents: "auto" }}>
            {dense && georeferenced && (
              <Button disabled={busyLock || classifier.busy || denseClouds.length === 0} onClick={startClassification}>
                {t("pointcloud:classify.button")}
              </Button>
            )}
            {TOOLS.map(({ tool: each, nameKey }) => (
              <Tooltip
                key={each}
                title={
                  each === "volume" && frame !== "enu"
                    ? t("measure:toolbar.volumeUnavailable")
                    : t("measure:toolbar.tip", { tool: t(nameKey), hint: t(`measure:toolbar.cloudHint.${each}`) })
                }
              >
                <Button type={tool === each ? "primary" : "default"} disabled={each === "volume" && frame !== "enu"} onClick={() => measureState.toggleTool(each)}>
                  {t(nameKey)}
                </Button>
              </Tooltip>
            ))}
            <Button disabled={!canFinish(measureState)} onClick={measureState.finishRing}>
              {t("measure:toolbar.finish")}
            </Button>
            <Button disabled={measureState.vertices.length === 0} onClick={measureState.undoVertex}>
              {t("measure:toolbar.undo")}
            </Button>
            <Button disabled={measureState.vertices.length === 0} onClick={measureState.clear}>
              {t("measure:toolbar.clear")}
            </Button>
          </div>
        </div>
      )}
      {progress.isLoading && (
        <LoadingOverlay>
          <LoadingCard
            title={
              progress.totalCount > 1
                ? t("pointcloud:loading.titleOf", { current: Math.min(progress.loadedCount + 1, progress.totalCount), total: progress.totalCount })
                : t("pointcloud:loading.title")
            }
            detail={progress.currentChunkName}
            percent={progress.totalCount > 0 ? Math.round((progress.loadedCount / progress.totalCount) * 100) : null}
            hint={t("pointcloud:loading.hint")}
          />
        </LoadingOverlay>
      )}
      {!progress.isLoading && showPrompt && (
        <LoadingOverlay>
          <IndexPromptCard prompts={clouds.indexPrompts} build={indexBuild} onBuild={() => void runIndexBuild()} />
        </LoadingOverlay>
      )}
      <ControlsPanel
        open={controlsOpen}
        onClose={() => setControlsOpen(false)}
        sizes={sizes}
        defaultCameraSize={baseCameraSize}
        showCameras={showCameras}
        showPath={showPath}
        onSizes={(change) => setSizes((s) => ({ ...s, ...change }))}
        stats={{
          mode: `${dense ? "dense" : "sparse"}${georeferenced ? "Geo" : ""}` as "sparse" | "dense" | "sparseGeo" | "denseGeo",
          pointClouds: clouds.loaded.length,
          streamedClouds: streamedCount,
          cameraPoses: allPoses.length,
          totalPoints,
          residentPoints: shownPoints,
          failedChunks: progress.failedCount,
        }}
      />
      {inspect && (
        <SegmentViewer
          visible
          onClose={() => setInspect(null)}
          segments={segments}
          initialSegmentId={inspect.segmentId}
          initialImageIndex={inspect.imageIndex}
          feedback={feedback}
        />
      )}
    </div>
  );
}
