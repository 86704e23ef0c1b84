// The point-cloud screen: the clouds of the shown segments in an orbit
// view, coloured by their own colour, class or elevation, with the class
// legend, the measurement tools and the statistics.
import { OrbitView, type Layer } from "@deck.gl/core";
import DeckGL, { type DeckGLRef } from "@deck.gl/react";
import { Button, Segmented, Tooltip } from "antd";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useStore } from "zustand";
import { fileUrl, invoke } from "../../platform/bridge";
import type { ProjectChunk } from "../../state/schemas/chunk";
import type { Vec3 } from "../common/geodesy";
import { measureFormats } from "../common/formats";
import { canFinish, createMeasureStore, TOOLS, type MeasureCloud } from "../common/measurement";
import { frameOrbit, normaliseOrbitView, skippedOnHover, type OrbitViewState } from "../common/orbit";
import { measureOverlay } from "../common/overlay";
import { readout } from "../common/readout";
import {
  classTotals,
  cloudLayerId,
  chunkIdOfLayer,
  IDLE_PROGRESS,
  loadClouds,
  readCloudClassification,
  type ClassificationState,
  type LoadResult,
} from "./loading";
import { classColour, className, classPalette, effectiveColourMode, elevationRange } from "./palette";
import { parsePly } from "./plyParser";
import { pixelRatio, PointsLayer, type ColourMode } from "./PointsLayer";
import { ChunkOctreeLayer, type CloudStats } from "./ChunkOctreeLayer";
import { PointBudget, slabCapacityFor } from "./pointBudget";

// The point budget setting's default.
const POINT_BUDGET = 6_000_000;

export interface PointCloudViewerProps {
  segments: ProjectChunk[];
  georeferenced: boolean;
  dense: boolean;
}

function usePointClouds(segments: ProjectChunk[], georeferenced: boolean, dense: boolean) {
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
  }, [segments, georeferenced, dense]);
  return result;
}

function useClassification(result: LoadResult, dense: boolean) {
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
  }, [result.loaded, dense]);
  return byChunkId;
}

// The pose positions a segment's scene is framed on.
const posePositions = (segments: ProjectChunk[], georeferenced: boolean): Vec3[] =>
  segments.flatMap((s) =>
    georeferenced
      ? s.georeferenceInfo.georeferencedImagePoseList.filter((p) => p.finalQuaternion.some((q) => q !== 0)).map((p) => p.finalGeoPositionEnu as Vec3)
      : s.reconstructionInfo.visualOdometryImagePoseList.map((p) => p.cameraCenter as Vec3),
  );

