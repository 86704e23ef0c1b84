// The georeference dialog: the user picks the source of a segment's
// georeference (EXIF GPS, NMEA logs per camera, or the segment's GCPs),
// sees whether it suffices and hands the request to the toolbar.
import { Alert, Button, Checkbox, Modal, Progress, Select, Space, Table, Tabs, Tag, Tooltip, Typography } from "antd";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Feedback } from "../app/feedback";
import { formats } from "../i18n";
import { MISSING } from "../i18n/formats";
import { cameraLabels } from "../inspection/cameraLabels";
import { invoke, rejectionText } from "../platform/bridge";
import { dialog, fs } from "../platform/plugins";
import type { ProjectChunk } from "../state/schemas/chunk";
import { useFolderDropHook } from "../widgets/FolderDropHook";
import {
  MIN_ORIENTATION_GCPS,
  buildRequest,
  cameraRows,
  canSubmit,
  gcpCounts,
  gpsSupportBlock,
  imageStats,
  isLocalFrame,
  nmeaBlock,
  type DialogFacts,
  type GeoreferenceRequest,
  type SourceTab,
} from "./model";

export interface GeoreferenceDialogProps {
  visible: boolean;
  segment: ProjectChunk | null;
  feedback: Feedback;
  onCancel(): void;
  onSubmit(request: GeoreferenceRequest): void;
  onOpenGcpManager?(): void;
}

const baseName = (path: string) => path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
const accent = "#0EA5E9";

function manualTime(text: string): string {
  const shown = formats.dateTime(text, { seconds: true, zone: true });
  return shown === MISSING ? text : shown;
}

function StatusBox({ ok, title, text, testId }: { ok: boolean; title: string; text: string; testId: string }) {
  return <Alert type={ok ? "success" : "warning"} showIcon message={title} description={text} data-testid={testId} />;
}

