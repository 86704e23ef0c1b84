// The orthophoto screen: the selected segments' surface model, terrain
// model, hillshade or orthophoto as a tiled raster on a map, over the base
// map when georeferenced, with contour lines, generation of a missing
// hillshade or contour set, the progress of a running orthophoto job, and
// points, distances and areas measured on the map.
import { MapView, OrthographicView, type Layer } from "@deck.gl/core";
import { BitmapLayer, PathLayer } from "@deck.gl/layers";
import DeckGL from "@deck.gl/react";
import { App, Button, InputNumber, Modal, Tooltip } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useFeedback } from "../../app/AppRoot";
import { rasterStageText } from "../../app/events/texts";
import { fileUrl, invoke, listen } from "../../platform/bridge";
import { fs } from "../../platform/plugins";
import { isLocalGroundControl } from "../../state/segments";
import { useAppStore } from "../../state/store";
import { failureText } from "../../workstation/feedback";
import { BaseMapLayer } from "../common/BaseMapLayer";
import { ControlsDrawer, KeyValueRow, LoadingCard, LoadingOverlay, SectionCard, SliderRow } from "../common/controls";
import { formats } from "../../i18n/formats";
import { MapAttribution } from "../common/MapAttribution";
import { frameMap, type MapViewState } from "../common/mapView";
import { measureOverlay } from "../common/overlay";
import { openRaster, type RasterHandle } from "./cogUtils";
import { INDEX_COLOUR, isIndexLine, LINE_COLOUR, parseContours, placeContours, type ContourLine } from "./contours";
import { generateContours, generateHillshade, oneSegment, type GenerationDeps } from "./generation";
import {
  chooseLayer,
  contourButton,
  contourSource,
  hillshadeButton,
  initialInterval,
  LAYER_ORDER,
  layerFiles,
  measureOrigin,
  selectedSegments,
  validInterval,
  type LayerMode,
} from "./layers";
import { addClick, canFinish, clear, finish, MAP_TOOLS, mapReadout, NO_MEASURE, toggleTool, undo, type MapMeasure, type MapTool } from "./mapMeasure";
import { RasterTileLayer } from "./RasterTileLayer";
import { toolbarButton } from "./ToolbarButton";
import { fallbackView } from "./tiling";

export interface OrthophotoProgress {
  raster_type: string;
  stage: string;
  stage_idx: number;
  num_stages: number;
  done: number;
  total: number;
  progress: number;
}

// The map controller allows zoom up to 24.
const DEFAULT_VIEW: MapViewState = { longitude: 0, latitude: 0, zoom: 11.5, pitch: 0, bearing: 0, maxZoom: 24 };
const pixelRatio = () => Math.min(1.5, typeof window === "undefined" ? 1 : window.devicePixelRatio || 1);

type Open = { path: string; handle: RasterHandle };

