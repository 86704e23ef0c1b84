// The export drawer: which products of a segment are written in which
// formats, the CRS and height reference of georeferenced output, the
// checks it asks the back end for while open (custom EPSG codes, geoid
// coverage, the size of a large splat, the dense cloud's classification),
// and the start of the export.
import { Button, Drawer, Input, Progress, Radio, Select, Spin, Tooltip } from "antd";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { Feedback } from "../../app/feedback";
import { formats } from "../../i18n/formats";
import { geoidChoices } from "../../columnImport/model";
import { invoke } from "../../platform/bridge";
import { dialog, fs, opener } from "../../platform/plugins";
import { ReportDialog } from "../../report/ReportDialog";
import type { ReportSettings } from "../../report/report";
import type { GeoidModel, ProjectChunk } from "../../state/schemas/chunk";
import { isLocalGroundControl, splatViewOf } from "../../state/segments";
import { useAppStore } from "../../state/store";
import { palette } from "../../theme/palette";
import { DialogHeader } from "../../widgets";
import { failureText } from "../../workstation/feedback";
import {
  CUSTOM,
  ELLIPSOIDAL,
  FORMAT_LABELS,
  HTML_STREAM_LIMIT,
  WGS84,
  availabilityOf,
  chosenCount,
  clampPercent,
  crsInForce,
  crsOptions,
  effectiveSelection,
  exportRequest,
  geoidApplies,
  htmlProblem,
  isLargeSplat,
  originOf,
  stepLabelParts,
  streamProblem,
  toggleFormat,
  type CrsOption,
  type ExportProduct,
  type Selection,
  type SplatSizes,
} from "./model";
import { useEpsgValidation } from "./useEpsgValidation";

export const EXPORT_MESSAGE_KEY = "BUSY_EXPORTING_KEY";
export const DRAWER_WIDTH = 520;

interface Undulation {
  modelId: string;
  undulation: number | null;
}

// Answers of the queries the drawer sends while it is open, each dropped
// when it arrives after the drawer closed or the segment changed.
function useOpenQueries(open: boolean, segment: ProjectChunk | undefined) {
  const [undulations, setUndulations] = useState<Map<string, number | null> | null>(null);
  const [sizes, setSizes] = useState<SplatSizes | null>(null);
  const [classReady, setClassReady] = useState(false);
  const geoidModels = useAppStore((s) => s.settings.geoidModels);
  const models = useMemo(() => geoidChoices(geoidModels), [geoidModels]);
  const segmentId = segment?.chunkId;
  const latest = useRef(segment);
  latest.current = segment;
  useEffect(() => {
    setUndulations(null);
    setSizes(null);
    setClassReady(false);
    const chunk = latest.current;
    if (!open || !chunk) return;
    let current = true;
    const origin = originOf(chunk);
    if (origin && !isLocalGroundControl(chunk)) {
      invoke<Undulation[]>("geoid_undulation_at_command", { models, lat: origin.lat, lon: origin.lon }).then(
        (answer) => current && setUndulations(new Map(answer.map((entry) => [entry.modelId, entry.undulation]))),
        (error: unknown) => current && console.error("Failed to check the geoid models:", error),
      );
    }
    const view = splatViewOf(chunk);
    if (isLargeSplat(view)) {
      const streamDir = view.viewPath === "" ? "" : view.viewPath.replace(/[/\\][^/\\]*$/, "");
      invoke<SplatSizes>("splat_export_sizes_command", { streamDir, tilePlys: view.tiles.map((tile) => tile.ply) }).then(
        (answer) => current && setSizes(answer),
        (error: unknown) => current && console.error("Failed to measure the splat:", error),
      );
    }
    const plyPath = chunk.georeferenceInfo.isGeoreferenced
      ? chunk.georeferenceInfo.denseReconstructionEnuPlyFilePath
      : chunk.reconstructionInfo.denseReconstructionPlyFilePath;
    if (plyPath !== "") {
      invoke<{ state: string }>("pointcloud_class_status", { plyPath }).then(
        (answer) => current && setClassReady(answer.state === "ready"),
        () => undefined,
      );
    }
    return () => {
      current = false;
    };
  }, [open, segmentId, models]);
  return { undulations, sizes, classReady, models };
}

