// The georeference card: the result of a segment's georeference — position
// errors, ground sample distance per camera, the per-image residual table,
// the error-over-time graph and the GCP residuals, each residual coloured
// by its rating.
import { ResponsiveLine } from "@nivo/line";
import { Button, Empty, Modal, Space, Table, Tabs, Tag, Tooltip, Typography } from "antd";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { formats } from "../i18n";
import type { ProjectChunk } from "../state/schemas/chunk";
import {
  RATING_COLOURS,
  buildRows,
  compareRows,
  errorSummary,
  graphData,
  isGcpDriven,
  isLocalFrame,
  priorAccuracy,
  rateAgainstPrior,
  rateGcpResidual,
  referenceGsd,
  type GraphData,
  type PoseRow,
  type Rating,
} from "./model";

export type CardTab = "overview" | "table" | "graph" | "gcps";

export interface GeoreferenceCardProps {
  visible: boolean;
  segment: ProjectChunk;
  cameraLabels: ReadonlyMap<number, string>;
  onClose(): void;
  onImageClick(filename: string): void;
  focus?: { tab: CardTab; gcpId?: string } | null;
}

const SERIES_COLOURS = ["#0369A1", "#059669", "#D97706"];
const POINTS_BELOW = 200;

function Rated({ value, rating, digits = 3 }: { value: number; rating: Rating; digits?: number }) {
  return <span style={{ color: RATING_COLOURS[rating] }} data-rating={rating}>{formats.fixed(value, digits)}</span>;
}

export function GeoreferenceCard({ visible, segment, cameraLabels, onClose, onImageClick, focus }: GeoreferenceCardProps) {
  const { t } = useTranslation();
  const info = segment.georeferenceInfo;
  const poses = info.georeferencedImagePoseList;
  const gcpDriven = isGcpDriven(info.geoInformationOrigin);
  const perImage = poses.length > 0 && !gcpDriven;
  const [tab, setTab] = useState<CardTab>("overview");
  const [built, setBuilt] = useState<{ poses: typeof poses; rows: PoseRow[]; graph: GraphData } | null>(null);
  const shownTab: CardTab = !perImage && (tab === "table" || tab === "graph") ? "overview" : tab;

  useEffect(() => {
    if (visible && focus) setTab(focus.tab);
  }, [visible, focus]);

  // Table and graph rows: built once per pose list, while one of their tabs
  // is shown, in chunks after one animation frame.
  const wanted = visible && perImage && (shownTab === "table" || shownTab === "graph") && built?.poses !== poses;
  useEffect(() => {
    if (!wanted) return;
    let cancelled = false;
    const frame = requestAnimationFrame(() => {
      buildRows(poses, () => cancelled).then(
        (rows) => {
          if (rows && !cancelled) setBuilt({ poses, rows, graph: graphData(rows) });
        },
        (error: unknown) => console.error("Building the georeference table failed:", error),
      );
    });
    return () => {
      cancelled = true;
      cancelAnimationFrame(frame);
    };
  }, [wanted, poses]);

  const summary = useMemo(
    () =>
      errorSummary(
        poses.map((pose) => {
          const [e, n, u] = pose.finalGeoPositionEnuError;
          return { total: Math.sqrt(e * e + n * n + u * u) };
        }),
      ),
    [poses],
  );
  const rows = built?.poses === poses ? built.rows : null;
  const preparing = <Typography.Text data-testid="preparing">{t("georeference:card.preparing", { count: poses.length })}</Typography.Text>;

  const items = [
    { key: "overview", label: t("georeference:card.overview"), children: <Overview segment={segment} cameraLabels={cameraLabels} summary={summary} /> },
    ...(perImage
      ? [
          { key: "table", label: t("georeference:card.table"), children: rows ? <PoseTable rows={rows} onImageClick={onImageClick} /> : preparing },
          { key: "graph", label: t("georeference:card.graph"), children: rows ? <ErrorGraph graph={built!.graph} /> : preparing },
        ]
      : []),
    { key: "gcps", label: t("georeference:card.gcps"), children: <GcpTable segment={segment} focusId={focus?.tab === "gcps" ? focus.gcpId : undefined} /> },
  ];

  return (
    <Modal open={visible} width={1000} title={t("georeference:card.title")} onCancel={onClose} footer={<Button onClick={onClose}>{t("georeference:card.close")}</Button>}>
      <Tabs activeKey={shownTab} onChange={(key) => setTab(key as CardTab)} items={items} />
    </Modal>
  );
}