/** The open rasters by layer: each reopened only when its file changes; a late open for a replaced path is dropped. */
function useRasters(files: Record<LayerMode, string | null>, reload: number, onOpened: (mode: LayerMode, handle: RasterHandle) => void) {
  const [open, setOpen] = useState<Partial<Record<LayerMode, Open>>>({});
  const [exists, setExists] = useState<Record<LayerMode, boolean> | null>(null);
  const opening = useRef<Partial<Record<LayerMode, string | null>>>({});
  const current = useRef(open);
  current.current = open;
  const opened = useRef(onOpened);
  opened.current = onOpened;
  const key = JSON.stringify(files);
  useEffect(() => {
    let live = true;
    void (async () => {
      const found = Object.fromEntries(
        await Promise.all(LAYER_ORDER.map(async (mode) => [mode, files[mode] ? await fs.exists(files[mode]!).catch(() => false) : false] as const)),
      ) as Record<LayerMode, boolean>;
      if (!live) return;
      setExists(found);
      for (const mode of LAYER_ORDER) {
        const path = found[mode] ? files[mode] : null;
        if (!path) {
          opening.current[mode] = null;
          setOpen((o) => ({ ...o, [mode]: undefined }));
          continue;
        }
        if (current.current[mode]?.path === path || opening.current[mode] === path) continue;
        opening.current[mode] = path;
        openRaster(path).then(
          (handle) => {
            if (opening.current[mode] !== path) return handle.close();
            opening.current[mode] = null;
            current.current[mode]?.handle.close();
            setOpen((o) => ({ ...o, [mode]: { path, handle } }));
            opened.current(mode, handle);
          },
          (error) => {
            console.error(`[Orthomosaic] Failed to open COG ${path}:`, error);
            if (opening.current[mode] === path) opening.current[mode] = null;
            setOpen((o) => ({ ...o, [mode]: undefined }));
          },
        );
      }
    })();
    return () => {
      live = false;
    };
    // The files are compared by their text.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, reload]);
  const closeAll = useCallback(() => {
    for (const o of Object.values(current.current)) o?.handle.close();
    opening.current = {};
    setOpen({});
  }, []);
  return { open, exists, closeAll };
}

function useContours(path: string | null, reload: number) {
  const [lines, setLines] = useState<ContourLine[]>([]);
  useEffect(() => {
    let live = true;
    setLines([]);
    if (!path) return;
    void (async () => {
      try {
        if (!(await fs.exists(path))) return;
        const response = await fetch(fileUrl(path));
        if (!response.ok) throw new Error(`reading answered ${response.status}`);
        const read = parseContours(await response.text());
        if (live) setLines(read);
      } catch (error) {
        console.error(`[Orthomosaic] Failed to read contour lines ${path}:`, error);
      }
    })();
    return () => {
      live = false;
    };
  }, [path, reload]);
  return { lines, drop: () => setLines([]) };
}

// The size a raster placed in pixels is read at, whole, through its overviews.
const PIXEL_RASTER_TARGET = 2048;

/** A raster that is not georeferenced, read once as one image in pixel units. */
function usePixelRaster(handle: RasterHandle | null) {
  const [image, setImage] = useState<ImageBitmap | null>(null);
  useEffect(() => {
    setImage(null);
    if (!handle || handle.isGeoreferenced) return;
    const abort = new AbortController();
    handle
      .readRegion(0, 0, handle.width, handle.height, PIXEL_RASTER_TARGET, abort.signal)
      .then((data) => createImageBitmap(data))
      .then(
        (bitmap) => (abort.signal.aborted ? bitmap.close() : setImage(bitmap)),
        (error) => abort.signal.aborted || console.error("[Orthomosaic] Failed to read the raster:", error),
      );
    return () => abort.abort();
  }, [handle]);
  return image;
}

export function OrthoViewer() {
  const { t } = useTranslation(["ortho", "measure", "status"]);
  const feedback = useFeedback();
  const { notification } = App.useApp();
  const { i18n } = useTranslation();
  const project = useAppStore((s) => s.loadedProject);
  const busy = useAppStore((s) => s.projectWideBusyLock);
  const segments = useMemo(() => selectedSegments(project.chunkList, project.selectedChunkIdList), [project.chunkList, project.selectedChunkIdList]);
  const localFrame = segments.some(isLocalGroundControl);

  const [showRaster, setShowRaster] = useState(true);
  const [showMap, setShowMap] = useState(true);
  const [showContours, setShowContours] = useState(true);
  const [topDown, setTopDown] = useState(true);
  const [layer, setLayer] = useState<LayerMode>("dsm");
  const [opacity, setOpacity] = useState(1);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [viewState, setViewState] = useState<MapViewState>(DEFAULT_VIEW);
  const [progress, setProgress] = useState<OrthophotoProgress | null>(null);
  const [measure, setMeasure] = useState<MapMeasure>(NO_MEASURE);
  const [dialog, setDialog] = useState<"hillshade" | "contours" | null>(null);
  const [interval, setInterval] = useState<number | null>(1);
  const [reload, setReload] = useState(0);
  const [georeferenced, setGeoreferenced] = useState(false);
  const size = useRef({ width: 1000, height: 700 });
  const framed = useRef(new Set<RasterHandle>());

  const files = useMemo(() => layerFiles(segments), [segments]);
  const contour = useMemo(() => contourSource(segments), [segments]);
  const rasters = useRasters(files, reload, (mode, handle) => {
    setGeoreferenced(handle.isGeoreferenced);
    if (mode === "orthophoto") setLayer("orthophoto");
  });
  const contours = useContours(contour.path, reload);
  const handles = useMemo(
    () => Object.fromEntries(LAYER_ORDER.map((m) => [m, rasters.open[m]?.handle ?? null])) as Record<LayerMode, RasterHandle | null>,
    [rasters.open],
  );

  // The layer follows the existing files.
  useEffect(() => {
    if (rasters.exists && LAYER_ORDER.some((m) => rasters.exists![m])) setLayer((l) => chooseLayer(l, rasters.exists!));
  }, [rasters.exists]);

  const frame = useCallback((handle: RasterHandle) => {
    const { west, south, east, north } = handle.bounds;
    const fitted = frameMap([[west, south], [east, north]], size.current.width, size.current.height, { ...DEFAULT_VIEW }, 23);
    setViewState({ ...(fitted ?? fallbackView(handle.bounds)), pitch: 0, bearing: 0, maxZoom: 24 });
    setTopDown(true);
  }, []);
  const shown = handles[layer];
  const pixelImage = usePixelRaster(shown);
  const [pixelView, setPixelView] = useState({ target: [0, 0, 0] as [number, number, number], zoom: 0 });
  useEffect(() => {
    if (!shown || shown.isGeoreferenced) return;
    const fit = Math.min(size.current.width / shown.width, size.current.height / shown.height) * 0.9;
    setPixelView({ target: [shown.width / 2, shown.height / 2, 0], zoom: Math.log2(fit) });
  }, [shown]);
  useEffect(() => {
    if (shown?.isGeoreferenced && !framed.current.has(shown)) {
      framed.current.add(shown);
      frame(shown);
    }
  }, [shown, frame]);

  // The orthophoto job's events.
  useEffect(() => {
    const offs = [
      listen<OrthophotoProgress>("generate_orthophoto_progress", setProgress),
      listen("orthophoto_generation_started", () => {
        setProgress(null);
        rasters.closeAll();
        contours.drop();
      }),
      // The central handler stores the segment these carry; files rewritten
      // under the same paths are opened again.
      listen("generate_orthophoto_step_update", () => setReload((r) => r + 1)),
      listen("generate_orthophoto_command_result", () => {
        setProgress(null);
        setReload((r) => r + 1);
      }),
      listen("generate_orthophoto_command_error", () => {
        setProgress(null);
        setReload((r) => r + 1);
      }),
    ];
    return () => offs.forEach((off) => void off.then((f) => f()));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const origin = useMemo(() => measureOrigin(handles), [handles]);
  const originKey = origin ? `${origin.lat},${origin.lon}` : "";
  useEffect(() => setMeasure((m) => (origin ? clear(m) : NO_MEASURE)), [originKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const dtm = handles.dtm;
  const placed = useMemo(() => (dtm ? placeContours(contours.lines, dtm.sourceBbox, dtm.bounds) : []), [contours.lines, dtm]);
  const hasLines = contours.lines.length > 0;
  const mapShown = showMap && !localFrame && georeferenced;

  const deps: GenerationDeps = {
    busy: () => useAppStore.getState().projectWideBusyLock,
    launch: () => useAppStore.getState().launchTilingProjectChunk(),
    store: (chunk) => useAppStore.getState().updateProjectChunkTilingInfo(chunk),
    unlock: () => useAppStore.getState().unlockProjectBusylock(),
    invoke: (command, args) => invoke(command, args),
    warnOneSegment: () => notification.warning({ title: t("ortho:oneSegment.title"), description: t("ortho:oneSegment.text"), duration: 5 }),
    loading: (key, text) => feedback.loading(key, text),
    removeLoading: (key) => feedback.removeMessage(key),
    success: (text) => feedback.success(text),
    failure: (reason, title) => {
      const text = failureText(i18n, reason, title);
      feedback.error(text.title, text.description);
    },
    t: (key) => t(key),
  };
  const askHillshade = () => oneSegment(segments, deps) && setDialog("hillshade");
  const askContours = () => {
    if (!oneSegment(segments, deps)) return;
    setInterval(initialInterval(contour.interval));
    setDialog("contours");
  };
  const runHillshade = async () => {
    setDialog(null);
    if (await generateHillshade(segments, deps)) setLayer("hillshade");
  };
  const runContours = async () => {
    if (interval === null || !validInterval(interval)) return;
    setDialog(null);
    if (await generateContours(segments, interval, deps)) setShowContours(true);
  };

  const layers: Layer[] = [];
  const inPixels = Boolean(shown && !shown.isGeoreferenced);
  if (inPixels && showRaster && pixelImage) {
    layers.push(new BitmapLayer({ id: `orthomosaic-raster-${layer}`, image: pixelImage, bounds: [0, shown!.height, shown!.width, 0], opacity }));
  }
  if (mapShown && !inPixels) layers.push(new BaseMapLayer({ id: "orthomosaic-base-map", devicePixelRatio: pixelRatio() }));
  if (showRaster && shown?.isGeoreferenced) layers.push(new RasterTileLayer({ id: `orthomosaic-raster-${layer}`, raster: shown, opacity }));
  if (showContours && placed.length > 0 && dtm?.isGeoreferenced) {
    layers.push(
      new PathLayer<ContourLine>({
        id: "orthomosaic-contours",
        data: placed,
        getPath: (l) => l.points,
        getColor: (l) => (isIndexLine(l.elevation, contour.interval) ? INDEX_COLOUR : LINE_COLOUR),
        getWidth: (l) => (isIndexLine(l.elevation, contour.interval) ? 2 : 1),
        widthUnits: "pixels",
        pickable: false,
      }),
    );
  }
  if (origin && measure.tool && !inPixels) {
    layers.push(
      ...measureOverlay({
        prefix: "orthomosaic",
        tool: measure.tool,
        vertices: measure.points.map((position) => ({ position, chunkId: "", sourceIndex: -1, refined: true })),
        closed: measure.closed,
        frame: "enu",
        coordinateOrigin: [origin.lon, origin.lat, 0],
        pointLabel: null,
      }),
    );
  }

  const anyExists = rasters.exists ? LAYER_ORDER.some((m) => rasters.exists![m]) : true;
  const anyOpen = LAYER_ORDER.some((m) => handles[m]);
  const contourState = contourButton(hasLines, Boolean(files.dtm && rasters.exists?.dtm), busy);
  const hillshadeState = hillshadeButton(Boolean(handles.hillshade), Boolean(handles.dsm), busy);
  const panel = mapReadout(measure, origin, localFrame);
  const toolHint = (tool: MapTool) =>
    origin
      ? t("ortho:measure.available", { tool: t(`measure:tools.${tool}`), hint: t(`ortho:measure.hint.${tool}`) })
      : t("ortho:measure.unavailable", { tool: t(`measure:tools.${tool}`) });


  return (
    <div style={{ position: "absolute", inset: 0, background: "#1a1a2e" }} data-testid="ortho-viewer">
      <DeckGL
        views={inPixels ? new OrthographicView({ id: "orthomosaic-pixels" }) : new MapView({ id: "orthomosaic-map", repeat: true })}
        viewState={inPixels ? pixelView : viewState}
        onViewStateChange={({ viewState: next }) =>
          inPixels ? setPixelView(next as typeof pixelView) : setViewState(next as MapViewState)
        }
        controller={{ doubleClickZoom: !measure.tool }}
        layers={layers}
        useDevicePixels={pixelRatio()}
        onResize={({ width, height }) => (size.current = { width, height })}
        getCursor={({ isDragging }) => (measure.tool ? "crosshair" : isDragging ? "grabbing" : "grab")}
        onClick={(info) => {
          if (inPixels || !origin || !measure.tool || !info.coordinate) return;
          setMeasure((m) => addClick(m, info.coordinate![0], info.coordinate![1], origin));
        }}
        onError={(error) => console.error("Orthomosaic view failed:", error)}
      />
      {mapShown && !inPixels && <MapAttribution />}
      {progress && (
        <LoadingOverlay>
          <LoadingCard
            title={
              t(progress.raster_type === "ortho" ? "ortho:progress.ortho" : "ortho:progress.dsm", {
                stage: rasterStageText(t, progress.raster_type, progress.stage),
                stageIndex: progress.stage_idx,
                stageCount: progress.num_stages,
              }) + (progress.total > 0 ? t("ortho:progress.withProgress", { done: progress.done, total: progress.total }) : "")
            }
            percent={Math.min(100, Math.floor(progress.progress * 100))}
          />
        </LoadingOverlay>
      )}
      {!anyExists && !anyOpen && !progress && (
        <LoadingOverlay>
          <div data-testid="ortho-empty" style={{ color: "#fff", textAlign: "center" }}>
            <div style={{ fontSize: 16, fontWeight: 600 }}>{t("ortho:empty.title")}</div>
            <div>{t("ortho:empty.text")}</div>
          </div>
        </LoadingOverlay>
      )}
      <div style={{ position: "absolute", top: 12, right: 12, display: "flex", flexDirection: "column", gap: 4, alignItems: "stretch" }}>
        {toolbarButton(t("ortho:toolbar.raster"), "ortho-show-raster", showRaster, () => setShowRaster((v) => !v))}
        {georeferenced && !localFrame && toolbarButton(t("ortho:toolbar.map"), "ortho-show-map", showMap, () => setShowMap((v) => !v))}
        {toolbarButton(
          t(contourState === "generate" ? "ortho:toolbar.contoursMissing" : "ortho:toolbar.contours"),
          "ortho-contours",
          hasLines && showContours,
          () => (contourState === "toggle" ? setShowContours((v) => !v) : askContours()),
          contourState === "disabled",
        )}
        {toolbarButton(t("ortho:toolbar.topDown"), "ortho-top-down", topDown, () => {
          const next = !topDown;
          setTopDown(next);
          setViewState((v) => ({ ...v, pitch: next ? 0 : v.pitch === 0 ? 50 : v.pitch }));
        })}
        {LAYER_ORDER.map((mode) => {
          const generate = mode === "hillshade" && hillshadeState === "generate";
          return toolbarButton(
            t(generate ? "ortho:toolbar.hillshadeMissing" : `ortho:layers.${mode}`),
            `ortho-layer-${mode}`,
            layer === mode && Boolean(handles[mode]),
            () => (generate ? askHillshade() : setLayer(mode)),
            !handles[mode] && !generate,
          );
        })}
        {toolbarButton(t("ortho:toolbar.resetView"), "ortho-reset-view", false, () => shown?.isGeoreferenced && frame(shown))}
        {toolbarButton(t("ortho:toolbar.controls"), "ortho-controls", drawerOpen, () => setDrawerOpen((v) => !v))}
      </div>
      <div style={{ position: "absolute", bottom: 28, left: 12, display: "flex", flexDirection: "column", gap: 8 }}>
        {measure.tool && (
          <div data-testid="measure-readout" style={{ background: "rgba(20,24,31,0.85)", color: "#fff", padding: 8, borderRadius: 4, minWidth: 260 }}>
            <strong>{t(`measure:tools.${measure.tool}`).toUpperCase()}</strong>{" "}
            <span>{t("ortho:measure.points", { count: measure.points.length })}</span>
            {panel.prompt && <div>{t(panel.prompt.key, { count: panel.prompt.count })}</div>}
            {panel.rows.map((row) => (
              <div key={row.label} style={{ display: "flex", justifyContent: "space-between", gap: 12, fontWeight: row.emphasised ? 600 : 400 }}>
                <span>{t(row.label, row.labelValues)}</span>
                <span data-testid={`measure-${row.label.split(":")[1]}`}>{row.value}</span>
              </div>
            ))}
            {panel.note && <div style={{ opacity: 0.7 }}>{t(panel.note)}</div>}
          </div>
        )}
        <div style={{ display: "flex", gap: 4 }}>
          {MAP_TOOLS.map((tool) => (
            <Tooltip key={tool} title={toolHint(tool)}>
              <Button data-testid={`ortho-tool-${tool}`} type={measure.tool === tool ? "primary" : "default"} disabled={!origin} onClick={() => setMeasure((m) => toggleTool(m, tool))}>
                {t(`measure:tools.${tool}`)}
              </Button>
            </Tooltip>
          ))}
          <Button disabled={!canFinish(measure)} onClick={() => setMeasure(finish)}>
            {t("measure:toolbar.finish")}
          </Button>
          <Button disabled={measure.points.length === 0} onClick={() => setMeasure(undo)}>
            {t("measure:toolbar.undo")}
          </Button>
          <Button disabled={measure.points.length === 0} onClick={() => setMeasure(clear)}>
            {t("measure:toolbar.clear")}
          </Button>
        </div>
      </div>
      <ControlsDrawer open={drawerOpen} onClose={() => setDrawerOpen(false)} title={t("ortho:controls.title")} description={t("ortho:controls.description")}>
        <SectionCard title={t("ortho:controls.display")}>
          <SliderRow
            label={t("ortho:controls.opacity")}
            value={Math.round(opacity * 100)}
            defaultValue={100}
            min={0}
            max={100}
            step={5}
            decimals={0}
            disabled={!showRaster}
            onChange={(v) => setOpacity(v / 100)}
          />
        </SectionCard>
        <SectionCard title={t("ortho:controls.raster")}>
          <KeyValueRow label={t("ortho:controls.layer")} value={t(`ortho:layers.${layer}`)} />
          <KeyValueRow
            label={t("ortho:controls.frame")}
            value={t(localFrame ? "ortho:controls.frameLocal" : shown?.isGeoreferenced ? "ortho:controls.frameWgs84" : "ortho:controls.framePixels")}
          />
          <KeyValueRow
            label={t("ortho:controls.resolution")}
            testId="ortho-resolution"
            value={shown ? `${formats.integer(shown.width)} × ${formats.integer(shown.height)} px` : formats.integer(Number.NaN)}
          />
        </SectionCard>
        {hasLines && showContours && (
          <SectionCard title={t("ortho:controls.contours")}>
            <KeyValueRow label={t("ortho:controls.interval")} value={`${formats.upTo(contour.interval, 2)} m`} />
            <Button disabled={busy} onClick={askContours}>
              {t("ortho:controls.changeInterval")}
            </Button>
          </SectionCard>
        )}
      </ControlsDrawer>
      <Modal
        open={dialog === "hillshade"}
        title={t("ortho:hillshade.dialogTitle")}
        okText={t("ortho:hillshade.generate")}
        onOk={() => void runHillshade()}
        onCancel={() => setDialog(null)}
      >
        {t("ortho:hillshade.dialogText")}
      </Modal>
      <Modal
        open={dialog === "contours"}
        title={t("ortho:contours.dialogTitle")}
        okText={t("ortho:contours.generate")}
        okButtonProps={{ disabled: interval === null || !validInterval(interval) }}
        onOk={() => void runContours()}
        onCancel={() => setDialog(null)}
      >
        <p>{t("ortho:contours.dialogText")}</p>
        <label style={{ display: "flex", gap: 8, alignItems: "center" }}>
          {t("ortho:contours.interval")}
          <InputNumber
            data-testid="ortho-contour-interval"
            min={0.1}
            max={100}
            step={0.5}
            value={interval}
            onChange={(v) => setInterval(typeof v === "number" ? v : null)}
            onPressEnter={() => void runContours()}
            addonAfter="m"
          />
        </label>
      </Modal>
    </div>
  );
}