export function GeoreferenceDialog({ visible, segment, feedback, onCancel, onSubmit, onOpenGcpManager }: GeoreferenceDialogProps) {
  const { t, i18n } = useTranslation();
  const [tab, setTab] = useState<SourceTab>("exif");
  const [files, setFiles] = useState<string[]>([]);
  const [assignment, setAssignment] = useState<Map<number, string>>(new Map());
  const [gpsSupport, setGpsSupport] = useState(false);

  useEffect(() => {
    if (visible) return;
    setTab("exif");
    setFiles([]);
    setAssignment(new Map());
    setGpsSupport(false);
  }, [visible]);

  const labels = useMemo(() => (segment ? cameraLabels(segment.cameraList, t) : new Map<number, string>()), [segment, t]);
  const facts: DialogFacts | null = useMemo(() => {
    if (!segment) return null;
    return {
      stats: imageStats(segment.imageExtractedInformationList),
      rows: cameraRows(segment, labels),
      assignment,
      gcps: segment.georeferenceInfo.groundControlInfo.gcpList,
      localFrame: isLocalFrame(segment),
      imageOriginPath: segment.imageOriginPath,
    };
  }, [segment, labels, assignment]);

  const multi = (facts?.rows.length ?? 0) > 1;
  const addFiles = (paths: string[]) => {
    if (!facts) return;
    if (!multi) {
      const path = paths[0];
      setFiles([path]);
      setAssignment(new Map(facts.rows.length === 1 ? [[facts.rows[0].cameraId, path]] : []));
      return;
    }
    setFiles((current) => [...current, ...paths.filter((path) => !current.includes(path))]);
  };

  const pick = async () => {
    try {
      const picked = await dialog.open({
        multiple: multi,
        filters: [
          { name: t("georeference:nmea.filterNmea"), extensions: ["nmea"] },
          { name: t("georeference:nmea.filterText"), extensions: ["txt"] },
          { name: t("georeference:nmea.filterAll"), extensions: ["*"] },
        ],
      });
      const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
      if (paths.length === 0) return;
      addFiles(paths);
      feedback.success(paths.length === 1 ? t("georeference:nmea.selected", { name: baseName(paths[0]) }) : t("georeference:nmea.added", { count: paths.length }));
    } catch {
      feedback.error(t("georeference:nmea.selectFailed"), "");
    }
  };

  const drop = async (paths: string[]) => {
    const taken = multi ? paths : paths.slice(0, 1);
    try {
      for (const path of taken) {
        if ((await fs.stat(path)).isDirectory) throw new Error("folder");
      }
    } catch {
      feedback.error(t("georeference:nmea.dropFailed"), "");
      return;
    }
    addFiles(taken);
    feedback.success(taken.length === 1 ? t("georeference:nmea.droppedOne", { name: baseName(taken[0]) }) : t("georeference:nmea.added", { count: taken.length }));
  };
  const dragging = useFolderDropHook(visible && tab === "nmea", (paths) => void drop(paths));

  if (!facts || !segment) return null;
  const { stats, rows, gcps } = facts;
  const counts = gcpCounts(gcps);
  const block = nmeaBlock(rows);
  const supportBlock = gpsSupportBlock(facts);
  const list = (items: string[]) => formats.list(items, i18n.language);
  const manual = segment.cameraList.find((camera) => camera.manualTimestampOverride)?.manualTimestampOverride ?? null;

  const removeFile = (path: string) => {
    setFiles((current) => current.filter((file) => file !== path));
    setAssignment((current) => new Map([...current].filter(([, file]) => file !== path)));
  };

  const controlBox = (
    <Alert
      type="info"
      data-testid="control-check"
      message={counts.controlCheck === 0 ? t("georeference:control.none") : t("georeference:control.title")}
      description={counts.controlCheck === 0 ? undefined : t("georeference:control.text", { count: counts.controlCheck })}
    />
  );

  const timestampWarning = (
    <Alert type="warning" showIcon message={t("georeference:nmea.timestampWarning")} data-testid="timestamp-warning" />
  );

  const exifTab = (
    <Space direction="vertical" style={{ width: "100%" }}>
      <Space size="large" data-testid="exif-stats">
        <span>
          {t("georeference:exif.total")}: <b>{stats.total}</b>
        </span>
        <span>
          {t("georeference:exif.withGps")}: <b style={{ color: stats.sufficient ? "#059669" : "#DC2626" }}>{stats.withGps}</b>
        </span>
        <span>
          {t("georeference:exif.withAccuracy")}: <b>{stats.withAccuracy}</b>
        </span>
        {stats.averageHorizontal !== null && (
          <span>
            {t("georeference:exif.avgAccuracy")}: <b>{formats.fixed(stats.averageHorizontal, 3)} m</b>
          </span>
        )}
      </Space>
      <span>
        {t("georeference:exif.coverage")}: {stats.coverage}%
        <Progress percent={stats.coverage} showInfo={false} />
      </span>
      <StatusBox
        testId="exif-status"
        ok={stats.sufficient}
        title={stats.sufficient ? t("georeference:ready") : t("georeference:exif.insufficient")}
        text={stats.sufficient ? t("georeference:exif.readyText", { count: stats.withGps }) : t("georeference:exif.insufficientText")}
      />
      {controlBox}
    </Space>
  );

  const dropZone = (
    <div data-testid="nmea-drop" data-dragging={dragging || undefined} style={{ border: `1px dashed ${dragging ? accent : "#B8B4A5"}`, padding: 12 }}>
      <Space>
        <span>
          {multi
            ? files.length > 0
              ? t("georeference:nmea.dropMoreMany")
              : t("georeference:nmea.dropMany")
            : files.length > 0
              ? t("georeference:nmea.dropReplace")
              : t("georeference:nmea.dropOne")}
        </span>
        <Typography.Text type="secondary">.NMEA, .TXT</Typography.Text>
        <Button onClick={() => void pick()} data-testid="nmea-browse">
          {t("georeference:nmea.browse")}
        </Button>
      </Space>
    </div>
  );

  const missing = rows.filter((row) => !assignment.has(row.cameraId)).length;
  const nmeaTab = multi ? (
    <Space direction="vertical" style={{ width: "100%" }}>
      <Alert type="info" message={t("georeference:nmea.multiTitle")} description={t("georeference:nmea.multiText")} />
      {dropZone}
      <Typography.Text strong>{t("georeference:nmea.files")}</Typography.Text>
      {files.map((file) => {
        const owner = rows.find((row) => assignment.get(row.cameraId) === file);
        return (
          <Space key={file} data-testid="nmea-file">
            <span>{baseName(file)}</span>
            <Tag>{owner ? owner.label : t("georeference:nmea.notAssigned")}</Tag>
            <Button size="small" onClick={() => removeFile(file)}>
              {t("georeference:nmea.remove")}
            </Button>
          </Space>
        );
      })}
      <Typography.Text strong>{t("georeference:nmea.assignment")}</Typography.Text>
      {rows.map((row) => (
        <Space key={row.cameraId} data-testid={`camera-${row.cameraId}`} wrap>
          <b>{row.label}</b>
          {row.manualStart && (
            <Tooltip title={manualTime(row.manualStart)}>
              <Tag color="gold">{t("georeference:nmea.manualStart")}</Tag>
            </Tooltip>
          )}
          {row.videoName && <Typography.Text type="secondary">{row.videoName}</Typography.Text>}
          <span>{t("georeference:nmea.images", { count: row.imageCount })}</span>
          <Select
            allowClear
            style={{ width: 240 }}
            data-testid={`assign-${row.cameraId}`}
            placeholder={t("georeference:nmea.selectFile")}
            value={assignment.get(row.cameraId)}
            onChange={(file?: string) =>
              setAssignment((current) => {
                const next = new Map(current);
                if (file) next.set(row.cameraId, file);
                else next.delete(row.cameraId);
                return next;
              })
            }
            options={files.map((file) => ({
              value: file,
              label: baseName(file),
              disabled: rows.some((other) => other.cameraId !== row.cameraId && assignment.get(other.cameraId) === file),
            }))}
          />
        </Space>
      ))}
      {rows.some((row) => row.manualStart) && timestampWarning}
      <StatusBox
        testId="nmea-status"
        ok={missing === 0}
        title={missing === 0 ? t("georeference:ready") : t("georeference:nmea.missingTitle")}
        text={missing === 0 ? t("georeference:nmea.allAssigned") : t("georeference:nmea.missingText", { missing, total: rows.length })}
      />
      {controlBox}
    </Space>
  ) : (
    <Space direction="vertical" style={{ width: "100%" }}>
      {manual && (
        <Alert
          type="warning"
          data-testid="manual-timestamp"
          message={t("georeference:nmea.manualTitle")}
          description={
            <Space direction="vertical">
              <span>{t("georeference:nmea.manualText")}</span>
              <b>{manualTime(manual)}</b>
              <span>{t("georeference:nmea.timestampWarning")}</span>
            </Space>
          }
        />
      )}
      {dropZone}
      {files[0] && (
        <Space data-testid="nmea-file">
          <span>{baseName(files[0])}</span>
          <Button size="small" onClick={() => removeFile(files[0])}>
            {t("georeference:nmea.remove")}
          </Button>
        </Space>
      )}
      {controlBox}
    </Space>
  );

  const triangulation = new Map(
    segment.georeferenceInfo.groundControlInfo.lastTriangulationReportList.filter((row) => row.status === "OK").map((row) => [row.gcpId, row]),
  );
  const errors = new Map(
    segment.georeferenceInfo.groundControlInfo.lastErrorReportList.filter((row) => row.status === "OK").map((row) => [row.gcpId, row]),
  );
  const removeGcp = (gcpId: string) =>
    invoke("remove_gcp_command", { projectChunk: segment, gcpId }).catch((error: unknown) =>
      feedback.error(t("georeference:gcp.removeFailed", { error: rejectionText(error) }), ""),
    );
  const missingOrientation = MIN_ORIENTATION_GCPS - counts.orientation;
  const gcpTab = (
    <Space direction="vertical" style={{ width: "100%" }}>
      <Space style={{ justifyContent: "space-between", width: "100%" }}>
        <span>
          <b>{t("georeference:gcp.table")}</b> {t("georeference:gcp.points", { count: gcps.length })}
        </span>
        <Button disabled={!onOpenGcpManager} onClick={onOpenGcpManager} data-testid="manage-gcps">
          {t("georeference:gcp.manage")}
        </Button>
      </Space>
      <Table
        size="small"
        rowKey="id"
        pagination={false}
        dataSource={gcps}
        locale={{ emptyText: t("georeference:gcp.empty") }}
        columns={[
          {
            title: t("georeference:gcp.id"),
            dataIndex: "id",
            render: (_: unknown, gcp) => (
              <Space>
                <span style={{ display: "inline-block", width: 8, height: 8, borderRadius: 4, background: gcp.colorHex || accent }} />
                {gcp.id}
              </Space>
            ),
          },
          {
            title: t("georeference:gcp.type"),
            dataIndex: "kind",
            filters: [
              { text: t("georeference:gcp.control"), value: "control" },
              { text: t("georeference:gcp.orient"), value: "orientation" },
            ],
            onFilter: (value, gcp) => gcp.kind === value,
            sorter: (a, b) => a.kind.localeCompare(b.kind),
            render: (kind: string) => (kind === "control" ? t("georeference:gcp.control") : t("georeference:gcp.orient")),
          },
          { title: t("georeference:gcp.obs"), render: (_: unknown, gcp) => gcp.observationList.length },
          { title: t("georeference:gcp.geom"), render: (_: unknown, gcp) => (triangulation.has(gcp.id) ? formats.fixed(triangulation.get(gcp.id)!.reprojRmsePx, 2) : "—") },
          { title: t("georeference:gcp.geo"), render: (_: unknown, gcp) => (errors.has(gcp.id) ? formats.fixed(errors.get(gcp.id)!.totalErrorMeters, 3) : "—") },
          {
            title: "",
            render: (_: unknown, gcp) => (
              <Button size="small" type="text" danger aria-label={t("georeference:gcp.remove")} onClick={() => void removeGcp(gcp.id)}>
                ×
              </Button>
            ),
          },
        ]}
      />
      <StatusBox
        testId="gcp-status"
        ok={gcps.length > 0 && missingOrientation <= 0}
        title={
          gcps.length === 0
            ? t("georeference:gcp.noneTitle")
            : missingOrientation > 0
              ? t("georeference:gcp.fewTitle")
              : t("georeference:ready")
        }
        text={
          gcps.length === 0
            ? t("georeference:gcp.noneText", { min: MIN_ORIENTATION_GCPS })
            : missingOrientation > 0
              ? t("georeference:gcp.fewText", { min: MIN_ORIENTATION_GCPS, count: counts.orientation, missing: missingOrientation })
              : t("georeference:gcp.readyText", { count: counts.orientation })
        }
      />
      <Space direction="vertical">
        <Checkbox
          data-testid="gps-support"
          disabled={supportBlock !== null}
          checked={supportBlock === null && gpsSupport}
          onChange={(event) => setGpsSupport(event.target.checked)}
        >
          {t("georeference:gcp.support")}
        </Checkbox>
        <Typography.Text type="secondary" data-testid="gps-support-reason">
          {supportBlock === "localFrame"
            ? t("georeference:gcp.supportLocal")
            : supportBlock === "fewImages"
              ? t("georeference:gcp.supportFew", { withGps: stats.withGps, total: stats.total })
              : t("georeference:gcp.supportText")}
        </Typography.Text>
      </Space>
    </Space>
  );

  const usableTab = { exif: stats.sufficient, nmea: files.length > 0, gcp: gcps.length > 0 };
  const label = (key: SourceTab, text: string) => <span style={usableTab[key] ? { color: "#059669", fontWeight: 600 } : undefined}>{text}</span>;
  const nmeaReason = block
    ? block.video
      ? t("georeference:nmea.blockedVideo", { cameras: list(block.cameras) })
      : t("georeference:nmea.blocked", { cameras: list(block.cameras) })
    : null;

  return (
    <Modal
      open={visible}
      width={860}
      title={
        <Space direction="vertical" size={0}>
          <Typography.Text type="secondary" style={{ fontSize: 12 }}>
            {t("georeference:dialog.caption")}
          </Typography.Text>
          <span>{t("georeference:dialog.title")}</span>
        </Space>
      }
      onCancel={onCancel}
      footer={[
        <Button key="cancel" onClick={onCancel}>
          {t("common:actions.cancel")}
        </Button>,
        <Button
          key="ok"
          type="primary"
          data-testid="georeference-submit"
          disabled={!canSubmit(tab, facts) || (tab === "nmea" && block !== null)}
          onClick={() => onSubmit(buildRequest(tab, facts, gpsSupport))}
        >
          {t("georeference:dialog.submit")}
        </Button>,
      ]}
    >
      <Tabs
        activeKey={tab}
        onChange={(key) => setTab(key as SourceTab)}
        items={[
          { key: "exif", label: label("exif", t("georeference:dialog.exifTab")), children: exifTab },
          {
            key: "nmea",
            disabled: block !== null,
            label: <Tooltip title={nmeaReason}>{label("nmea", t("georeference:dialog.nmeaTab"))}</Tooltip>,
            children: nmeaTab,
          },
          { key: "gcp", label: label("gcp", t("georeference:dialog.gcpTab")), children: gcpTab },
        ]}
      />
    </Modal>
  );
}