function Overview({ segment, cameraLabels, summary }: { segment: ProjectChunk; cameraLabels: ReadonlyMap<number, string>; summary: ReturnType<typeof errorSummary> }) {
  const { t } = useTranslation();
  const info = segment.georeferenceInfo;
  const m = (value: number) => `${formats.fixed(value, 3)} m`;
  const estimates = info.estimatedGsdList.filter((estimate) => Number.isFinite(estimate.metersPerPixel) && estimate.metersPerPixel > 0 && estimate.observationCount > 0);
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-testid="overview">
      {isGcpDriven(info.geoInformationOrigin) ? (
        <Space direction="vertical">
          <Tag color="cyan">{info.geoInformationOrigin === "gcpAndExif" ? t("georeference:card.solvedGcpExif") : t("georeference:card.solvedGcp")}</Tag>
          <Typography.Text type="secondary">{t("georeference:card.gcpNote")}</Typography.Text>
        </Space>
      ) : summary ? (
        <Space direction="vertical">
          <b>{t("georeference:card.positionError", { count: info.georeferencedImagePoseList.length })}</b>
          <Space size="large" data-testid="error-summary">
            <span>RMS {m(summary.rms)}</span>
            <span>{t("georeference:card.mean")} {m(summary.mean)}</span>
            <span>{t("georeference:card.min")} {m(summary.min)}</span>
            <span>{t("georeference:card.max")} {m(summary.max)}</span>
          </Space>
        </Space>
      ) : (
        <Typography.Text>{t("georeference:card.noImages")}</Typography.Text>
      )}
      <b>{t("georeference:card.gsd")}</b>
      {estimates.length === 0 ? (
        <Space direction="vertical">
          <Tag>{t("georeference:card.gsdNa")}</Tag>
          <Typography.Text type="secondary">{t("georeference:card.gsdNaText")}</Typography.Text>
        </Space>
      ) : (
        estimates.map((estimate) => {
          const camera = cameraLabels.get(estimate.cameraId) ?? t("georeference:card.camera", { id: estimate.cameraId });
          return (
            <Space key={estimate.cameraId} data-testid="gsd-line">
              <span>{camera}</span>
              <Tooltip title={t("georeference:card.gsdTip", { camera })}>
                <span>~{m(estimate.metersPerPixel)}</span>
              </Tooltip>
              <Tooltip title={t("georeference:card.spreadTip")}>
                <span>
                  p10–p90 {formats.fixed(estimate.p10MetersPerPixel, 3)}–{m(estimate.p90MetersPerPixel)}
                </span>
              </Tooltip>
              <span>{estimate.observationCount} obs</span>
              <span>{estimate.imageCount} img</span>
            </Space>
          );
        })
      )}
    </Space>
  );
}

