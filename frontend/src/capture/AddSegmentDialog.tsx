// The add-segment dialog: collects the captures of one new segment (a
// folder of images or a set of videos, of one camera family), shows what
// was collected and takes the source's options. It calls no back-end
// command: the confirm handler receives the selection.
import { Button, Collapse, Modal, Radio, Space, Switch, Tag, Tooltip, Typography } from "antd";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import type { Feedback } from "../app/feedback";
import { PositionPriorDialog } from "../columnImport/ColumnImportDialog";
import { roleLabelKey, type ImagePositionPriorImport, type ImportStatistics } from "../columnImport/model";
import { formats } from "../i18n";
import { dialog, fs } from "../platform/plugins";
import { useFolderDropHook } from "../widgets/FolderDropHook";
import {
  DEFAULT_ACCURACY,
  FAMILIES,
  MOTION_PROFILES,
  RTK_ACCURACY,
  SOURCE_KEYS,
  SOURCES,
  appendUnique,
  fileName,
  hasImageExtension,
  hasVideoExtension,
  isImageSource,
  joinPath,
  parentFolder,
  readLastSource,
  selectionStats,
  sortByFileName,
  writeLastSource,
  type MotionProfile,
  type SourceKey,
  type VideoOptions,
} from "./model";

export interface AddSegmentDialogProps {
  visible: boolean;
  feedback: Feedback;
  onCancel(): void;
  onConfirm(key: SourceKey, paths: string[], priors: ImagePositionPriorImport | null, video: VideoOptions | null): void;
}

const LISTED = 8;
const emptyLists = (): Record<SourceKey, string[]> =>
  Object.fromEntries(SOURCE_KEYS.map((key) => [key, []])) as unknown as Record<SourceKey, string[]>;

// The images of one folder, sorted by file name.
async function folderImages(folder: string): Promise<string[]> {
  const entries = await fs.readDir(folder);
  return sortByFileName(entries.filter((entry) => entry.isFile && hasImageExtension(entry.name)).map((entry) => joinPath(folder, entry.name)));
}

