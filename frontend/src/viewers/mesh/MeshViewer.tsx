// The mesh screen: the first selected segment's GLB mesh, textured, shaded
// or as a wireframe, at its original or a decimated level, in an orbit
// view (reconstruction units or east/north/up metres) or, georeferenced,
// over the base map. The previous mesh stays on screen until the next one
// is parsed; an info drawer says what was loaded.
import { COORDINATE_SYSTEM, MapView, OrbitView, type Layer } from "@deck.gl/core";
import { ScenegraphLayer } from "@deck.gl/mesh-layers";
import DeckGL, { type DeckGLRef } from "@deck.gl/react";
import { Button, Popover, Tooltip } from "antd";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { formats } from "../../i18n/formats";
import { fileUrl } from "../../platform/bridge";
import { isLocalGroundControl, type ApplicationViewerScreen } from "../../state/segments";
import { useAppStore } from "../../state/store";
import { axesTriad } from "../common/axes";
import { BaseMapLayer } from "../common/BaseMapLayer";
import { ControlsDrawer, KeyValueRow, LoadingCard, LoadingOverlay, SectionCard } from "../common/controls";
import type { Vec3 } from "../common/geodesy";
import { MapAttribution } from "../common/MapAttribution";
import { frameMap, type MapViewState } from "../common/mapView";
import { frameOrbit, groundOffset, normaliseOrbitView, skippedOnHover, type OrbitViewState } from "../common/orbit";
import { useRecentreOnDoubleRightClick } from "../common/recentre";
import { loadGlb, type LoadedMesh } from "./glb";
import { DISPLAY_MODES, fileName, glbPath, hasLevels, LEVELS, meshMode, shownLevel, usesMap, type Decimation, type DisplayMode } from "./meshFiles";
import { IDLE_LOAD, meshLoader, type LoadProgress } from "./meshLoader";
import { ShadedMeshLayer, WireframeMeshLayer } from "./MeshLayers";
import { toolbarButton } from "../ortho/ToolbarButton";

const pixelRatio = () => Math.min(1.5, typeof window === "undefined" ? 1 : window.devicePixelRatio || 1);
const DEFAULT_MAP: MapViewState = { longitude: 0, latitude: 0, zoom: 16, pitch: 50, bearing: 0, maxZoom: 24 };

interface Framed {
  orbit: OrbitViewState;
  extent: number;
  map: MapViewState;
}