function PoseTable({ rows, onImageClick }: { rows: PoseRow[]; onImageClick(filename: string): void }) {
  const { t } = useTranslation();
  const anyPrior = rows.some((row) => row.prior.mean !== null);
  const sorter = (key: Parameters<typeof compareRows>[0]) => ({
    sorter: true as const,
    sortDirections: ["ascend" as const, "descend" as const],
    key,
  });
  const [sort, setSort] = useState<{ key: Parameters<typeof compareRows>[0]; descending: boolean } | null>(null);
  const sorted = useMemo(() => (sort ? [...rows].sort(compareRows(sort.key, sort.descending)) : rows), [rows, sort]);
  const residual = (pick: (row: PoseRow) => number, prior: (row: PoseRow) => number | null) => (_: unknown, row: PoseRow) => (
    <Rated value={pick(row)} rating={rateAgainstPrior(pick(row), prior(row))} />
  );
  return (
    <Table<PoseRow>
      data-testid="pose-table"
      size="small"
      virtual
      scroll={{ y: 420, x: 1100 }}
      pagination={false}
      rowKey="filename"
      dataSource={sorted}
      onChange={(_, __, sorting) => {
        const one = Array.isArray(sorting) ? sorting[0] : sorting;
        setSort(one?.order ? { key: one.columnKey as Parameters<typeof compareRows>[0], descending: one.order === "descend" } : null);
      }}
      columns={[
        { title: t("georeference:card.image"), ...sorter("filename"), width: 200, render: (_, row) => <a onClick={() => onImageClick(row.filename)}>{row.filename}</a> },
        { title: t("georeference:card.eErr"), ...sorter("east"), width: 90, render: residual((row) => row.east, (row) => row.prior.east) },
        { title: t("georeference:card.nErr"), ...sorter("north"), width: 90, render: residual((row) => row.north, (row) => row.prior.north) },
        { title: t("georeference:card.uErr"), ...sorter("up"), width: 90, render: residual((row) => row.up, (row) => row.prior.up) },
        { title: t("georeference:card.total"), ...sorter("total"), width: 90, render: residual((row) => row.total, (row) => row.prior.mean) },
        ...(anyPrior
          ? [
              {
                title: <Tooltip title={t("georeference:card.priorTip")}>{t("georeference:card.prior")}</Tooltip>,
                ...sorter("prior"),
                width: 110,
                render: (_: unknown, row: PoseRow) =>
                  row.prior.mean === null ? (
                    "—"
                  ) : (
                    <Tooltip title={t("georeference:card.supplied", { east: formats.fixed(row.prior.east, 3), north: formats.fixed(row.prior.north, 3), up: formats.fixed(row.prior.up, 3) })}>
                      {formats.fixed(row.prior.mean, 3)}
                    </Tooltip>
                  ),
              },
            ]
          : []),
        { title: t("georeference:card.lat"), ...sorter("lat"), width: 130, render: (_, row) => formats.fixedUngrouped(row.lat, 9) },
        { title: t("georeference:card.lon"), ...sorter("lon"), width: 130, render: (_, row) => formats.fixedUngrouped(row.lon, 9) },
        { title: t("georeference:card.alt"), ...sorter("alt"), width: 90, render: (_, row) => formats.fixedUngrouped(row.alt, 2) },
        { title: t("georeference:card.timestamp"), ...sorter("timestamp"), width: 180, render: (_, row) => row.timestamp ?? "—" },
      ]}
    />
  );
}

function ErrorGraph({ graph }: { graph: GraphData }) {
  const { t } = useTranslation();
  if (graph.series[0].data.length === 0) return <Empty description={t("georeference:card.noData")} />;
  const points = graph.series[0].data.length < POINTS_BELOW;
  return (
    <div style={{ height: 400 }} data-testid="error-graph">
      <ResponsiveLine
        data={graph.series.map((series) => ({ id: t(`georeference:card.axis.${series.id}`), data: series.data.map((point) => ({ x: new Date(point.x), y: point.y })) }))}
        colors={SERIES_COLOURS}
        margin={{ top: 20, right: 30, bottom: 50, left: 60 }}
        xScale={{ type: "time", format: "native" }}
        yScale={{ type: "linear", min: "auto", max: "auto" }}
        axisBottom={{ legend: t("georeference:card.time"), legendOffset: 36, tickValues: 5, format: "%H:%M:%S" }}
        axisLeft={{ legend: t("georeference:card.errorAxis"), legendOffset: -50 }}
        enablePoints={points}
        useMesh
        enableSlices="x"
        sliceTooltip={({ slice }) => {
          const x = slice.points[0]?.data.x;
          const time = x instanceof Date ? x.getTime() : Number(x);
          return (
            <div style={{ background: "white", padding: 8, border: "1px solid #ccc" }}>
              <div>{graph.names.get(time) ?? t("georeference:card.unknown")}</div>
              <div>{formats.time(time)}</div>
              {slice.points.map((point) => (
                <div key={point.id} style={{ color: point.seriesColor }}>
                  {t("georeference:card.tooltipValue", { axis: point.seriesId, value: formats.fixedUngrouped(Number(point.data.y), 4) })}
                </div>
              ))}
            </div>
          );
        }}
      />
    </div>
  );
}

interface GcpRow {
  id: string;
  name: string;
  kind: "control" | "orientation";
  basis: "inSample" | "independent" | "unknown";
  error: ProjectChunk["georeferenceInfo"]["groundControlInfo"]["lastErrorReportList"][number] | undefined;
  prior: ReturnType<typeof priorAccuracy>;
  obs: number;
  x: number | null | undefined;
  y: number | null | undefined;
  z: number | null | undefined;
}