export function AddSegmentDialog({ visible, feedback, onCancel, onConfirm }: AddSegmentDialogProps) {
  const { t } = useTranslation();
  const [source, setSource] = useState<SourceKey>(readLastSource);
  const [lists, setLists] = useState(emptyLists);
  const [expanded, setExpanded] = useState<Set<SourceKey>>(new Set());
  const [sizes, setSizes] = useState<Map<string, number>>(new Map());
  const [priors, setPriors] = useState<{ value: ImagePositionPriorImport; statistics: ImportStatistics } | null>(null);
  const [isRtk, setIsRtk] = useState(false);
  const [motionProfile, setMotionProfile] = useState<MotionProfile>("walking");
  const [priorDialog, setPriorDialog] = useState(false);
  const generation = useRef(0);

  useEffect(() => {
    if (visible) return;
    setLists(emptyLists());
    setSizes(new Map());
    setExpanded(new Set());
    setPriors(null);
    setIsRtk(false);
    setMotionProfile("walking");
    setPriorDialog(false);
    setSource(readLastSource());
  }, [visible]);

  // Sizes of every listed path not yet known, in one batch; the batch is
  // dropped when the lists changed while it ran.
  useEffect(() => {
    const mine = ++generation.current;
    const unknown = [...new Set(Object.values(lists).flat())].filter((path) => !sizes.has(path));
    if (unknown.length === 0) return;
    void Promise.all(unknown.map((path) => fs.stat(path).then((stat) => stat.size, () => 0))).then((read) => {
      if (mine !== generation.current) return;
      setSizes((current) => {
        const next = new Map(current);
        unknown.forEach((path, index) => next.set(path, read[index]));
        return next;
      });
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [lists]);

  const setList = (key: SourceKey, paths: string[]) => setLists((current) => ({ ...current, [key]: paths }));

  const pick = async () => {
    if (isImageSource(source)) {
      try {
        const folder = await dialog.open({ directory: true, multiple: false });
        const path = Array.isArray(folder) ? folder[0] : folder;
        if (!path) return;
        const images = await folderImages(path);
        setList(source, images);
        feedback.success(t("pipeline:segment.selectedImages", { count: images.length }));
      } catch {
        feedback.error(t("pipeline:segment.selectFolderFailed"), "");
      }
      return;
    }
    try {
      const picked = await dialog.open({
        multiple: true,
        filters: [{ name: t("pipeline:segment.videoFiles"), extensions: ["mp4", "mov"] }],
      });
      const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
      if (paths.length === 0) return;
      setList(source, paths);
      feedback.success(paths.length === 1 ? t("pipeline:segment.fileSelected") : t("pipeline:segment.selectedVideos", { count: paths.length }));
    } catch {
      feedback.error(t("pipeline:segment.selectFileFailed"), "");
    }
  };

  const drop = useCallback(
    async (paths: string[]) => {
      const key = source;
      try {
        if (!isImageSource(key)) {
          const kept = paths.filter(hasVideoExtension);
          if (kept.length === 0) {
            feedback.warning(t("pipeline:segment.drop.nothing"), "");
            return;
          }
          setLists((current) => ({ ...current, [key]: appendUnique(current[key], kept) }));
          feedback.success(t("pipeline:segment.drop.added", { count: kept.length }));
          return;
        }
        // An image source holds one folder: a dropped folder, or the folder
        // of dropped image files, lists every image of that folder.
        const folders = new Set<string>();
        for (const path of paths) {
          const stat = await fs.stat(path);
          if (stat.isDirectory) folders.add(path);
          else if (hasImageExtension(path)) folders.add(parentFolder(path));
        }
        if (folders.size === 0) {
          feedback.warning(t("pipeline:segment.drop.nothing"), "");
          return;
        }
        if (folders.size > 1) {
          feedback.warning(t("pipeline:segment.drop.oneFolder"), "");
          return;
        }
        const images = await folderImages([...folders][0]);
        if (images.length === 0) {
          feedback.warning(t("pipeline:segment.drop.nothing"), "");
          return;
        }
        setLists((current) => ({ ...current, [key]: images }));
        feedback.success(t("pipeline:segment.drop.added", { count: images.length }));
      } catch {
        feedback.error(t("pipeline:segment.drop.failed"), "");
      }
    },
    [source, feedback, t],
  );
  const dragging = useFolderDropHook(visible && !priorDialog, (paths) => void drop(paths));

  const list = lists[source];
  const stats = useMemo(() => selectionStats(list, sizes), [list, sizes]);
  const images = isImageSource(source);

  const confirm = () => {
    if (list.length === 0) return;
    writeLastSource(source);
    onConfirm(source, [...list], images ? (priors?.value ?? null) : null, images ? null : { isRtk, motionProfile });
  };

  const toggleExpanded = (open: boolean) =>
    setExpanded((current) => {
      const next = new Set(current);
      if (open) next.add(source);
      else next.delete(source);
      return next;
    });

  return (
    <Modal
      open={visible}
      title={
        <Space direction="vertical" size={0}>
          <Typography.Text type="secondary" style={{ fontSize: 12 }}>
            {t("pipeline:segment.caption")}
          </Typography.Text>
          <span>{t("pipeline:segment.title")}</span>
        </Space>
      }
      width={960}
      onCancel={onCancel}
      footer={[
        <Button key="cancel" onClick={onCancel}>
          {t("common:actions.cancel")}
        </Button>,
        <Button key="ok" type="primary" disabled={list.length === 0} onClick={confirm} data-testid="add-segment-confirm">
          {list.length === 0 ? t("pipeline:segment.confirm") : t("pipeline:segment.confirmCount", { count: list.length })}
        </Button>,
      ]}
    >
      <div style={{ display: "flex", gap: 16 }}>
        <div style={{ width: 280, flex: "none" }} data-testid="sources">
          {FAMILIES.map((family) => (
            <div key={family} style={{ marginBottom: 12 }}>
              <Typography.Text strong>{t(`pipeline:segment.family.${family}.heading`)}</Typography.Text>
              <Typography.Paragraph type="secondary" style={{ fontSize: 12, marginBottom: 4 }}>
                {t(`pipeline:segment.family.${family}.hint`)}
              </Typography.Paragraph>
              <Space>
                {SOURCE_KEYS.filter((key) => SOURCES[key].family === family).map((key) => (
                  <Button
                    key={key}
                    data-testid={`source-${key}`}
                    type={key === source ? "primary" : "default"}
                    ghost={key !== source && lists[key].length > 0}
                    onClick={() => setSource(key)}
                  >
                    {t(`pipeline:segment.sourceKind.${SOURCES[key].kind}`)}
                  </Button>
                ))}
              </Space>
            </div>
          ))}
        </div>
        <Space direction="vertical" style={{ flex: 1, minWidth: 0 }}>
          <Typography.Paragraph data-testid="source-info">
            <Trans i18nKey={`pipeline:segment.info.${source}`} components={{ hl: <strong /> }} />
          </Typography.Paragraph>
          <div
            data-testid="drop-zone"
            data-dragging={dragging || undefined}
            style={{ border: `1px dashed ${dragging ? "#0EA5E9" : "#B8B4A5"}`, padding: 12, borderRadius: 6 }}
          >
            <Space>
              <Button onClick={() => void pick()} data-testid="pick">
                {images ? t("pipeline:segment.selectFolder") : t("pipeline:segment.browse")}
              </Button>
              <Typography.Text type="secondary">{images ? "JPEG, PNG" : "MP4, MOV"}</Typography.Text>
            </Space>
          </div>
          <Space size="large" data-testid="summary">
            <span>
              {t("pipeline:segment.totalSize")}: <b data-testid="total-size">{list.length === 0 ? "—" : formats.size(stats.total)}</b>
            </span>
            <span>
              {t("pipeline:segment.files")}: <b data-testid="file-count">{t("pipeline:segment.filesTotal", { count: list.length })}</b>
              {stats.duplicates > 0 && (
                <Typography.Text type="danger" data-testid="duplicates">
                  {" "}
                  {t("pipeline:segment.duplicates", { count: stats.duplicates })}
                </Typography.Text>
              )}
            </span>
            <span>
              {t("pipeline:segment.avgSize")}: <b data-testid="avg-size">{stats.average === null ? "—" : formats.size(stats.average)}</b>
            </span>
          </Space>
          <div data-testid="file-list">
            {list.slice(0, LISTED).map((path) => {
              const duplicate = stats.duplicateNames.has(fileName(path).toLowerCase());
              const size = sizes.get(path);
              return (
                <div key={path} data-testid="file-row" style={{ display: "flex", gap: 8, alignItems: "center" }}>
                  <span style={{ width: 8, height: 8, borderRadius: 4, background: duplicate ? "#DC2626" : "#059669" }} />
                  <Tooltip title={path}>
                    <span>{fileName(path)}</span>
                  </Tooltip>
                  <Typography.Text type="secondary">{size === undefined ? "…" : formats.size(size)}</Typography.Text>
                  {duplicate && <Tag color="red">{t("pipeline:segment.duplicate")}</Tag>}
                </div>
              );
            })}
            {list.length > LISTED && <Typography.Text type="secondary">{t("pipeline:segment.more", { count: list.length - LISTED })}</Typography.Text>}
            {list.length > 0 && (
              <Button size="small" onClick={() => setList(source, [])}>
                {t("pipeline:segment.clear")}
              </Button>
            )}
          </div>
          <Collapse
            activeKey={expanded.has(source) ? ["options"] : []}
            onChange={(keys) => toggleExpanded((Array.isArray(keys) ? keys : [keys]).length > 0)}
            items={[
              {
                key: "options",
                label: images ? t("pipeline:segment.priors.section") : t("pipeline:segment.video.section"),
                children: images ? (
                  <PriorOptions
                    priors={priors}
                    onChoose={() => setPriorDialog(true)}
                    onClear={() => setPriors(null)}
                  />
                ) : (
                  <VideoOptionsFields isRtk={isRtk} motionProfile={motionProfile} onRtk={setIsRtk} onProfile={setMotionProfile} />
                ),
              },
            ]}
          />
        </Space>
      </div>
      <PositionPriorDialog
        visible={priorDialog}
        defaults={{
          horizontal: priors?.value.defaultStdHorizontalMeters ?? null,
          vertical: priors?.value.defaultStdVerticalMeters ?? null,
        }}
        onCancel={() => setPriorDialog(false)}
        onImport={(value, statistics) => {
          setPriors({ value, statistics });
          setPriorDialog(false);
        }}
      />
    </Modal>
  );
}

function VideoOptionsFields(props: {
  isRtk: boolean;
  motionProfile: MotionProfile;
  onRtk(value: boolean): void;
  onProfile(value: MotionProfile): void;
}) {
  const { t } = useTranslation();
  return (
    <Space direction="vertical" style={{ width: "100%" }}>
      <Typography.Text type="secondary">{t("pipeline:segment.video.description")}</Typography.Text>
      <Typography.Text strong>{t("pipeline:segment.video.speed")}</Typography.Text>
      <Radio.Group value={props.motionProfile} onChange={(event) => props.onProfile(event.target.value)}>
        <Space direction="vertical">
          {MOTION_PROFILES.map((profile) => (
            <Radio key={profile.value} value={profile.value} data-testid={`profile-${profile.value}`}>
              <b>{t(`pipeline:segment.video.profile.${profile.value}.label`)}</b>{" "}
              <Typography.Text type="secondary">
                {t(`pipeline:segment.video.profile.${profile.value}.hint`)} · {t("pipeline:segment.video.rate", { count: profile.rate })}
              </Typography.Text>
            </Radio>
          ))}
        </Space>
      </Radio.Group>
      <Space>
        <Switch checked={props.isRtk} onChange={props.onRtk} data-testid="rtk" />
        <span>{t("pipeline:segment.video.rtk", RTK_ACCURACY)}</span>
      </Space>
      <Typography.Text type="secondary">
        {t("pipeline:segment.video.rtkHint", { defaultHorizontal: DEFAULT_ACCURACY.horizontal, defaultVertical: DEFAULT_ACCURACY.vertical })}
      </Typography.Text>
    </Space>
  );
}

function PriorOptions(props: {
  priors: { value: ImagePositionPriorImport; statistics: ImportStatistics } | null;
  onChoose(): void;
  onClear(): void;
}) {
  const { t } = useTranslation();
  const { priors } = props;
  const projected = priors
    ? priors.statistics
      ? priors.statistics.useProjectedLabels
      : priors.value.config.sourceCrs.mode !== "WGS84"
    : false;
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-testid="priors">
      <Typography.Text strong>{t("pipeline:segment.priors.title")}</Typography.Text>
      <Typography.Text type="secondary">{t("pipeline:segment.priors.description")}</Typography.Text>
      <Space>
        <Typography.Text data-testid="prior-file">{priors ? fileName(priors.value.filePath) : t("pipeline:segment.priors.none")}</Typography.Text>
        <Button onClick={props.onChoose} data-testid="prior-choose">
          {priors ? t("pipeline:segment.priors.reconfigure") : t("pipeline:segment.priors.choose")}
        </Button>
        {priors && (
          <Button onClick={props.onClear} data-testid="prior-clear">
            {t("pipeline:segment.clear")}
          </Button>
        )}
      </Space>
      {priors && (
        <Space wrap data-testid="prior-summary">
          <span>{t("pipeline:segment.priors.rows", { count: priors.statistics.rowCount })}</span>
          <span>{priors.value.config.sourceCrs.label}</span>
          <span>
            {t("pipeline:segment.priors.sigma", {
              horizontal: priors.value.defaultStdHorizontalMeters ?? DEFAULT_ACCURACY.horizontal,
              vertical: priors.value.defaultStdVerticalMeters ?? DEFAULT_ACCURACY.vertical,
            })}
          </span>
          {priors.value.config.columnRoles
            .filter((role) => role !== "ignore")
            .map((role, index) => (
              <Tag key={`${role}-${index}`}>{t(roleLabelKey(role, projected))}</Tag>
            ))}
        </Space>
      )}
    </Space>
  );
}
