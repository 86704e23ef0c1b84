// The GCP editor: a full-window overlay over one segment's ground control
// points. Every change is a back-end command whose result event replaces
// the stored segment; the editor redraws from the stored record.
import { Alert, Button, Input, InputNumber, Modal, Radio, Segmented, Space, Tag, Tooltip, Typography } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useTranslation } from "react-i18next";
import type { Feedback } from "../app/feedback";
import { ColumnImportDialog } from "../columnImport/ColumnImportDialog";
import { CrsFields, HeightFields } from "../columnImport/CrsFields";
import { useEpsgCheck } from "../columnImport/epsgCheck";
import { GCP_VARIANT, buildSourceCrs, geoidChoices, parseCustomEpsg, type ColumnImportConfig } from "../columnImport/model";
import { errorText, formats, type FrontendErrorMessage } from "../i18n";
import { fileUrl, invoke, listen, rejectionText, type Unlisten } from "../platform/bridge";
import type { ProjectChunk } from "../state/schemas/chunk";
import { useAppStore } from "../state/store";
import {
  autoChecks,
  clearedSegment,
  differsFromFit,
  eligibility,
  fitView,
  imagePath,
  isClick,
  nearestMark,
  nextGcpId,
  addGcpCrs,
  toImagePixel,
  unavailableLines,
  zoomAt,
  type View,
} from "./model";

type Gcp = ProjectChunk["georeferenceInfo"]["groundControlInfo"]["gcpList"][number];
type Mode = "pan" | "place" | "remove";

export interface GcpEditorProps {
  visible: boolean;
  segment: ProjectChunk;
  feedback: Feedback;
  onClose(): void;
}

const ACCENT = "#0EA5E9";
const DIM = "#B8B4A5";
const ERROR_EVENTS = [
  "load_gcp_file_command_error",
  "gcp_triangulation_report_command_error",
  "gcp_error_estimation_command_error",
  "gcp_visibility_filter_command_error",
  "gcp_georegistration_command_error",
  "add_gcp_command_error",
  "remove_gcp_command_error",
  "set_gcp_kind_command_error",
  "add_gcp_observation_command_error",
  "update_gcp_observation_command_error",
  "remove_gcp_observation_command_error",
];

// Waits for the first of `events`; resolves with its name and payload.
function nextEvent(events: string[]): Promise<{ event: string; payload: unknown }> {
  return new Promise((resolve, reject) => {
    const offs: Unlisten[] = [];
    let done = false;
    Promise.all(
      events.map((event) =>
        listen(event, (payload) => {
          if (done) return;
          done = true;
          offs.forEach((off) => void off());
          resolve({ event, payload });
        }),
      ),
    ).then((registered) => {
      offs.push(...registered);
      if (done) registered.forEach((off) => void off());
    }, reject);
  });
}

const colourOf = (gcp: Gcp) => gcp.colorHex || ACCENT;
const errorColour = (value: number) => (value < 0.1 ? "#059669" : value < 0.3 ? "#D97706" : "#DC2626");
const reprojColour = (value: number) => (value < 1 ? "#059669" : value < 2 ? "#D97706" : "#DC2626");