export function MeshViewer({ screen }: { screen: ApplicationViewerScreen }) {
  const { t } = useTranslation(["mesh"]);
  const project = useAppStore((s) => s.loadedProject);
  const segment = project.chunkList.find((c) => c.chunkId === project.selectedChunkIdList[0]);
  const mode = meshMode(segment, screen);
  const [displayMode, setDisplayMode] = useState<DisplayMode>("textured");
  const [decimation, setDecimation] = useState<Decimation>("original");
  const [showOSM, setShowOSM] = useState(true);
  const [showAxes, setShowAxes] = useState(true);
  const [infoOpen, setInfoOpen] = useState(false);
  const [mesh, setMesh] = useState<LoadedMesh | null>(null);
  const [progress, setProgress] = useState<LoadProgress>(IDLE_LOAD);
  const path = glbPath(segment, mode, decimation);
  const level = segment ? shownLevel(segment, mode, decimation) : "original";
  const levels = segment ? hasLevels(segment, mode) : false;
  const map = usesMap(segment, mode, showOSM);

  const loader = useMemo(
    () => meshLoader({ read: (p, stage) => loadGlb(fileUrl(p), stage), show: setMesh, progress: setProgress }),
    [],
  );
  useEffect(() => void loader.request(path), [loader, path]);

  // The framed views: computed once per mounted view, on the first layout with points.
  const size = useRef({ width: 1000, height: 700 });
  const framed = useRef<Framed | null>(null);
  const [orbit, setOrbit] = useState<OrbitViewState>(normaliseOrbitView(null));
  const [mapView, setMapView] = useState<MapViewState>(DEFAULT_MAP);
  const [extent, setExtent] = useState(1);
  const frameViews = () => {
    if (framed.current || !segment) return;
    let orbitPoints: Vec3[];
    let lngLats: [number, number][] = [];
    let base = DEFAULT_MAP;
    let initial = normaliseOrbitView(null);
    if (mode === "georeferenced") {
      const poses = segment.georeferenceInfo.georeferencedImagePoseList;
      if (poses[0]) {
        base = { ...DEFAULT_MAP, latitude: poses[0].finalGeoPosition[0], longitude: poses[0].finalGeoPosition[1] };
        initial = { ...initial, target: poses[0].finalGeoPositionEnu as Vec3, zoom: 2 };
      }
      const usable = poses.filter((p) => p.finalQuaternion.some((q) => q !== 0));
      orbitPoints = usable.map((p) => p.finalGeoPositionEnu as Vec3);
      lngLats = usable.map((p) => [p.finalGeoPosition[1], p.finalGeoPosition[0]]);
    } else {
      orbitPoints = segment.reconstructionInfo.visualOdometryImagePoseList.map((p) => p.cameraCenter as Vec3);
    }
    const fit = frameOrbit(orbitPoints, size.current.width, size.current.height);
    const next: Framed = {
      orbit: fit ? { ...initial, target: fit.target, zoom: fit.zoom } : initial,
      extent: fit?.extent ?? 1,
      map: frameMap(lngLats, size.current.width, size.current.height, base, 23) ?? base,
    };
    if (fit || lngLats.length > 0) framed.current = next;
    setOrbit(next.orbit);
    setMapView(next.map);
    setExtent(next.extent);
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(frameViews, [segment?.chunkId, mode]);

  const deck = useRef<DeckGLRef>(null);
  const onContextMenu = useRecentreOnDoubleRightClick(deck, !map, (target) => setOrbit((v) => ({ ...v, target })));

  const origin = segment?.georeferenceInfo.enuGeoOrigin;
  const lift = map && mesh?.zRange ? groundOffset(mesh.zRange[0], mesh.zRange[1]) : 0;
  // Metre offsets about the ENU origin (longitude, latitude) raised above the map, else plain Cartesian units.
  const placement: { coordinateSystem: "meter-offsets" | "cartesian"; coordinateOrigin: Vec3 } =
    map && origin
      ? { coordinateSystem: COORDINATE_SYSTEM.METER_OFFSETS, coordinateOrigin: [origin[1], origin[0], lift] }
      : { coordinateSystem: COORDINATE_SYSTEM.CARTESIAN, coordinateOrigin: [0, 0, 0] };

  const layers: Layer[] = [];
  if (map) layers.push(new BaseMapLayer({ id: "georef-mesh-base-map", devicePixelRatio: pixelRatio() }));
  if (mesh && displayMode === "textured") {
    layers.push(
      new ScenegraphLayer({
        id: "mesh-textured",
        data: [{ position: [0, 0, 0] }],
        getPosition: (d: { position: Vec3 }) => d.position,
        scenegraph: mesh.scenegraph as never,
        _lighting: "pbr",
        pickable: true,
        ...placement,
      }),
    );
  } else if (mesh) {
    const Kind = displayMode === "shaded" ? ShadedMeshLayer : WireframeMeshLayer;
    for (const primitive of mesh.primitives) layers.push(new Kind({ id: `mesh-${displayMode}-${primitive.key}`, primitive, ...placement }));
  }
  if (!map) layers.push(...axesTriad(orbit.target, extent, showAxes));

  const reset = () => {
    if (!framed.current) return frameViews();
    setOrbit(framed.current.orbit);
    setMapView(framed.current.map);
  };

  if (!segment || !path) {
    return (
      <div data-testid="mesh-empty" style={{ position: "absolute", inset: 0, background: "#1a1a2e", color: "#fff", display: "flex", alignItems: "center", justifyContent: "center" }}>
        {t("mesh:empty")}
      </div>
    );
  }

  const stats = mesh?.statistics;
  const count = (n: number | undefined) => (stats && stats.vertexCount > 0 ? formats.integer(n ?? Number.NaN) : formats.integer(Number.NaN));

  return (
    <div style={{ position: "absolute", inset: 0, background: "#1a1a2e" }} data-testid="mesh-viewer" onContextMenu={onContextMenu}>
      <DeckGL
        ref={deck}
        views={
          map
            ? new MapView({ id: "georef-mesh-map", repeat: true, nearZMultiplier: 0.1, farZMultiplier: 10 })
            : new OrbitView({ id: mode === "georeferenced" ? "georef-mesh-orbit" : "mesh-viewer", orbitAxis: "Z" })
        }
        viewState={map ? mapView : orbit}
        onViewStateChange={({ viewState: next }) =>
          map ? setMapView(next as MapViewState) : setOrbit(normaliseOrbitView(next as Partial<OrbitViewState>))
        }
        controller
        layers={layers}
        useDevicePixels={pixelRatio()}
        onResize={({ width, height }) => (size.current = { width, height })}
        layerFilter={({ layer, renderPass }) => renderPass !== "picking:hover" || !skippedOnHover(layer.id, ["mesh-"])}
        getCursor={({ isDragging }) => (isDragging ? "grabbing" : "grab")}
        onError={(error) => console.error("Mesh view failed:", error)}
      />
      {map && <MapAttribution />}
      {progress.loading && (
        <LoadingOverlay>
          <LoadingCard
            title={t(progress.stage === "reading" ? "mesh:loading.reading" : "mesh:loading.parsing")}
            detail={fileName(path)}
            hint={t("mesh:loading.hint")}
          />
        </LoadingOverlay>
      )}
      {progress.failed && (
        <div data-testid="mesh-failed" style={{ position: "absolute", left: 12, top: 12, color: "#fca5a5" }}>
          {t("mesh:failed", { fileName: fileName(path) })}
        </div>
      )}
      <div style={{ position: "absolute", top: 12, right: 12, display: "flex", flexDirection: "column", gap: 4, alignItems: "stretch" }}>
        {DISPLAY_MODES.map((m) => toolbarButton(t(`mesh:display.${m}`), `mesh-display-${m}`, displayMode === m, () => setDisplayMode(m)))}
        {toolbarButton(t(map ? "mesh:toolbar.axesUnavailable" : "mesh:toolbar.axes"), "mesh-axes", showAxes && !map, () => setShowAxes((v) => !v), map)}
        {mode === "georeferenced" &&
          !isLocalGroundControl(segment) &&
          toolbarButton(t("mesh:toolbar.map"), "mesh-map", showOSM, () => setShowOSM((v) => !v))}
        <Popover
          trigger="click"
          placement="left"
          content={
            <div data-testid="mesh-levels" style={{ display: "flex", flexDirection: "column", gap: 4, maxWidth: 280 }}>
              {LEVELS.map((l) => (
                <Button key={l} data-testid={`mesh-level-${l}`} type={level === l ? "primary" : "default"} onClick={() => setDecimation(l)}>
                  {t(`mesh:levels.${l}.label`)} — {t(`mesh:levels.${l}.hint`)}
                </Button>
              ))}
              <div style={{ fontSize: 12, opacity: 0.7 }}>{t("mesh:levels.note")}</div>
            </div>
          }
        >
          <span>{toolbarButton(t(levels ? "mesh:toolbar.levels" : "mesh:toolbar.levelsUnavailable"), "mesh-level", false, () => {}, !levels)}</span>
        </Popover>
        {toolbarButton(t("mesh:toolbar.resetView"), "mesh-reset-view", false, reset)}
        {toolbarButton(t("mesh:toolbar.info"), "mesh-info", infoOpen, () => setInfoOpen((v) => !v))}
      </div>
      <ControlsDrawer open={infoOpen} onClose={() => setInfoOpen(false)} title={t("mesh:info.title")} description={t("mesh:info.description")}>
        <SectionCard title={t("mesh:info.loaded")}>
          <KeyValueRow label={t("mesh:info.space")} value={t(mode === "georeferenced" ? "mesh:info.spaceEnu" : "mesh:info.spaceLocal")} />
          <KeyValueRow label={t("mesh:info.display")} value={t(`mesh:display.${displayMode}`).split(" — ")[0]} />
          <KeyValueRow label={t("mesh:info.level")} value={t(`mesh:levels.${level}.label`)} />
          <KeyValueRow label={t("mesh:info.vertices")} value={count(stats?.vertexCount)} testId="mesh-info-vertices" />
          <KeyValueRow label={t("mesh:info.triangles")} value={count(stats?.triangleCount)} testId="mesh-info-triangles" />
          <KeyValueRow label={t("mesh:info.primitives")} value={count(stats?.primitiveCount)} testId="mesh-info-primitives" />
          <KeyValueRow label={t("mesh:info.texture")} value={t(stats?.hasTexture ? "mesh:info.present" : "mesh:info.none")} testId="mesh-info-texture" />
          <KeyValueRow label={t("mesh:info.file")} value={<Tooltip title={path}>{fileName(path)}</Tooltip>} />
        </SectionCard>
      </ControlsDrawer>
    </div>
  );
}