export function ExportDrawer({ open, segment, onClose, feedback }: { open: boolean; segment: ProjectChunk | undefined; onClose(): void; feedback: Feedback }) {
  const { t, i18n } = useTranslation();
  const exporting = useAppStore((s) => s.busyDoingExport);
  const progress = useAppStore((s) => s.exportProgress);
  const project = useAppStore((s) => s.loadedProject);
  const branding = useAppStore((s) => s.settings.reportBranding);
  // Kept while the workspace is open.
  const [selection, setSelection] = useState<Selection>({});
  const [lasVersion, setLasVersion] = useState<"1.4" | "1.2">("1.4");
  const [reportSettings, setReportSettings] = useState<ReportSettings | null>(null);
  const [reportDialog, setReportDialog] = useState(false);
  // Reset at every opening.
  const [crs, setCrs] = useState(WGS84);
  const [customCode, setCustomCode] = useState<number | null>(null);
  const [heightReference, setHeightReference] = useState(ELLIPSOIDAL);
  const [folder, setFolder] = useState<string | null>(null);
  const queries = useOpenQueries(open, segment);
  const validation = useEpsgValidation(open && crs === CUSTOM, customCode);
  useEffect(() => {
    if (!open) return;
    setCrs(WGS84);
    setCustomCode(null);
    setHeightReference(ELLIPSOIDAL);
    setFolder(null);
  }, [open]);

  if (!segment) return <Drawer open={open} onClose={onClose} width={DRAWER_WIDTH} />;

  const geo = segment.georeferenceInfo.isGeoreferenced;
  const local = isLocalGroundControl(segment);
  const crsChoice = crsInForce(segment, crs);
  const geoidOn = geoidApplies(segment, crsChoice);
  const height = geoidOn ? heightReference : ELLIPSOIDAL;
  const crsValid = crsChoice !== CUSTOM || validation.check.status === "valid";
  const effective = effectiveSelection(segment, selection, queries.sizes);
  const count = chosenCount(effective);
  const history = project.previousExportDestinations[segment.chunkId] ?? [];

  const chooseCrs = (value: string) => {
    setCrs(value);
    if (value !== CUSTOM) setCustomCode(null);
    if (!geoidApplies(segment, value)) setHeightReference(ELLIPSOIDAL);
  };

  const start = async () => {
    const chosen = await dialog.open({ directory: true, multiple: false });
    if (typeof chosen !== "string") return;
    const store = useAppStore.getState();
    if (store.busyDoingExport) return;
    setFolder(chosen);
    const request = exportRequest(
      segment,
      chosen,
      { selection, lasVersion, crs: crsChoice, customCode, heightReference: height, geoidModels: queries.models, sizes: queries.sizes, reportSettings },
      { projectName: store.loadedProject.projectName ?? "", interfaceLanguage: i18n.language, branding },
    );
    store.launchExport();
    feedback.loading(EXPORT_MESSAGE_KEY, t("export:drawer.exporting"));
    invoke("export_chunk_command", { request }).catch((error: unknown) => {
      feedback.removeMessage(EXPORT_MESSAGE_KEY);
      useAppStore.getState().unlockProjectBusylock();
      const text = failureText(i18n, error, t("export:drawer.title"));
      feedback.error(text.title, text.description);
    });
  };

  const openPrevious = async (path: string) => {
    const exists = await fs.exists(path).catch(() => false);
    if (exists) {
      opener.openPath(path).catch((error: unknown) => console.error("Opening the export folder failed:", error));
      return;
    }
    feedback.warning(t("export:drawer.folderMissing", { path }), "");
    useAppStore.getState().removeExportDestination(segment.chunkId, path);
  };

  const row = (product: ExportProduct, title: string, extra?: ReactNode, subtitle?: ReactNode) => (
    <FormatRow
      product={product}
      title={title}
      subtitle={subtitle}
      segment={segment}
      sizes={queries.sizes}
      chosen={selection[product] ?? []}
      onToggle={(format) => setSelection((old) => toggleFormat(old, product, format))}
    >
      {extra}
    </FormatRow>
  );

  const view = splatViewOf(segment);
  const tiling = segment.tilingInfo;
  return (
    <Drawer
      open={open}
      onClose={onClose}
      width={DRAWER_WIDTH}
      placement="right"
      title={<DialogHeader caption={t("export:drawer.caption")} title={t("export:drawer.title")} />}
      footer={
        <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
          {exporting && <ProgressBlock stageKey={progress?.stageKey ?? null} format={progress?.format ?? null} percent={progress?.percent ?? null} detail={progress?.detail ?? null} />}
          <div style={{ display: "flex", gap: 8, justifyContent: "flex-end" }}>
            {folder !== null && !exporting && (
              <Button onClick={() => opener.openPath(folder).catch((error: unknown) => console.error("Opening the export folder failed:", error))} data-testid="open-export-folder">
                {t("export:drawer.openFolder")}
              </Button>
            )}
            <Button disabled={exporting} onClick={onClose} data-testid="export-cancel">
              {t("export:drawer.cancel")}
            </Button>
            <Button type="primary" disabled={count === 0 || !crsValid || exporting} onClick={() => void start()} data-testid="export-start">
              {exporting ? t("export:drawer.exporting") : count > 0 ? t("export:drawer.startCount", { count }) : t("export:drawer.start")}
            </Button>
          </div>
        </div>
      }
    >
      <div data-testid="export-drawer" style={{ display: "flex", flexDirection: "column", gap: 20 }}>
        {geo && (
          <CrsSection
            segment={segment}
            local={local}
            crs={crsChoice}
            onCrs={chooseCrs}
            customCode={customCode}
            onCustomCode={setCustomCode}
            validation={validation}
            geoidOn={geoidOn}
            height={height}
            onHeight={setHeightReference}
            models={queries.models}
            undulations={queries.undulations}
          />
        )}
        <Section title={t("export:section.pointClouds")}>
          {row(
            "pointCloud",
            geo ? t("export:row.geoPointCloud") : t("export:row.pointCloud"),
            (selection.pointCloud ?? []).some((format) => format === "las" || format === "laz") && (
              <div style={{ display: "flex", flexDirection: "column", gap: 4 }}>
                <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
                  <span>{t("export:las.version")}</span>
                  <Radio.Group size="small" value={lasVersion} onChange={(event) => setLasVersion(event.target.value as "1.4" | "1.2")}>
                    <Tooltip title={t("export:las.v14")}>
                      <Radio.Button value="1.4">1.4</Radio.Button>
                    </Tooltip>
                    <Tooltip title={t("export:las.v12")}>
                      <Radio.Button value="1.2">1.2</Radio.Button>
                    </Tooltip>
                  </Radio.Group>
                </div>
                {queries.classReady && <Note>{t("export:las.classified")}</Note>}
              </div>
            ),
          )}
        </Section>
        <Section title={t("export:section.mesh")}>{row("mesh", geo ? t("export:row.geoMesh") : t("export:row.mesh"))}</Section>
        <Section title={t("export:section.splat")}>
          {row("splat", geo ? t("export:row.geoSplat") : t("export:row.splat"), <SplatNotes view={view} sizes={queries.sizes} chosen={selection.splat ?? []} />)}
        </Section>
        {geo && (
          <Section title={t("export:section.rasters")}>
            {row("orthophoto", t("export:row.orthophoto"))}
            {row("dsm", t("export:row.dsm"))}
            {row("dtm", t("export:row.dtm"))}
            {row("hillshade", t("export:row.hillshade"))}
          </Section>
        )}
        {geo && (
          <Section title={t("export:section.contours")}>
            {row(
              "contours",
              t("export:row.contours"),
              tiling.contourInterval > 0 && <Note>{t("export:contours.spacing", { interval: formats.upTo(tiling.contourInterval, 2) })}</Note>,
            )}
          </Section>
        )}
        <Section title={t("export:section.report")}>
          {row(
            "report",
            t("export:row.report"),
            <Tooltip title={segment.reconstructionInfo.isReconstructed ? t("export:row.configureTip") : t("export:reason.sparse")}>
              <Button size="small" disabled={!segment.reconstructionInfo.isReconstructed} onClick={() => setReportDialog(true)} data-testid="report-configure">
                {t("export:row.configure")}
              </Button>
            </Tooltip>,
            reportSettings ? t("export:row.reportTitle", { title: reportSettings.title }) : undefined,
          )}
        </Section>
        {history.length > 0 && (
          <Section title={t("export:drawer.previous")}>
            {history.map((path) => (
              <div key={path} style={{ display: "flex", alignItems: "center", gap: 8 }} data-testid="previous-folder">
                <Tooltip title={path}>
                  <a onClick={() => void openPrevious(path)} style={{ flex: 1 }}>
                    {path.split(/[/\\]/).filter(Boolean).pop() ?? path}
                  </a>
                </Tooltip>
                <Tooltip title={t("export:drawer.removeFromHistory")}>
                  <Button size="small" type="text" aria-label={t("export:drawer.removeFromHistory")} onClick={() => useAppStore.getState().removeExportDestination(segment.chunkId, path)}>
                    ✕
                  </Button>
                </Tooltip>
              </div>
            ))}
          </Section>
        )}
      </div>
      <ReportDialog open={reportDialog} segmentName={segment.chunkName} onApply={(settings) => {
        setReportSettings(settings);
        setReportDialog(false);
      }} onClose={() => setReportDialog(false)} />
    </Drawer>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section style={{ display: "flex", flexDirection: "column", gap: 8 }}>
      <div style={{ fontWeight: 500, color: palette.textHi }}>{title}</div>
      {children}
    </section>
  );
}