export function GcpEditor({ visible, segment: given, feedback, onClose }: GcpEditorProps) {
  const { t, i18n } = useTranslation();
  const stored = useAppStore((s) => s.loadedProject.chunkList.find((chunk) => chunk.chunkId === given.chunkId));
  const projectBusy = useAppStore((s) => s.projectWideBusyLock);
  const updateProjectChunk = useAppStore((s) => s.updateProjectChunk);
  const segment = stored ?? given;
  const ground = segment.georeferenceInfo.groundControlInfo;
  const gcps = ground.gcpList;
  const images = segment.imageExtractedInformationList;

  const [mode, setMode] = useState<Mode>("pan");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [imageName, setImageName] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [checking, setChecking] = useState(false);
  const [pendingId, setPendingId] = useState<string | null>(null);
  const [importOpen, setImportOpen] = useState(false);
  const [addOpen, setAddOpen] = useState(false);
  const [clearOpen, setClearOpen] = useState(false);
  const [banner, setBanner] = useState<{ message: string; code: string } | null>(null);
  const [filter, setFilter] = useState<"all" | "orientation" | "control">("all");
  const [pickerOpen, setPickerOpen] = useState(false);

  // Selection follows the list.
  useEffect(() => {
    if (!visible) return;
    if (gcps.length === 0) {
      setSelectedId(null);
      return;
    }
    if (pendingId && gcps.some((gcp) => gcp.id === pendingId)) {
      setSelectedId(pendingId);
      setImageName(gcps.find((gcp) => gcp.id === pendingId)!.observationList[0]?.imageName ?? null);
      setPendingId(null);
      setMode("place");
      return;
    }
    if (selectedId && gcps.some((gcp) => gcp.id === selectedId)) {
      if (imageName === null) setImageName(gcps.find((gcp) => gcp.id === selectedId)!.observationList[0]?.imageName ?? null);
      return;
    }
    setSelectedId(gcps[0].id);
    setImageName(gcps[0].observationList[0]?.imageName ?? null);
  }, [visible, gcps, selectedId, pendingId, imageName]);

  // Error events set the banner while the editor is shown.
  useEffect(() => {
    if (!visible) return;
    let active = true;
    const offs: Unlisten[] = [];
    for (const event of ERROR_EVENTS) {
      listen<FrontendErrorMessage>(event, (payload) => {
        const message = payload && typeof payload === "object" && "errorCode" in payload ? errorText(i18n, payload).message : rejectionText(payload);
        setBanner({ message, code: payload?.errorCode ?? "" });
        setRunning(false);
        setChecking(false);
      }).then((off) => (active ? offs.push(off) : void off()), () => undefined);
    }
    return () => {
      active = false;
      offs.forEach((off) => void off());
    };
  }, [visible, i18n]);

  const send = useCallback(
    async (command: string, args: Record<string, unknown>, failureKey: string) => {
      try {
        return await invoke(command, { projectChunk: segment, ...args });
      } catch (error) {
        feedback.error(t(failureKey, { error: rejectionText(error) }), "");
        throw error;
      }
    },
    [segment, feedback, t],
  );
  const quiet = (promise: Promise<unknown>) => promise.catch(() => undefined);

  const runCheck = async (command: string, failureKey: string) => {
    setBanner(null);
    setRunning(true);
    try {
      await send(command, {}, failureKey);
    } catch {
      // reported
    } finally {
      setRunning(false);
    }
  };

  // After an import: wait for its result to replace the record, then run
  // each check in order, each awaiting its own result or error event.
  const importFile = async (config: ColumnImportConfig, path: string) => {
    setImportOpen(false);
    setBanner(null);
    setRunning(true);
    const imported = nextEvent(["load_gcp_file_command_result", "load_gcp_file_command_error"]);
    try {
      await send("load_gcp_file_command", { gcpFilePath: path, importConfig: config }, "gcp:failure.import");
    } catch {
      setRunning(false);
      return;
    }
    setRunning(false);
    const outcome = await imported;
    if (outcome.event.endsWith("_error")) return;
    let record = outcome.payload as ProjectChunk;
    const checks = autoChecks(record);
    if (checks.length === 0) return;
    setChecking(true);
    try {
      for (const check of checks) {
        const answer = nextEvent([`${check}_result`, `${check}_error`]);
        await invoke(check, { projectChunk: record });
        const result = await answer;
        if (result.event.endsWith("_error")) break;
        record = result.payload as ProjectChunk;
      }
    } catch (error) {
      feedback.error(t("gcp:autoChecks.failed", { error: rejectionText(error) }), "");
    } finally {
      setChecking(false);
    }
  };

  const e = eligibility(segment);
  const busy = running || checking || projectBusy;
  const selected = gcps.find((gcp) => gcp.id === selectedId) ?? null;
  const triangulation = new Map(ground.lastTriangulationReportList.filter((row) => row.status === "OK").map((row) => [row.gcpId, row]));
  const errors = new Map(ground.lastErrorReportList.filter((row) => row.status === "OK").map((row) => [row.gcpId, row]));
  const local = ground.originalCrs?.mode === "LOCAL";
  const counts = { all: gcps.length, orientation: gcps.filter((g) => g.kind === "orientation").length, control: gcps.filter((g) => g.kind === "control").length };
  const listed = gcps.filter((gcp) => filter === "all" || gcp.kind === filter);

  const shownImage = images.find((image) => image.imageName === imageName) ?? null;
  const position = shownImage ? images.indexOf(shownImage) : -1;
  const go = (index: number) => images.length > 0 && setImageName(images[(index + images.length) % images.length].imageName);

  const clearAll = () => {
    setClearOpen(false);
    setBanner(null);
    setPendingId(null);
    setMode("pan");
    updateProjectChunk(clearedSegment(segment));
  };

  const inSample = ground.lastErrorReportList.filter((row) => row.status === "OK" && row.inSample);
  const inSampleRms = inSample.length === 0 ? 0 : Math.sqrt(inSample.reduce((sum, row) => sum + row.totalErrorMeters ** 2, 0) / inSample.length);

  const stale = (flag: boolean, eligible: boolean) => eligible && flag && <Tag color="gold">{t("gcp:stale")}</Tag>;

  return (
    <Modal open={visible} title={t("gcp:title")} width="96vw" style={{ top: 12 }} closable={!running} onCancel={() => !running && onClose()} footer={null} destroyOnHidden>
      <Space wrap data-testid="gcp-header">
        <Tooltip title={t("gcp:import.tip")}>
          <Button disabled={running} onClick={() => setImportOpen(true)} data-testid="gcp-import">
            {t("gcp:import.button")}
          </Button>
        </Tooltip>
        <Tooltip title={e.visibility ? (e.gpsImages >= 3 ? t("gcp:visibility.tipImages", { gcps: e.withCoordinates, images: e.gpsImages }) : t("gcp:visibility.tipGcps", { gcps: e.withCoordinates, assigned: e.anchoredGcps })) : t("gcp:visibility.tipNo")}>
          <Button disabled={running || !e.visibility} onClick={() => void runCheck("gcp_visibility_filter_command", "gcp:failure.visibility")} data-testid="gcp-visibility">
            {t("gcp:visibility.button")} {stale(ground.visibilityStale, e.visibility)}
          </Button>
        </Tooltip>
        <Tooltip title={e.geometric ? t("gcp:geometric.tip") : t("gcp:geometric.tipNo")}>
          <Button disabled={running || !e.geometric} onClick={() => void runCheck("gcp_triangulation_report_command", "gcp:failure.geometric")} data-testid="gcp-geometric">
            {t("gcp:geometric.button")} {stale(ground.triangulationStale, e.geometric)}
          </Button>
        </Tooltip>
        <Tooltip title={e.geographic ? t("gcp:geographic.tip") : t("gcp:geographic.tipNo")}>
          <Button disabled={running || !e.geographic} onClick={() => void runCheck("gcp_error_estimation_command", "gcp:failure.geographic")} data-testid="gcp-geographic">
            {t("gcp:geographic.button")} {stale(ground.errorEstimationStale, e.geographic)}
          </Button>
        </Tooltip>
        <Tooltip title={t("gcp:clear.tip")}>
          <Button danger disabled={busy || gcps.length === 0} onClick={() => setClearOpen(true)} data-testid="gcp-clear">
            {t("gcp:clear.button")}
          </Button>
        </Tooltip>
        {checking && <Typography.Text type="secondary">{t("gcp:autoChecks.running")}</Typography.Text>}
      </Space>
      <div data-testid="gcp-unavailable">
        {unavailableLines(segment).map((line) => (
          <div key={line.action} data-testid="unavailable-line">
            <Typography.Text type="warning">{t("gcp:unavailable.label")}</Typography.Text> <b>{t(`gcp:unavailable.action.${line.action}`)}</b> —{" "}
            {t(`gcp:unavailable.reason.${line.reason}`, { newGcp: t("gcp:list.newGcp"), ...line.values })}
          </div>
        ))}
      </div>
      {banner && (
        <Alert
          type="error"
          data-testid="gcp-banner"
          message={t("gcp:banner.failed")}
          description={banner.code ? `${banner.message} (${banner.code})` : banner.message}
          action={<Button size="small" onClick={() => setBanner(null)}>{t("gcp:banner.dismiss")}</Button>}
        />
      )}
      <div style={{ display: "flex", gap: 12, height: "70vh", marginTop: 8 }}>
        <div style={{ flex: 1, minWidth: 0, display: "flex", flexDirection: "column" }}>
          <ImagePane
            segment={segment}
            image={shownImage}
            gcps={gcps}
            selected={selected}
            mode={mode}
            onPlace={(x, y) => selected && shownImage && void quiet(send("add_gcp_observation_command", { gcpId: selected.id, imageName: shownImage.imageName, pixelX: x, pixelY: y }, "gcp:failure.addObservation"))}
            onRemove={(gcpId) => shownImage && void quiet(send("remove_gcp_observation_command", { gcpId, imageName: shownImage.imageName }, "gcp:failure.removeObservation"))}
          />
          <Space style={{ marginTop: 6 }} wrap>
            <Button size="small" onClick={() => go(0)} disabled={images.length === 0}>|‹</Button>
            <Button size="small" onClick={() => go(position - 1)} disabled={images.length === 0}>‹</Button>
            <Button size="small" onClick={() => go(position + 1)} disabled={images.length === 0}>›</Button>
            <Button size="small" onClick={() => go(images.length - 1)} disabled={images.length === 0}>›|</Button>
            <span data-testid="gcp-image-position">{shownImage ? `${shownImage.imageName} ${position + 1} / ${images.length}` : ""}</span>
            <Segmented
              value={mode}
              onChange={(value) => setMode(value as Mode)}
              options={(["pan", "place", "remove"] as const).map((value) => ({
                value,
                label: <Tooltip title={t(`gcp:mode.${value}Tip`)}><span data-testid={`mode-${value}`}>{t(`gcp:mode.${value}`)}</span></Tooltip>,
              }))}
            />
          </Space>
        </div>
        <div style={{ width: 380, overflowY: "auto" }}>
          <Radio.Group value={filter} onChange={(event) => setFilter(event.target.value)} size="small">
            <Radio.Button value="all">{t("gcp:list.all", { total: counts.all })}</Radio.Button>
            <Radio.Button value="orientation">{t("gcp:list.orient", { total: counts.orientation })}</Radio.Button>
            <Radio.Button value="control">{t("gcp:list.control", { total: counts.control })}</Radio.Button>
          </Radio.Group>
          <div data-testid="gcp-list">
            {gcps.length > 0 && listed.length === 0 && <Typography.Text type="secondary">{t("gcp:list.noMatch")}</Typography.Text>}
            {listed.map((gcp) => {
              const error = errors.get(gcp.id);
              const report = triangulation.get(gcp.id);
              return (
                <div
                  key={gcp.id}
                  data-testid={`gcp-row-${gcp.id}`}
                  onClick={() => {
                    setSelectedId(gcp.id);
                    setImageName(gcp.observationList[0]?.imageName ?? null);
                  }}
                  style={{ display: "flex", gap: 6, alignItems: "center", padding: 4, cursor: "pointer", background: gcp.id === selectedId ? "rgba(14,165,233,0.12)" : undefined }}
                >
                  <span style={{ width: 8, height: 8, borderRadius: 4, background: colourOf(gcp) }} />
                  <b>{gcp.id}</b>
                  <span>{gcp.name}</span>
                  <KindTag kind={gcp.kind} />
                  {error && <span style={{ color: errorColour(error.totalErrorMeters) }}>ENU {formats.fixed(error.totalErrorMeters, 3)} m</span>}
                  {report && <span style={{ color: reprojColour(report.reprojRmsePx) }}>Reproj {formats.fixed(report.reprojRmsePx, 2)} px</span>}
                  <span>{gcp.observationList.length} obs</span>
                  <Button
                    size="small"
                    type="text"
                    danger
                    aria-label={t("gcp:list.remove")}
                    onClick={(event) => {
                      event.stopPropagation();
                      void quiet(send("remove_gcp_command", { gcpId: gcp.id }, "gcp:failure.remove"));
                    }}
                  >
                    ×
                  </Button>
                </div>
              );
            })}
            <Button size="small" onClick={() => setAddOpen(true)} data-testid="gcp-new">
              {t("gcp:list.newGcp")}
            </Button>
          </div>
          {selected && (
            <div data-testid="gcp-inspector" style={{ marginTop: 12 }}>
              <Typography.Title level={5}>
                {selected.id} {selected.name !== selected.id ? `· ${selected.name}` : ""}
              </Typography.Title>
              <Segmented
                data-testid="gcp-kind"
                value={selected.kind}
                onChange={(kind) => kind !== selected.kind && void quiet(send("set_gcp_kind_command", { gcpId: selected.id }, "gcp:failure.kind"))}
                options={[
                  { value: "orientation", label: t("gcp:kind.orientation") },
                  { value: "control", label: t("gcp:kind.control") },
                ]}
              />
              <Coordinates gcp={selected} local={local} />
              {local && <Tooltip title={t("gcp:inspector.localTip")}><Tag>{t("gcp:inspector.local")}</Tag></Tooltip>}
              {ground.originalCrs && (
                <Tooltip title={t("gcp:inspector.originTip")}>
                  <div>
                    {t("gcp:inspector.origin")}: {ground.originalCrs.label || ground.originalCrs.mode}
                  </div>
                </Tooltip>
              )}
              <Typography.Text strong>{t("gcp:observations.title", { id: selected.id })}</Typography.Text>{" "}
              <Typography.Text type="secondary">{t("gcp:observations.marked", { count: selected.observationList.length })}</Typography.Text>{" "}
              <Button size="small" onClick={() => setPickerOpen(true)} data-testid="gcp-add-image">
                {t("gcp:observations.addImage")}
              </Button>
              {selected.observationList.length === 0 && <div>{t("gcp:observations.none")}</div>}
              {selected.observationList.map((observation) => (
                <div key={observation.imageName} data-testid="observation" onClick={() => setImageName(observation.imageName)} style={{ display: "flex", gap: 6, cursor: "pointer" }}>
                  <img src={fileUrl(imagePath(segment, observation.imageName))} alt="" width={40} height={30} style={{ objectFit: "cover" }} />
                  <span>{observation.imageName}</span>
                  <span>u {formats.fixedUngrouped(observation.pixelX, 1)}</span>
                  <span>v {formats.fixedUngrouped(observation.pixelY, 1)}</span>
                  <Button
                    size="small"
                    type="text"
                    aria-label={t("gcp:observations.remove")}
                    onClick={(event) => {
                      event.stopPropagation();
                      void quiet(send("remove_gcp_observation_command", { gcpId: selected.id, imageName: observation.imageName }, "gcp:failure.removeObservation"));
                    }}
                  >
                    ×
                  </Button>
                </div>
              ))}
            </div>
          )}
        </div>
      </div>
      <Space style={{ marginTop: 8, justifyContent: "space-between", width: "100%" }} data-testid="gcp-footer">
        <span>
          {t("gcp:footer.reprojection")}: {ground.lastSolveRmsePixels === 0 ? "—" : `${formats.fixed(ground.lastSolveRmsePixels, 2)} PX`}
        </span>
        {ground.lastSolveRmseMeters > 0 ? (
          <Tooltip title={t("gcp:footer.indepTip")}>
            <span style={{ color: "#059669" }}>{t("gcp:footer.indep")}: {formats.fixed(ground.lastSolveRmseMeters, 3)} M</span>
          </Tooltip>
        ) : inSampleRms > 0 ? (
          <Tooltip title={t("gcp:footer.inSampleTip")}>
            <span style={{ color: "#D97706" }}>{t("gcp:footer.inSample")}: {formats.fixed(inSampleRms, 3)} M</span>
          </Tooltip>
        ) : (
          <span>{t("gcp:footer.enu")}: —</span>
        )}
        <Button disabled={running} onClick={onClose}>
          {t("gcp:footer.close")}
        </Button>
      </Space>
      <ColumnImportDialog visible={importOpen} variant={GCP_VARIANT} onCancel={() => setImportOpen(false)} onImport={(config, path) => void importFile(config, path)} />
      <AddGcpDialog
        visible={addOpen}
        segment={segment}
        onCancel={() => setAddOpen(false)}
        onAdd={(args) => {
          setAddOpen(false);
          setBanner(null);
          invoke("add_gcp_command", { projectChunk: segment, ...args }).then(
            () => setPendingId(args.gcpId),
            (error: unknown) => feedback.error(t("gcp:failure.add", { error: rejectionText(error) }), ""),
          );
        }}
      />
      {selected && (
        <ImagePicker
          visible={pickerOpen}
          segment={segment}
          gcp={selected}
          onCancel={() => setPickerOpen(false)}
          onPick={(name, predicted) => {
            setPickerOpen(false);
            setImageName(name);
            setMode("place");
            if (predicted) {
              void quiet(send("add_gcp_observation_command", { gcpId: selected.id, imageName: name, pixelX: predicted.x, pixelY: predicted.y }, "gcp:failure.addObservation"));
            }
          }}
        />
      )}
      <Modal open={clearOpen} title={t("gcp:clear.confirmTitle")} okText={t("gcp:clear.button")} okButtonProps={{ danger: true }} onOk={clearAll} onCancel={() => setClearOpen(false)}>
        {t("gcp:clear.confirmText")}
      </Modal>
    </Modal>
  );
}

