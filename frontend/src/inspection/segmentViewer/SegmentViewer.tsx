// The segment viewer: every image of a segment with its metadata and, once
// the segment is reconstructed, its keypoints and verified matches; every
// camera with its identity, parameters and the statistics of its images,
// and before reconstruction the editing of its priors and start time.
import { Button, Modal, Select, Space, Switch, Tabs, Tag, Tooltip } from "antd";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { Feedback } from "../../app/feedback";
import { formats } from "../../i18n/formats";
import { fileUrl, invoke, listen, rejectionText } from "../../platform/bridge";
import { opener } from "../../platform/plugins";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { useAppStore } from "../../state/store";
import { palette } from "../../theme/palette";
import { identityText } from "../cameraLabels";
import { MatchOverlay, MAX_MATCHES_DRAWN } from "../matchOverlay";
import { PriorEditor, StartTimeEditor, type CameraUpdate } from "./CameraEditors";
import { CameraInfo, ImageInfo } from "./InfoPanels";
import { databaseUsable, displayOrder, excludedImages, imageNumber, isReconstructing, stepThrough } from "./model";
import { useOverlayData } from "./useOverlayData";

export interface SegmentViewerProps {
  visible: boolean;
  onClose(): void;
  segments: readonly ProjectChunk[];
  initialSegmentId?: string | null;
  initialImageIndex?: number | null;
  initialCameraId?: number | null;
  feedback: Feedback;
}

type Tab = "images" | "cameras";

export const CAMERA_UPDATE_COMMAND = "update_chunk_camera_command";
const CAMERA_UPDATE_RESULT = "update_chunk_camera_command_result";

const rowStyle = (current: boolean) => ({
  display: "flex",
  gap: 8,
  padding: "4px 8px",
  cursor: "pointer",
  alignItems: "center",
  background: current ? palette.cyanSoft : undefined,
  borderRadius: 4,
  fontSize: 12,
});