function GcpTable({ segment, focusId }: { segment: ProjectChunk; focusId?: string }) {
  const { t } = useTranslation();
  const ground = segment.georeferenceInfo.groundControlInfo;
  const local = isLocalFrame(segment);
  const gsd = referenceGsd(segment.georeferenceInfo.estimatedGsdList);
  const errors = new Map(ground.lastErrorReportList.filter((row) => row.status === "OK").map((row) => [row.gcpId, row]));
  const reported = new Set(ground.lastErrorReportList.map((row) => row.gcpId));
  const rows: GcpRow[] = ground.gcpList
    .filter((gcp) => reported.has(gcp.id) || gcp.observationList.length >= 3)
    .sort((a, b) => (a.kind === b.kind ? 0 : a.kind === "control" ? -1 : 1))
    .map((gcp) => {
      const error = errors.get(gcp.id);
      return {
        id: gcp.id,
        name: gcp.name,
        kind: gcp.kind,
        basis: error?.role ? (error.inSample ? "inSample" : "independent") : "unknown",
        error,
        prior: priorAccuracy(gcp.stdEast, gcp.stdNorth, gcp.stdUp),
        obs: error?.numObs ?? gcp.observationList.length,
        x: local ? gcp.sourceX : gcp.lat,
        y: local ? gcp.sourceY : gcp.lon,
        z: local ? gcp.sourceZ : gcp.alt,
      };
    });
  const container = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!focusId) return;
    const row = [...(container.current?.querySelectorAll<HTMLElement>("[data-row-key]") ?? [])].find((element) => element.dataset.rowKey === focusId);
    row?.scrollIntoView?.({ block: "center" });
  }, [focusId]);
  if (rows.length === 0) return <Typography.Text>{t("georeference:card.noGcps")}</Typography.Text>;
  const anyPrior = ground.gcpList.some((gcp) => gcp.stdEast != null || gcp.stdNorth != null || gcp.stdUp != null);
  const residual = (pick: (row: GcpRow) => number | undefined, prior: (row: GcpRow) => number | null) => (_: unknown, row: GcpRow) => {
    const value = pick(row);
    return value === undefined ? "—" : <Rated value={value} rating={rateGcpResidual(value, row.basis, prior(row), gsd)} />;
  };
  const coordinate = (digits: number, pick: (row: GcpRow) => number | null | undefined) => (_: unknown, row: GcpRow) => {
    const value = pick(row);
    return value == null ? "—" : formats.fixedUngrouped(value, digits);
  };
  return (
    <div ref={container}>
      <Table<GcpRow>
        data-testid="gcp-table"
        size="small"
        pagination={false}
        rowKey="id"
        dataSource={rows}
        columns={[
          { title: t("georeference:card.gcp"), render: (_, row) => <span style={row.id === focusId ? { background: "#FDE68A", fontWeight: 600 } : undefined}>{row.name}</span> },
          { title: t("georeference:card.eErr"), render: residual((row) => row.error?.eastErrorMeters, (row) => row.prior.east) },
          { title: t("georeference:card.nErr"), render: residual((row) => row.error?.northErrorMeters, (row) => row.prior.north) },
          { title: t("georeference:card.uErr"), render: residual((row) => row.error?.upErrorMeters, (row) => row.prior.up) },
          { title: t("georeference:card.total"), render: residual((row) => row.error?.totalErrorMeters, (row) => row.prior.mean) },
          ...(anyPrior
            ? [{ title: <Tooltip title={t("georeference:card.gcpPriorTip")}>{t("georeference:card.prior")}</Tooltip>, render: (_: unknown, row: GcpRow) => (row.prior.mean === null ? "—" : formats.fixed(row.prior.mean, 3)) }]
            : []),
          { title: t("georeference:card.reproj"), render: (_, row) => (row.error ? formats.fixed(row.error.reprojRmsePx, 2) : "—") },
          {
            title: t("georeference:card.type"),
            render: (_, row) => (
              <Tooltip
                title={[
                  row.kind === "control" ? t("georeference:card.controlTip") : t("georeference:card.orientationTip"),
                  row.basis === "inSample" ? t("georeference:card.inSampleTip") : row.basis === "independent" ? t("georeference:card.independentTip") : "",
                ]
                  .filter(Boolean)
                  .join(" ")}
              >
                {row.kind === "control" ? t("georeference:gcp.control") : t("georeference:card.orientation")}
              </Tooltip>
            ),
          },
          { title: t("georeference:gcp.obs"), dataIndex: "obs" },
          { title: local ? "E (m)" : t("georeference:card.lat"), render: coordinate(local ? 3 : 9, (row) => row.x) },
          { title: local ? "N (m)" : t("georeference:card.lon"), render: coordinate(local ? 3 : 9, (row) => row.y) },
          { title: local ? "U (m)" : t("georeference:card.alt"), render: coordinate(local ? 3 : 2, (row) => row.z) },
        ]}
      />
    </div>
  );
}