const Note = ({ children, color, testId }: { children: ReactNode; color?: string; testId?: string }) => (
  <div style={{ fontSize: 12, color: color ?? palette.textLo }} data-testid={testId}>
    {children}
  </div>
);

function FormatRow({ product, title, subtitle, segment, sizes, chosen, onToggle, children }: {
  product: ExportProduct;
  title: string;
  subtitle?: ReactNode;
  segment: ProjectChunk;
  sizes: SplatSizes | null;
  chosen: readonly string[];
  onToggle(format: string): void;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  const availability = availabilityOf(segment, product, sizes);
  const large = product === "splat" && isLargeSplat(splatViewOf(segment));
  const hintKey = large ? "largeSplat" : product;
  const reason = availability.reason ? t(`export:reason.${availability.reason}`) : undefined;
  return (
    <Tooltip title={reason}>
      <div data-testid={`row-${product}`} data-available={availability.available} style={{ border: `1px solid ${palette.line}`, padding: 10, opacity: availability.available ? 1 : 0.45, display: "flex", flexDirection: "column", gap: 6 }}>
        <div>
          <div style={{ color: palette.textHi }}>{title}</div>
          {subtitle && <div style={{ fontSize: 12, color: palette.textMid }}>{subtitle}</div>}
        </div>
        {availability.formats.map((format) => {
          const disabled = !availability.available || availability.disabled[format] !== undefined;
          const on = chosen.includes(format);
          return (
            <button
              key={format}
              type="button"
              disabled={disabled}
              data-testid={`format-${product}-${format}`}
              aria-pressed={on}
              onClick={() => onToggle(format)}
              style={{
                textAlign: "left",
                border: `1px solid ${on ? palette.cyan : palette.line}`,
                background: on ? palette.cyanSoft : palette.ink1,
                padding: "6px 8px",
                cursor: disabled ? "not-allowed" : "pointer",
                opacity: disabled && availability.available ? 0.5 : 1,
              }}
            >
              <span className="mono" style={{ fontWeight: 500 }}>
                {format === "html" ? t("export:format.html") : FORMAT_LABELS[format]}
              </span>
              <span style={{ marginLeft: 8, fontSize: 12, color: palette.textMid }}>{t(`export:hint.${hintKey}.${format}`)}</span>
            </button>
          );
        })}
        {availability.available && children}
      </div>
    </Tooltip>
  );
}

function SplatNotes({ view, sizes, chosen }: { view: ReturnType<typeof splatViewOf>; sizes: SplatSizes | null; chosen: readonly string[] }) {
  const { t } = useTranslation();
  if (!isLargeSplat(view)) return null;
  const stream = streamProblem(view);
  const html = htmlProblem(view, sizes);
  const tiles = view.tiles.length;
  const stale = view.tiles.filter((tile) => tile.lodStale).length;
  return (
    <>
      {stream && <Note color={palette.amber} testId="splat-stream-note">{t(`export:splat.${stream}`)}</Note>}
      {!stream && html && (
        <Note color={palette.amber} testId="splat-html-note">
          {html === "tooLarge"
            ? t("export:splat.tooLarge", { size: formats.size(sizes?.streamBytes), limit: formats.size(HTML_STREAM_LIMIT) })
            : t(`export:splat.${html}`)}
        </Note>
      )}
      {chosen.includes("ply") && (
        <Note color={palette.amber} testId="splat-merge-warning">
          {sizes ? t("export:splat.mergeSized", { count: tiles, size: formats.size(sizes.tilePlyBytes) }) : t("export:splat.merge", { count: tiles })}
        </Note>
      )}
      {stale > 0 && (chosen.includes("sog") || chosen.includes("html")) && <Note color={palette.amber}>{t("export:splat.stale", { count: stale })}</Note>}
    </>
  );
}

function crsLabel(t: (key: string, options?: Record<string, unknown>) => string, option: CrsOption): string {
  switch (option.kind) {
    case "local":
      return t("export:crs.local");
    case "wgs84":
      return t("export:crs.wgs84");
    case "custom":
      return t("export:crs.custom");
    case "auto":
      return t("export:crs.auto", { zone: `${option.utm.zone}${option.utm.north ? "N" : "S"}`, epsg: option.utm.epsg });
    case "preset":
      return option.region ? t("export:crs.withRegion", { crs: option.name, region: t(`export:crs.region.${option.region}`) }) : option.name;
  }
}

function CrsSection(props: {
  segment: ProjectChunk;
  local: boolean;
  crs: string;
  onCrs(value: string): void;
  customCode: number | null;
  onCustomCode(code: number | null): void;
  validation: ReturnType<typeof useEpsgValidation>;
  geoidOn: boolean;
  height: string;
  onHeight(value: string): void;
  models: readonly GeoidModel[];
  undulations: Map<string, number | null> | null;
}) {
  const { t } = useTranslation();
  const { local, crs, validation, undulations } = props;
  const options = crsOptions(props.segment);
  const check = validation.check;
  const info = local ? t("export:crs.infoLocal") : crs === WGS84 ? t("export:crs.infoWgs84") : t("export:crs.infoEpsg");
  const geoidLabel = (model: GeoidModel) => {
    const label = model.verticalEpsg !== null ? t("export:crs.geoidWithCode", { model: model.name, code: model.verticalEpsg }) : t("export:crs.geoid", { model: model.name });
    return undulations?.get(model.id) === null ? t("export:crs.notCovered", { label }) : label;
  };
  const chosenUndulation = undulations?.get(props.height);
  const heightInfo = !props.geoidOn
    ? t("export:crs.infoNoGeoid")
    : props.height === ELLIPSOIDAL
      ? t("export:crs.infoEllipsoidal")
      : typeof chosenUndulation === "number"
        ? t("export:crs.infoGeoid", { value: formats.upTo(chosenUndulation, 3) })
        : t("export:crs.infoChecking");
  return (
    <Section title={t("export:crs.section")}>
      <Select
        data-testid="crs-select"
        virtual={false}
        value={crs}
        disabled={local}
        onChange={props.onCrs}
        options={options.map((option) => ({ value: option.value, label: crsLabel(t, option) }))}
      />
      {crs === CUSTOM && (
        <div style={{ display: "flex", flexDirection: "column", gap: 4 }}>
          <div style={{ display: "flex", gap: 8 }}>
            <Input
              data-testid="custom-epsg"
              inputMode="numeric"
              placeholder={t("export:crs.codePlaceholder")}
              value={props.customCode === null ? "" : String(props.customCode)}
              onChange={(event) => {
                const digits = event.target.value.replace(/\D/g, "").slice(0, 5);
                const code = digits === "" ? null : Number(digits);
                props.onCustomCode(code !== null && code >= 1 ? code : null);
              }}
            />
            <Button disabled={props.customCode === null} loading={check.status === "validating"} onClick={validation.checkNow} data-testid="epsg-check">
              {t("export:crs.check")}
            </Button>
          </div>
          {check.status === "validating" && <Note testId="epsg-line">{t("export:crs.checking")}</Note>}
          {check.status === "valid" && (
            <Note color={palette.green} testId="epsg-line">
              ✓ {check.message}
            </Note>
          )}
          {check.status === "invalid" && (
            <Note color={palette.red} testId="epsg-line">
              {check.failed ? t("export:crs.failed") : check.rejection === "compound" ? t("export:crs.compound", { name: check.name }) : check.message}
            </Note>
          )}
        </div>
      )}
      <Note testId="crs-info">{info}</Note>
      {!local && (
        <>
          <div>{t("export:crs.height")}</div>
          <Select
            data-testid="height-select"
            value={props.height}
            disabled={!props.geoidOn}
            onChange={props.onHeight}
            options={[
              { value: ELLIPSOIDAL, label: t("export:crs.ellipsoidal") },
              ...props.models.map((model) => ({
                value: model.id,
                label: geoidLabel(model),
                disabled: undulations === null || undulations.get(model.id) === null || !undulations.has(model.id),
              })),
            ]}
          />
          <Note testId="height-info">{heightInfo}</Note>
        </>
      )}
    </Section>
  );
}

function ProgressBlock({ stageKey, format, percent, detail }: { stageKey: string | null; format: string | null; percent: number | null; detail: string | null }) {
  const { t } = useTranslation();
  let label = "";
  if (stageKey !== null) {
    const parts = stepLabelParts(stageKey, format);
    const step = t(`export:${parts.key}`);
    label = parts.format ? t("export:drawer.stepWithFormat", { step, format: format === "html" ? t("export:format.html") : parts.format }) : step;
    if (detail) label = `${label} | ${detail}`;
  }
  const known = stageKey !== null && percent !== null && Number.isFinite(percent);
  return (
    <div data-testid="export-progress">
      <div style={{ display: "flex", justifyContent: "space-between", fontSize: 12 }}>
        <span>
          {t("export:drawer.progressTitle")} {label}
        </span>
        {known ? <span className="mono">{formats.percent(clampPercent(percent), 0)}</span> : <Spin size="small" />}
      </div>
      <Progress percent={known ? clampPercent(percent) : 100} status={known ? "normal" : "active"} showInfo={false} size="small" />
    </div>
  );
}