export function PointCloudViewer({ segments, georeferenced, dense }: PointCloudViewerProps) {
  const { t } = useTranslation(["pointcloud", "measure"]);
  const clouds = usePointClouds(segments, georeferenced, dense);
  const classification = useClassification(clouds, dense);
  const [colorMode, setColorMode] = useState<ColourMode>("rgb");
  const [pointSize] = useState(1);
  const [hidden, setHidden] = useState<ReadonlySet<number>>(new Set());
  const [highlight, setHighlight] = useState<number | null>(null);
  const [viewState, setViewState] = useState<OrbitViewState>(normaliseOrbitView(null));
  const framed = useRef(false);
  const size = useRef({ width: 800, height: 600 });

  const totals = useMemo(() => classTotals(classification.values()), [classification]);
  const mode = effectiveColourMode(colorMode, classification.size > 0);
  const palette = useMemo(() => classPalette(hidden), [hidden]);
  const zRange = useMemo(() => elevationRange(clouds.loaded.map((c) => c.zRange)), [clouds.loaded]);
  const frame = georeferenced ? "enu" : "sfm";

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

  // Frame once, on the poses; a scene without poses keeps the default view.
  useEffect(() => {
    if (framed.current) return;
    const framing = frameOrbit(posePositions(segments, georeferenced), size.current.width, size.current.height);
    if (!framing) return;
    framed.current = true;
    setViewState((v) => ({ ...v, target: framing.target, zoom: framing.zoom }));
  }, [segments, georeferenced]);

  // The streamed clouds' statistics, copied for display every 500 ms when they changed.
  const [pointBudget] = useState(() => new PointBudget(POINT_BUDGET));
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

  const layers = [
    ...clouds.loaded.flatMap((cloud): Layer[] => {
      const state = classification.get(cloud.chunk.chunkId);
      if (cloud.kind === "lod") {
        return [
          new ChunkOctreeLayer({
            id: cloudLayerId(cloud.variant, cloud.chunk.chunkId),
            chunkId: cloud.chunk.chunkId,
            table: cloud.table,
            nodePathTemplate: cloud.nodePathTemplate,
            classPathTemplate: state?.classPathTemplate ?? null,
            classVersion: state?.classVersion ?? null,
            budget: pointBudget,
            slabCapacity: slabCapacityFor(POINT_BUDGET, streamedCount),
            pointSize,
            colorMode: mode,
            elevationRange: zRange,
            classPalette: palette,
            highlightClass: highlight ?? -1,
            toUrl: fileUrl,
            onStats: (stats) => streamStats.current.set(stats.chunkId, stats),
            pickable: true,
          }),
        ];
      }
      const classes = state?.residentClasses;
      return [
        new PointsLayer({
          id: cloudLayerId(cloud.variant, cloud.chunk.chunkId),
          data: {
            length: cloud.data.length,
            attributes: {
              instancePositions: { value: cloud.data.positions, size: 3 },
              instanceColors: { value: cloud.data.colors, size: 4, normalized: true },
              ...(classes ? { instanceClasses: { value: classes, size: 1, normalized: true } } : {}),
            },
          },
          pointSize,
          colorMode: mode,
          elevationRange: zRange,
          classPalette: palette,
          highlightClass: highlight ?? -1,
          pickable: true,
        }),
      ];
    }),
    ...measureOverlay({ prefix: georeferenced ? "georef" : "raw", tool: measureState.activeTool, vertices: measureState.vertices, closed: measureState.closed, frame }),
  ];

  // A click (a press and release without a drag) picks the point under the
  // cursor; click picking includes the cloud layers.
  const deck = useRef<DeckGLRef>(null);
  const press = useRef<{ x: number; y: number } | null>(null);
  const onPointerUp = (event: React.PointerEvent<HTMLDivElement>) => {
    const start = press.current;
    press.current = null;
    if (!start || !measureState.activeTool || Math.hypot(event.clientX - start.x, event.clientY - start.y) > 4) return;
    const bounds = event.currentTarget.getBoundingClientRect();
    const info = deck.current?.pickObject({ x: event.clientX - bounds.left, y: event.clientY - bounds.top, radius: 4 });
    const chunkId = info?.layer ? chunkIdOfLayer(info.layer.id) : null;
    const sourceIndex = (info as { sourceIndex?: number | null } | null)?.sourceIndex;
    void measureState.handleClick({ chunkId, sourceIndex, index: info?.index });
  };

  const totalPoints = clouds.loaded.reduce((sum, c) => sum + c.pointCount, 0);
  const shownPoints = clouds.loaded.reduce(
    (sum, c) => sum + (c.kind === "resident" ? c.pointCount : (onScreen.get(c.chunk.chunkId)?.residentPoints ?? 0)),
    0,
  );
  const panel = readout(measureState, frame, null);
  const unrefined = measureState.vertices.filter((v) => !v.refined).length;

  return (
    <div style={{ position: "absolute", inset: 0 }} data-testid="pointcloud-viewer">
      <div
        style={{ position: "absolute", inset: 0 }}
        onPointerDown={(event) => (press.current = { x: event.clientX, y: event.clientY })}
        onPointerUp={onPointerUp}
      >
        <DeckGL
          ref={deck}
          views={new OrbitView({ id: "pointcloud-viewer", orbitAxis: "Z" })}
          viewState={viewState}
          onViewStateChange={({ viewState: next }) => setViewState(normaliseOrbitView(next as Partial<OrbitViewState>))}
          controller={{ doubleClickZoom: !measureState.activeTool }}
          layers={layers}
          useDevicePixels={pixelRatio()}
          onAfterRender={() => pointBudget.tick(performance.now())}
          onError={(error) => console.error("Point-cloud view failed:", error)}
          onResize={({ width, height }) => (size.current = { width, height })}
          getCursor={({ isDragging, isHovering }) => (measureState.activeTool ? "crosshair" : isDragging ? "grabbing" : isHovering ? "pointer" : "grab")}
          layerFilter={({ layer, renderPass }) => renderPass !== "picking:hover" || !skippedOnHover(layer.id, ["pointcloud-"])}
        />
      </div>
      <div style={{ position: "absolute", top: 12, right: 12, display: "flex", flexDirection: "column", gap: 8, alignItems: "flex-end" }}>
        <Segmented<ColourMode>
          value={mode}
          onChange={setColorMode}
          options={[
            { value: "rgb", label: t("pointcloud:toolbar.colorRgb") },
            ...(dense ? [{ value: "class" as const, label: t("pointcloud:toolbar.colorClass"), disabled: classification.size === 0 }] : []),
            { value: "elevation", label: t("pointcloud:toolbar.colorElevation") },
          ]}
        />
        <div data-testid="pointcloud-stats" style={{ background: "rgba(20,24,31,0.8)", color: "#fff", padding: "4px 8px", borderRadius: 4 }}>
          {t("pointcloud:stats.totalPoints", { count: totalPoints })}
          {streamedCount > 0 ? ` · ${t("pointcloud:stats.onScreen", { count: shownPoints })}` : ""}
          {clouds.progress.failedCount > 0 ? ` · ${t("pointcloud:stats.failed", { count: clouds.progress.failedCount })}` : ""}
        </div>
        {mode === "class" && totals.length > 0 && (
          <div data-testid="pointcloud-legend" style={{ background: "rgba(20,24,31,0.8)", color: "#fff", padding: 8, borderRadius: 4 }}>
            <strong>{t("pointcloud:legend.title")}</strong>
            {totals.map(({ code, count }) => {
              const name = className(code);
              const label = t(name.key, name.values);
              const [r, g, b] = classColour(code);
              const dimmed = hidden.has(code) || (highlight !== null && highlight !== code);
              return (
                <div key={code} style={{ display: "flex", gap: 6, alignItems: "center", opacity: dimmed ? 0.45 : 1 }}>
                  <span style={{ width: 10, height: 10, background: `rgb(${r},${g},${b})`, display: "inline-block" }} />
                  <Tooltip title={t("pointcloud:legend.highlight", { name: label })}>
                    <span role="button" tabIndex={0} onClick={() => setHighlight(highlight === code ? null : code)}>
                      {label} · {measureFormats.count(count)}
                    </span>
                  </Tooltip>
                  <Button
                    size="small"
                    type="text"
                    style={{ color: "#fff" }}
                    onClick={() => setHidden((h) => (h.has(code) ? new Set([...h].filter((c) => c !== code)) : new Set([...h, code])))}
                  >
                    {hidden.has(code) ? t("pointcloud:legend.show", { name: label }) : t("pointcloud:legend.hide", { name: label })}
                  </Button>
                </div>
              );
            })}
          </div>
        )}
      </div>
      {clouds.loaded.length > 0 && !clouds.progress.isLoading && (
        <div style={{ position: "absolute", bottom: 12, left: 12, display: "flex", flexDirection: "column", gap: 8 }}>
          {measureState.activeTool && (
            <div data-testid="measure-readout" style={{ background: "rgba(20,24,31,0.85)", color: "#fff", padding: 8, borderRadius: 4, minWidth: 240 }}>
              <strong>{t(`measure:tools.${measureState.activeTool}`).toUpperCase()}</strong>
              {measureState.status.status === "snapping" && <div>{t("measure:readout.snapping")}</div>}
              {panel.prompt && <div>{t(`measure:${panel.prompt.key}`, { count: panel.prompt.count })}</div>}
              {panel.rows.map((row) => (
                <div key={row.label} style={{ display: "flex", justifyContent: "space-between", gap: 12, fontWeight: row.emphasised ? 600 : 400 }}>
                  <span>{t(`measure:${row.label}`, row.labelValues)}</span>
                  <span data-testid={`measure-${row.label}`}>{row.value}</span>
                </div>
              ))}
              {measureState.status.status === "miss" && <div>{t("measure:readout.missedCloud")}</div>}
              {measureState.status.status === "error" && <div>{measureState.status.message}</div>}
              {unrefined > 0 && <div data-testid="measure-unrefined">{t("measure:readout.unrefined", { count: unrefined })}</div>}
            </div>
          )}
          <div style={{ display: "flex", gap: 4 }}>
            {TOOLS.map(({ tool, nameKey }) => (
              <Button
                key={tool}
                type={measureState.activeTool === tool ? "primary" : "default"}
                disabled={tool === "volume" && frame !== "enu"}
                onClick={() => measureState.toggleTool(tool)}
              >
                {t(nameKey)}
              </Button>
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
    </div>
  );
}