export function SegmentViewer(props: SegmentViewerProps) {
  const { t } = useTranslation("inspection");
  const { visible, segments, feedback } = props;
  const busyLock = useAppStore((state) => state.projectWideBusyLock);
  const runningId = useAppStore((state) => state.reconstructionRunningChunkId);

  const [segmentId, setSegmentId] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>("images");
  const [imageIndex, setImageIndex] = useState(0);
  const [cameraId, setCameraId] = useState<number | null>(null);
  const [keypointsOn, setKeypointsOn] = useState(false);
  const [matchesOn, setMatchesOn] = useState(false);
  const [matchedId, setMatchedId] = useState<number | null>(null);
  const [saving, setSaving] = useState(false);

  const chunk = segments.find((segment) => segment.chunkId === segmentId) ?? segments[0];
  const images = chunk?.imageExtractedInformationList ?? [];
  const reconstructing = chunk ? isReconstructing({ projectWideBusyLock: busyLock, reconstructionRunningChunkId: runningId }, chunk.chunkId) : false;
  const excluded = useMemo(() => (chunk ? excludedImages(chunk, reconstructing) : new Set<number>()), [chunk, reconstructing]);
  const order = useMemo(() => displayOrder(images.length, excluded), [images.length, excluded]);
  const usable = Boolean(chunk && databaseUsable(chunk, reconstructing));

  // Opening.
  const wasVisible = useRef(false);
  useEffect(() => {
    if (visible && !wasVisible.current) {
      const first = segments.find((segment) => segment.chunkId === props.initialSegmentId) ?? segments[0];
      setSegmentId(first?.chunkId ?? null);
      const count = first?.imageExtractedInformationList.length ?? 0;
      const firstOrder = first
        ? displayOrder(count, excludedImages(first, isReconstructing(useAppStore.getState(), first.chunkId)))
        : [];
      const given = props.initialImageIndex;
      setImageIndex(
        given !== null && given !== undefined ? Math.min(Math.max(0, given), Math.max(0, count - 1)) : (firstOrder[0] ?? 0),
      );
      const initialCamera = props.initialCameraId ?? null;
      setTab(initialCamera !== null ? "cameras" : "images");
      setCameraId(initialCamera);
    }
    wasVisible.current = visible;
  }, [visible, segments, props.initialSegmentId, props.initialImageIndex, props.initialCameraId]);

  const chooseSegment = (id: string) => {
    const next = segments.find((segment) => segment.chunkId === id);
    setSegmentId(id);
    if (next) {
      const nextOrder = displayOrder(next.imageExtractedInformationList.length, excludedImages(next, isReconstructing(useAppStore.getState(), id)));
      setImageIndex(nextOrder[0] ?? 0);
    }
    setCameraId(null);
  };

  const overlay = useOverlayData({
    chunk,
    imageIndex,
    usable: visible && tab === "images" && usable,
    keypointsOn,
    matchesOn,
    matchedId,
  });
  // The session ends with the dialog, the segment or the database.
  useEffect(() => {
    if (!overlay.session) {
      setKeypointsOn(false);
      setMatchesOn(false);
      setMatchedId(null);
    }
  }, [overlay.session]);
  useEffect(() => setMatchedId(null), [overlay.dbImageId]);

  const navigate = (direction: 1 | -1) => setImageIndex((current) => stepThrough(order, current, direction));
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onClose;
  useEffect(() => {
    if (!visible || tab !== "images") return;
    const onKey = (event: KeyboardEvent) => {
      if (event.target instanceof HTMLInputElement) return;
      if (event.key === "ArrowLeft") navigateRef.current(-1);
      else if (event.key === "ArrowRight") navigateRef.current(1);
      else if (event.key === "Escape") closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [visible, tab]);

  // "Camera updated" while open; the central handler stores the segment.
  useEffect(() => {
    if (!visible) return;
    const registration = listen(CAMERA_UPDATE_RESULT, () => feedback.success(t("camera.updated"))).catch(() => undefined);
    return () => void registration.then((unlisten) => unlisten?.());
  }, [visible, feedback, t]);

  const currentRow = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const row = currentRow.current;
    const list = row?.parentElement;
    if (!row || !list || typeof row.scrollIntoView !== "function") return;
    const rowBox = row.getBoundingClientRect();
    const listBox = list.getBoundingClientRect();
    if (rowBox.top < listBox.top || rowBox.bottom > listBox.bottom) row.scrollIntoView({ block: "center" });
  }, [imageIndex, tab]);

  const save = (update: CameraUpdate) => {
    if (!chunk || cameraId === null) return;
    setSaving(true);
    invoke(CAMERA_UPDATE_COMMAND, { projectChunk: chunk, cameraId, ...update })
      .catch((reason) => feedback.error(t("camera.updateFailed"), rejectionText(reason)))
      .finally(() => setSaving(false));
  };

  const image = images[imageIndex];
  const camera = chunk?.cameraList.find((item) => item.cameraId === cameraId);
  const readOnly = Boolean(chunk?.reconstructionInfo.isReconstructed);
  const matchedEntry = overlay.matched?.find((entry) => entry.imageId === matchedId);
  const matchedImage = matchesOn && matchedEntry ? images[matchedEntry.imageIndex] : undefined;
  const pairCount = overlay.pairs ? overlay.pairs.length / 2 : 0;

  const imageList = (
    <div data-testid="image-list" style={{ overflowY: "auto", height: "100%" }}>
      {images.length === 0 && <div>{t("viewer.noImages")}</div>}
      {order.map((index) => {
        const item = images[index];
        const number = imageNumber(index, images.length);
        return (
          <div
            key={index}
            ref={index === imageIndex ? currentRow : undefined}
            data-testid="image-row"
            data-current={index === imageIndex}
            onClick={() => setImageIndex(index)}
            style={rowStyle(index === imageIndex)}
          >
            <span style={{ color: palette.textLo }}>{number}</span>
            <span style={{ flex: 1, overflow: "hidden", textOverflow: "ellipsis" }}>
              {item.imageName || t("viewer.imageNumbered", { number })}
            </span>
            {excluded.has(index) && (
              <Tooltip title={t("viewer.excluded")}>
                <span data-testid="excluded-marker" style={{ color: palette.amber }}>
                  ●
                </span>
              </Tooltip>
            )}
          </div>
        );
      })}
    </div>
  );

  const cameraList = (
    <div data-testid="camera-list" style={{ overflowY: "auto", height: "100%" }}>
      {(chunk?.cameraList.length ?? 0) === 0 && <div>{t("viewer.noCameras")}</div>}
      {chunk?.cameraList.map((item, index) => (
        <div
          key={item.cameraId}
          data-testid="camera-row"
          onClick={() => setCameraId(item.cameraId)}
          style={rowStyle(item.cameraId === cameraId)}
        >
          <span style={{ color: palette.textLo }}>{imageNumber(index, chunk.cameraList.length)}</span>
          <span style={{ flex: 1 }}>{identityText(item, t, item.cameraName)}</span>
          <span>
            {item.width}×{item.height}
          </span>
          <span>{t("viewer.imageCount", { count: item.imageCount })}</span>
        </div>
      ))}
    </div>
  );

  const overlayBar = overlay.session && (
    <Space data-testid="overlay-bar" wrap style={{ marginBottom: 8 }}>
      <span>{t("overlay.title")}</span>
      <Switch size="small" checked={keypointsOn} onChange={setKeypointsOn} data-testid="toggle-keypoints" />
      <span>{t("overlay.keypoints")}</span>
      <Switch size="small" checked={matchesOn} onChange={setMatchesOn} data-testid="toggle-matches" />
      <span>{t("overlay.matches")}</span>
      {matchesOn && (
        <Select
          data-testid="matched-select"
          showSearch
          optionFilterProp="label"
          style={{ minWidth: 240 }}
          value={matchedId ?? undefined}
          disabled={overlay.matched !== null && overlay.matched.length === 0}
          placeholder={
            overlay.matched === null
              ? t("overlay.loading")
              : overlay.matched.length === 0
                ? t("overlay.noMatched")
                : t("overlay.selectMatched")
          }
          options={(overlay.matched ?? []).map((entry) => ({
            value: entry.imageId,
            label: `${entry.name} | ${formats.integer(entry.matchCount)}`,
          }))}
          onChange={(value: number) => setMatchedId(value)}
        />
      )}
      {matchesOn && overlay.pairs && (
        <span data-testid="match-count">
          {pairCount > MAX_MATCHES_DRAWN
            ? t("overlay.matchCountShowing", { count: pairCount, shown: MAX_MATCHES_DRAWN })
            : t("overlay.matchCount", { count: pairCount })}
        </span>
      )}
      {overlay.error && (
        <Tooltip title={overlay.error}>
          <Tag color="error" data-testid="overlay-error">
            {t("overlay.error")}
          </Tag>
        </Tooltip>
      )}
    </Space>
  );

  const imageArea = (
    <div style={{ display: "flex", flexDirection: "column", height: "100%", minWidth: 0 }}>
      {overlayBar}
      <div style={{ position: "relative", flex: 1, minHeight: 0, background: palette.ink3 }}>
        <MatchOverlay
          imageA={image ? fileUrl(image.path) : null}
          altA={image?.imageName}
          imageB={matchedImage ? fileUrl(matchedImage.path) : null}
          altB={matchedImage?.imageName}
          keypointsA={overlay.keypointsA}
          keypointsB={matchedImage ? overlay.keypointsB : null}
          matches={matchedImage ? overlay.pairs : null}
          showKeypoints={keypointsOn}
        />
      </div>
      <Space style={{ marginTop: 8, justifyContent: "space-between" }}>
        <Button disabled={order.length <= 1} onClick={() => navigate(-1)}>
          {t("viewer.previous")}
        </Button>
        <span data-testid="image-position">
          {images.length === 0 ? 0 : order.indexOf(imageIndex) + 1}/{images.length}
        </span>
        <Button disabled={order.length <= 1} onClick={() => navigate(1)}>
          {t("viewer.next")}
        </Button>
      </Space>
      {image && (
        <div style={{ fontSize: 12, marginTop: 4 }}>
          <span style={{ color: palette.textLo }}>{t("viewer.path")} </span>
          <Tooltip title={t("viewer.showInFolder")}>
            <Button
              type="link"
              size="small"
              onClick={() =>
                opener.reveal(image.path).catch((reason) => feedback.error(t("viewer.openFolderFailed"), rejectionText(reason)))
              }
            >
              {image.path}
            </Button>
          </Tooltip>
        </div>
      )}
    </div>
  );

  const panelStyle = { width: 300, overflowY: "auto" as const, paddingLeft: 12 };
  return (
    <Modal
      open={visible}
      onCancel={props.onClose}
      keyboard={tab !== "images"}
      footer={null}
      width="90vw"
      title={t("viewer.title")}
      destroyOnHidden
    >
      <div data-testid="segment-viewer" style={{ display: "flex", flexDirection: "column", height: "75vh" }}>
        {segments.length > 1 && (
          <Select
            data-testid="segment-select"
            value={chunk?.chunkId}
            onChange={chooseSegment}
            options={segments.map((segment) => ({ value: segment.chunkId, label: segment.chunkName }))}
            style={{ width: 240, marginBottom: 8 }}
          />
        )}
        <Tabs
          activeKey={tab}
          onChange={(key) => setTab(key as Tab)}
          items={[
            { key: "images", label: t("viewer.imagesTab") },
            { key: "cameras", label: t("viewer.camerasTab") },
          ]}
        />
        <div style={{ display: "flex", flex: 1, minHeight: 0 }}>
          <div style={{ width: 260, paddingRight: 12 }}>{tab === "images" ? imageList : cameraList}</div>
          {tab === "images" ? (
            <>
              <div style={{ flex: 1, minWidth: 0 }}>{imageArea}</div>
              <div style={panelStyle}>
                <h3>{t("image.title")}</h3>
                <ImageInfo image={image} />
              </div>
            </>
          ) : (
            <div style={{ ...panelStyle, flex: 1, width: undefined }}>
              <h3>{t("camera.title")}</h3>
              <CameraInfo camera={camera} images={images} readOnly={readOnly}>
                {camera && !readOnly && camera.family !== "sphere" && (
                  <PriorEditor camera={camera} saving={saving} onSave={save} />
                )}
                {camera && !readOnly && camera.videoFrameRate != null && (
                  <StartTimeEditor camera={camera} saving={saving} onSave={save} />
                )}
              </CameraInfo>
            </div>
          )}
        </div>
      </div>
    </Modal>
  );
}