function KindTag({ kind }: { kind: Gcp["kind"] }) {
  const { t } = useTranslation();
  const label = kind === "orientation" ? t("gcp:kind.orient") : t("gcp:kind.control");
  return (
    <Tooltip title={t(kind === "orientation" ? "gcp:kind.orientationTip" : "gcp:kind.controlTip", { kind: label })}>
      <Tag color={kind === "orientation" ? "#0D9488" : "#DB2777"}>{label}</Tag>
    </Tooltip>
  );
}

function Coordinates({ gcp, local }: { gcp: Gcp; local: boolean }) {
  const value = (v: number | null | undefined, digits: number) => (v == null ? "—" : formats.fixedUngrouped(v, digits));
  const rows = local
    ? [["E", value(gcp.sourceX, 3)], ["N", value(gcp.sourceY, 3)], ["U", value(gcp.sourceZ, 3)]]
    : [["Lat", value(gcp.lat, 7)], ["Lon", value(gcp.lon, 7)], ["Alt", value(gcp.alt, 2)]];
  return (
    <div data-testid="gcp-coordinates">
      {rows.map(([label, text]) => (
        <span key={label} style={{ marginRight: 12 }}>
          {label} {text}
        </span>
      ))}
    </div>
  );
}

// The selected image fitted into the pane, with the GCP marks over it.
function ImagePane(props: {
  segment: ProjectChunk;
  image: ProjectChunk["imageExtractedInformationList"][number] | null;
  gcps: readonly Gcp[];
  selected: Gcp | null;
  mode: Mode;
  onPlace(x: number, y: number): void;
  onRemove(gcpId: string): void;
}) {
  const { t } = useTranslation();
  const { image, gcps, selected, mode } = props;
  const pane = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 800, height: 600 });
  const fit = useMemo(() => (image ? fitView(size.width, size.height, image.imageWidth, image.imageHeight) : null), [image, size]);
  const [view, setView] = useState<View | null>(null);
  const press = useRef<{ x: number; y: number; view: View; moved: boolean } | null>(null);

  useEffect(() => {
    const element = pane.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (element.clientWidth > 0 && element.clientHeight > 0) setSize({ width: element.clientWidth, height: element.clientHeight });
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  useEffect(() => setView(fit), [fit, image?.imageName]);

  if (!image || !view || !fit) {
    return (
      <div ref={pane} data-testid="gcp-pane" style={{ flex: 1, display: "grid", placeItems: "center", background: "#111", color: DIM }}>
        {t("gcp:pane.empty")}
      </div>
    );
  }
  const local = (event: { clientX: number; clientY: number }) => {
    const box = pane.current!.getBoundingClientRect();
    return { x: event.clientX - box.left, y: event.clientY - box.top };
  };
  const onDown = (event: ReactPointerEvent) => {
    if (event.button !== 0) return;
    press.current = { x: event.clientX, y: event.clientY, view, moved: false };
  };
  const onMove = (event: ReactPointerEvent) => {
    const start = press.current;
    if (!start || mode !== "pan") return;
    setView({ ...start.view, x: start.view.x + event.clientX - start.x, y: start.view.y + event.clientY - start.y });
  };
  const onUp = (event: ReactPointerEvent) => {
    const start = press.current;
    press.current = null;
    if (!start || mode === "pan" || !isClick(event.clientX - start.x, event.clientY - start.y)) return;
    const point = local(event);
    const pixel = toImagePixel(view, point.x, point.y, image.imageWidth, image.imageHeight);
    if (!pixel) return;
    if (mode === "place" && selected) props.onPlace(pixel.x, pixel.y);
    if (mode === "remove") {
      const id = nearestMark(gcps, image.imageName, pixel, view.scale);
      if (id) props.onRemove(id);
    }
  };
  const marks = gcps.flatMap((gcp) => gcp.observationList.filter((o) => o.imageName === image.imageName).map((o) => ({ gcp, o })));
  const ordered = [...marks.filter((m) => m.gcp.id !== selected?.id), ...marks.filter((m) => m.gcp.id === selected?.id)];
  const cursor = mode === "pan" ? (press.current ? "grabbing" : "grab") : mode === "remove" ? "not-allowed" : "crosshair";
  return (
    <div
      ref={pane}
      data-testid="gcp-pane"
      style={{ flex: 1, position: "relative", overflow: "hidden", background: "#111", cursor, touchAction: "none" }}
      onPointerDown={onDown}
      onPointerMove={onMove}
      onPointerUp={onUp}
      onWheel={(event) => {
        const point = local(event);
        setView(zoomAt(view, point.x, point.y, event.deltaY < 0));
      }}
    >
      <img
        src={fileUrl(image.path)}
        alt={image.imageName}
        draggable={false}
        style={{ position: "absolute", left: view.x, top: view.y, width: image.imageWidth * view.scale, height: image.imageHeight * view.scale, pointerEvents: "none" }}
      />
      <svg data-testid="gcp-marks" width="100%" height="100%" style={{ position: "absolute", inset: 0, pointerEvents: "none" }}>
        {ordered.map(({ gcp, o }) => {
          const on = gcp.id === selected?.id;
          const cx = view.x + o.pixelX * view.scale;
          const cy = view.y + o.pixelY * view.scale;
          const colour = on ? colourOf(gcp) : DIM;
          const width = on ? 1.8 : 1.2;
          return (
            <g key={gcp.id} data-mark={gcp.id} opacity={on ? 1 : 0.35} style={on ? { filter: `drop-shadow(0 0 1px ${colour})` } : undefined}>
              <line x1={cx - 16} y1={cy} x2={cx + 16} y2={cy} stroke={colour} strokeWidth={width} />
              <line x1={cx} y1={cy - 16} x2={cx} y2={cy + 16} stroke={colour} strokeWidth={width} />
              <circle cx={cx} cy={cy} r={7} fill="none" stroke={colour} strokeWidth={width} />
              <circle cx={cx} cy={cy} r={1.1} fill={colour} />
            </g>
          );
        })}
      </svg>
      <div style={{ position: "absolute", right: 8, bottom: 8, color: "#eee", fontSize: 12 }}>
        {t("gcp:pane.zoom")} {Math.round(view.scale * 100)}% · {image.imageWidth} × {image.imageHeight}
        {differsFromFit(view, fit) && (
          <Button size="small" style={{ marginLeft: 8 }} onClick={() => setView(fit)}>
            {t("gcp:pane.fit")}
          </Button>
        )}
      </div>
    </div>
  );
}

// The add-GCP dialog: id, name, kind and coordinates in a chosen CRS.
function AddGcpDialog(props: {
  visible: boolean;
  segment: ProjectChunk;
  onCancel(): void;
  onAdd(args: { gcpId: string; name: string; kind: Gcp["kind"]; coordinate: { sourceCrs: ReturnType<typeof buildSourceCrs>; x: number; y: number; z: number } }): void;
}) {
  const { t } = useTranslation();
  const { visible, segment } = props;
  const ground = segment.georeferenceInfo.groundControlInfo;
  const imported = useAppStore((s) => s.settings.geoidModels);
  const models = useMemo(() => geoidChoices(imported), [imported]);
  const [id, setId] = useState("");
  const [name, setName] = useState("");
  const [kind, setKind] = useState<Gcp["kind"]>("orientation");
  const [crs, setCrs] = useState("WGS84");
  const [customText, setCustomText] = useState("");
  const [height, setHeight] = useState<string | null>(null);
  const [values, setValues] = useState<(number | null)[]>([null, null, null]);

  useEffect(() => {
    if (!visible) return;
    const start = addGcpCrs(ground.originalCrs);
    setId(nextGcpId(ground.gcpList));
    setName("");
    setKind("orientation");
    setCrs(start.selectedCrs);
    setCustomText(start.customEpsg !== null ? String(start.customEpsg) : "");
    setHeight(start.heightChoice);
    setValues([null, null, null]);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible]);

  const customEpsg = parseCustomEpsg(customText);
  const { check, checkNow, resolved, projected } = useEpsgCheck(visible, crs, customEpsg);
  const localCrs = crs === "LOCAL";
  const geographic = !localCrs && !projected;
  const trimmed = id.trim();
  const taken = ground.gcpList.some((gcp) => gcp.id === trimmed);
  const swapped = geographic && ((values[0] !== null && Math.abs(values[0]) > 90) || (values[1] !== null && Math.abs(values[1]) > 180));
  const ready = trimmed !== "" && !taken && resolved && values.every((value) => value !== null && Number.isFinite(value)) && !swapped;
  const labels = localCrs ? ["east", "north", "up"] : projected ? ["easting", "northing", "altitude"] : ["latitude", "longitude", "altitude"];

  return (
    <Modal
      open={visible}
      title={t("gcp:add.title")}
      okText={t("gcp:add.confirm")}
      okButtonProps={{ disabled: !ready, id: "add-gcp-confirm" }}
      onCancel={props.onCancel}
      onOk={() =>
        ready &&
        props.onAdd({
          gcpId: trimmed,
          name: name.trim() || trimmed,
          kind,
          coordinate: { sourceCrs: buildSourceCrs(crs, customEpsg, height, models, t), x: values[0]!, y: values[1]!, z: values[2]! },
        })
      }
    >
      <Space direction="vertical" style={{ width: "100%" }}>
        <label>
          {t("gcp:add.id")}
          <Input data-testid="add-gcp-id" value={id} onChange={(event) => setId(event.target.value)} />
        </label>
        {taken && <Alert type="error" message={t("gcp:add.taken", { id: trimmed })} />}
        <label>
          {t("gcp:add.name")}
          <Input value={name} placeholder={trimmed || t("gcp:add.sameAsId")} onChange={(event) => setName(event.target.value)} />
        </label>
        <span>{t("gcp:add.kind")}</span>
        <Radio.Group value={kind} onChange={(event) => setKind(event.target.value)}>
          <Radio value="orientation">{t("gcp:kind.orientation")}</Radio>
          <Radio value="control">{t("gcp:kind.control")}</Radio>
        </Radio.Group>
        <CrsFields selectedCrs={crs} customText={customText} check={check} onSelect={setCrs} onCustomText={setCustomText} onCheckNow={checkNow} />
        {!localCrs && <HeightFields choice={height} models={models} required={false} onChange={setHeight} />}
        <Space>
          {labels.map((label, index) => (
            <label key={label}>
              {t(`gcp:add.axis.${label}`)}
              <InputNumber
                data-testid={`add-gcp-value-${index}`}
                value={values[index]}
                onChange={(value) => setValues((current) => current.map((v, at) => (at === index ? (typeof value === "number" ? value : null) : v)))}
              />
            </label>
          ))}
        </Space>
        <Typography.Text type="secondary">{t(localCrs ? "gcp:add.explainLocal" : projected ? "gcp:add.explainProjected" : "gcp:add.explainGeographic")}</Typography.Text>
        {swapped && <Alert type="error" message={t("gcp:add.swapped")} />}
      </Space>
    </Modal>
  );
}

// The image picker of the selected GCP: the images predicted to show it,
// best first, then the others, filtered by name.
function ImagePicker(props: {
  visible: boolean;
  segment: ProjectChunk;
  gcp: Gcp;
  onCancel(): void;
  onPick(imageName: string, predicted: { x: number; y: number } | null): void;
}) {
  const { t } = useTranslation();
  const { visible, segment, gcp } = props;
  const [query, setQuery] = useState("");
  useEffect(() => {
    if (visible) setQuery("");
  }, [visible]);
  const matches = (name: string) => name.toLowerCase().includes(query.trim().toLowerCase());
  const entry = segment.georeferenceInfo.groundControlInfo.visibilityList.find((candidate) => candidate.gcpId === gcp.id);
  const predicted = (entry?.rankedImages ?? []).filter((ranked) => matches(ranked.imageName));
  const predictedNames = new Set(entry?.rankedImages.map((ranked) => ranked.imageName) ?? []);
  const others = segment.imageExtractedInformationList.filter((image) => !predictedNames.has(image.imageName) && matches(image.imageName));
  const marked = new Set(gcp.observationList.map((observation) => observation.imageName));
  return (
    <Modal open={visible} title={t("gcp:picker.title", { id: gcp.id })} footer={null} onCancel={props.onCancel}>
      <Input data-testid="picker-filter" placeholder={t("gcp:picker.filter")} value={query} onChange={(event) => setQuery(event.target.value)} />
      {entry && <Typography.Text type="secondary">{t("gcp:picker.hint", { count: entry.rankedImages.length })}</Typography.Text>}
      <div style={{ maxHeight: 400, overflowY: "auto" }} data-testid="picker-list">
        {predicted.length === 0 && others.length === 0 && <div>{t("gcp:picker.none")}</div>}
        {predicted.length > 0 && <Typography.Text strong>{t("gcp:picker.predicted", { total: predicted.length })}</Typography.Text>}
        {predicted.map((ranked, index) => (
          <div key={ranked.imageName} data-testid="picker-predicted" style={{ display: "flex", gap: 8, cursor: "pointer" }} onClick={() => props.onPick(ranked.imageName, { x: ranked.predictedPixelX, y: ranked.predictedPixelY })}>
            <span>#{index + 1}</span>
            <span>{ranked.imageName}</span>
            <span>u {formats.fixedUngrouped(ranked.predictedPixelX, 0)}</span>
            <span>v {formats.fixedUngrouped(ranked.predictedPixelY, 0)}</span>
            {marked.has(ranked.imageName) && <Tag>{t("gcp:picker.marked")}</Tag>}
          </div>
        ))}
        {others.length > 0 && <Typography.Text strong>{entry ? t("gcp:picker.other", { total: others.length }) : t("gcp:picker.all", { total: others.length })}</Typography.Text>}
        {others.map((image) => (
          <div key={image.imageName} data-testid="picker-other" style={{ cursor: "pointer" }} onClick={() => props.onPick(image.imageName, null)}>
            {image.imageName}
          </div>
        ))}
      </div>
      <Typography.Text type="secondary">{entry ? t("gcp:picker.predictedNote") : t("gcp:picker.otherNote")}</Typography.Text>
    </Modal>
  );
}
