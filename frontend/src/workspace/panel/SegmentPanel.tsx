// The workspace's left column: the segments of the loaded project with
// their registration, cameras and products; selection, rename and deletion
// of segments, deletion of products, and the info cards and segment viewer
// opened from a segment.
import { BgColorsOutlined, BlockOutlined, DotChartOutlined, GlobalOutlined, HeatMapOutlined, PictureOutlined } from "@ant-design/icons";
import { Button, Input, Modal, Popconfirm, Tooltip } from "antd";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { Feedback } from "../../app/feedback";
import { formats } from "../../i18n/formats";
import { identityText } from "../../inspection/cameraLabels";
import { SegmentViewer } from "../../inspection/segmentViewer/SegmentViewer";
import { invoke } from "../../platform/bridge";
import type { ProjectChunk } from "../../state/schemas/chunk";
import type { ResetAspect } from "../../state/segments";
import { useAppStore } from "../../state/store";
import { palette } from "../../theme/palette";
import { Caption, DialogHeader } from "../../widgets";
import { InfoCards, type OpenCard } from "./InfoCards";
import {
  REGISTRATION_COLOURS,
  committedName,
  isOwnChunkFolder,
  matchingSegments,
  productDeletion,
  productsOf,
  registrationOf,
  segmentSummary,
  type Product,
  type ProductKey,
} from "./model";

export const PANEL_WIDTH = 360;
export const COLLAPSED_WIDTH = 48;

export interface ViewerRequest {
  segmentId: string;
  imageIndex?: number | null;
  cameraId?: number | null;
}

interface PendingDeletion {
  segmentId: string;
  key: ProductKey;
}

// Removes a segment from the store, then its folder: only a folder named by
// the segment's id is handed to the back end.
export function deleteSegment(chunk: ProjectChunk): void {
  const store = useAppStore.getState();
  if (store.projectWideBusyLock) return;
  store.removeProjectChunk(chunk.chunkId);
  if (!isOwnChunkFolder(chunk)) {
    console.warn(`delete_chunk_files skipped: ${chunk.chunkPath} is not the folder of segment ${chunk.chunkId}`);
    return;
  }
  invoke("delete_chunk_files", { chunkPath: chunk.chunkPath }).catch((error: unknown) => console.error("delete_chunk_files failed:", error));
}

// The georeference card a store request asks for.
function cardRequestOf(request: unknown): OpenCard | null {
  if (!request || typeof request !== "object") return null;
  const r = request as Record<string, unknown>;
  const segmentId = typeof r.segmentId === "string" ? r.segmentId : typeof r.chunkId === "string" ? r.chunkId : null;
  if (segmentId === null) return null;
  const tab = typeof r.tab === "string" ? r.tab : "overview";
  const gcpId = typeof r.gcpId === "string" ? r.gcpId : undefined;
  return { kind: "georeference", segmentId, focus: { tab: tab as "overview", gcpId } };
}

export function SegmentPanel({ feedback }: { feedback: Feedback }) {
  const { t } = useTranslation();
  const project = useAppStore((s) => s.loadedProject);
  const screen = useAppStore((s) => s.applicationViewerScreen);
  const busy = useAppStore((s) => s.projectWideBusyLock);
  const cardRequest = useAppStore((s) => s.georeferenceCardRequest);
  const [collapsed, setCollapsed] = useState(false);
  const [search, setSearch] = useState("");
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set(project.selectedChunkIdList));
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [confirmingDelete, setConfirmingDelete] = useState<string | null>(null);
  const [viewer, setViewer] = useState<ViewerRequest | null>(null);
  const [card, setCard] = useState<OpenCard | null>(null);
  const [pending, setPending] = useState<PendingDeletion | null>(null);
  const chunks = project.chunkList;
  const selected = project.selectedChunkIdList;

  // Segments that become selected are expanded; deselecting keeps them.
  const previous = useRef<readonly string[]>(selected);
  useEffect(() => {
    const added = selected.filter((id) => !previous.current.includes(id));
    previous.current = selected;
    if (added.length > 0) setExpanded((old) => new Set([...old, ...added]));
  }, [selected]);

  useEffect(() => {
    if (!busy) return;
    setRenaming(null);
    setPending(null);
    setConfirmingDelete(null);
  }, [busy]);

  useEffect(() => {
    const opened = cardRequestOf(cardRequest);
    if (cardRequest === null || cardRequest === undefined) return;
    if (opened) setCard(opened);
    useAppStore.getState().clearGeoreferenceCardRequest();
  }, [cardRequest]);

  const pendingChunk = pending ? chunks.find((c) => c.chunkId === pending.segmentId) : undefined;
  const pendingProduct = pending && pendingChunk ? productsOf(pendingChunk).find((p) => p.key === pending.key) : undefined;
  useEffect(() => {
    if (pending && !pendingProduct) setPending(null);
  }, [pending, pendingProduct]);

  const shown = useMemo(() => matchingSegments(chunks, search), [chunks, search]);
  const totalImages = chunks.reduce((sum, c) => sum + c.imageExtractedInformationList.length, 0);
  const totalProducts = chunks.reduce((sum, c) => sum + productsOf(c).length, 0);

  const commitRename = () => {
    if (!renaming) return;
    const name = committedName(renaming.name);
    const store = useAppStore.getState();
    if (name !== null && !store.projectWideBusyLock) store.updateProjectChunkName(renaming.id, name);
    setRenaming(null);
  };

  const openCard = (chunk: ProjectChunk, product: Product) => setCard({ kind: product.card, segmentId: chunk.chunkId });

  const rows = shown.map((chunk) => (
    <SegmentRow
      key={chunk.chunkId}
      chunk={chunk}
      selected={selected.includes(chunk.chunkId)}
      expanded={expanded.has(chunk.chunkId)}
      busy={busy}
      screen={screen}
      renaming={renaming?.id === chunk.chunkId ? renaming.name : null}
      confirmingDelete={confirmingDelete === chunk.chunkId}
      onToggleExpanded={() =>
        setExpanded((old) => {
          const next = new Set(old);
          if (next.has(chunk.chunkId)) next.delete(chunk.chunkId);
          else next.add(chunk.chunkId);
          return next;
        })
      }
      onStartRename={() => setRenaming({ id: chunk.chunkId, name: chunk.chunkName })}
      onEditName={(name) => setRenaming({ id: chunk.chunkId, name })}
      onCommitRename={commitRename}
      onCancelRename={() => setRenaming(null)}
      onConfirmingDelete={(open) => setConfirmingDelete(open ? chunk.chunkId : null)}
      onViewImages={() => setViewer({ segmentId: chunk.chunkId })}
      onInfo={(product) => openCard(chunk, product)}
      onDeleteProduct={(product) => setPending({ segmentId: chunk.chunkId, key: product.key })}
    />
  ));

  return (
    <div
      data-segment-panel
      data-testid="segment-panel"
      style={{
        position: "absolute",
        left: 0,
        top: 0,
        bottom: 0,
        width: collapsed ? COLLAPSED_WIDTH : PANEL_WIDTH,
        transition: "width 0.3s",
        background: palette.ink1,
        borderRight: `1px solid ${palette.line}`,
        display: "flex",
        flexDirection: "column",
        overflow: "hidden",
        zIndex: 10,
      }}
    >
      {collapsed ? (
        <Tooltip title={t("segments:panel.expand")}>
          <Button type="text" aria-label={t("segments:panel.expand")} data-testid="panel-expand" onClick={() => setCollapsed(false)} style={{ margin: 8 }}>
            »
          </Button>
        </Tooltip>
      ) : (
        <>
          <div style={{ padding: 12, borderBottom: `1px solid ${palette.line}`, display: "flex", flexDirection: "column", gap: 6 }}>
            <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
              <Caption>{t("segments:panel.caption")}</Caption>
              <Tooltip title={t("segments:panel.collapse")}>
                <Button type="text" size="small" aria-label={t("segments:panel.collapse")} data-testid="panel-collapse" onClick={() => setCollapsed(true)}>
                  «
                </Button>
              </Tooltip>
            </div>
            <div style={{ display: "flex", justifyContent: "space-between", alignItems: "baseline" }}>
              <span style={{ fontSize: 15, fontWeight: 500, color: palette.textHi }} data-testid="panel-project">
                {project.projectName || t("segments:panel.untitled")}
              </span>
              <span className="mono" style={{ color: palette.textLo }}>
                {t("segments:panel.count", { count: chunks.length })}
              </span>
            </div>
            <Input
              allowClear
              size="small"
              value={search}
              placeholder={t("segments:panel.search")}
              data-testid="panel-search"
              onChange={(event) => setSearch(event.target.value)}
            />
          </div>
          <div style={{ flex: 1, overflowY: "auto" }} data-testid="segment-list">
            {rows.length > 0 ? (
              rows
            ) : (
              <div style={{ padding: 16, color: palette.textLo }} data-testid="segment-list-empty">
                {search.trim() !== "" ? t("segments:panel.noMatch") : t("segments:panel.empty")}
              </div>
            )}
          </div>
          <div className="mono" style={{ padding: "8px 12px", borderTop: `1px solid ${palette.line}`, display: "flex", gap: 12, fontSize: 11, color: palette.textLo }}>
            <span data-testid="panel-id">
              {t("segments:panel.id")} {project.projectId ? project.projectId.slice(0, 6) : "—"}
            </span>
            <span data-testid="panel-total">
              {t("segments:panel.total")} {t("segments:panel.images", { count: totalImages })}
            </span>
            <span data-testid="panel-products">{t("segments:panel.products", { count: totalProducts })}</span>
          </div>
        </>
      )}
      {pending && pendingChunk && pendingProduct && (
        <ProductDeletionDialog
          chunk={pendingChunk}
          product={pendingProduct}
          onCancel={() => setPending(null)}
          onDelete={(aspects) => {
            const store = useAppStore.getState();
            if (!store.projectWideBusyLock) store.applyResetAspectsToProjectChunk(pendingChunk.chunkId, aspects);
            setPending(null);
          }}
        />
      )}
      <InfoCards
        card={card}
        segments={chunks}
        viewerOpen={viewer !== null}
        onClose={() => setCard(null)}
        onOpenViewer={(request) => setViewer(request)}
      />
      {viewer && (
        <SegmentViewer
          visible
          onClose={() => setViewer(null)}
          segments={chunks}
          initialSegmentId={viewer.segmentId}
          initialImageIndex={viewer.imageIndex ?? null}
          initialCameraId={viewer.cameraId ?? null}
          feedback={feedback}
        />
      )}
    </div>
  );
}

interface RowProps {
  chunk: ProjectChunk;
  selected: boolean;
  expanded: boolean;
  busy: boolean;
  screen: string;
  renaming: string | null;
  confirmingDelete: boolean;
  onToggleExpanded(): void;
  onStartRename(): void;
  onEditName(name: string): void;
  onCommitRename(): void;
  onCancelRename(): void;
  onConfirmingDelete(open: boolean): void;
  onViewImages(): void;
  onInfo(product: Product): void;
  onDeleteProduct(product: Product): void;
}

function SegmentRow(props: RowProps) {
  const { t } = useTranslation();
  const { chunk, selected, expanded, busy, renaming } = props;
  const summary = segmentSummary(chunk);
  const registration = registrationOf(chunk, summary);
  const colour = REGISTRATION_COLOURS[registration];
  const products = productsOf(chunk);
  const toggle = () => {
    if (renaming === null) useAppStore.getState().setProjectChunkSelected(chunk.chunkId, !selected);
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      toggle();
    }
  };
  const stop = (event: { stopPropagation(): void }) => event.stopPropagation();
  return (
    <div
      data-testid={`segment-${chunk.chunkId}`}
      data-selected={selected}
      style={{ borderBottom: `1px solid ${palette.line}`, background: selected ? palette.cyanSoft : undefined }}
    >
      <div role="button" tabIndex={0} onClick={toggle} onKeyDown={onKey} style={{ display: "flex", alignItems: "center", gap: 8, padding: "8px 12px", cursor: "pointer" }}>
        <span aria-hidden style={{ width: 12, height: 12, border: `1px solid ${palette.lineHi}`, background: selected ? palette.cyan : palette.ink1, borderRadius: 2 }} />
        <div style={{ flex: 1, minWidth: 0 }}>
          {renaming !== null ? (
            <Input
              autoFocus
              size="small"
              value={renaming}
              data-testid="rename-field"
              onClick={stop}
              onChange={(event) => props.onEditName(event.target.value)}
              onBlur={props.onCommitRename}
              onKeyDown={(event) => {
                event.stopPropagation();
                if (event.key === "Enter") props.onCommitRename();
                if (event.key === "Escape") props.onCancelRename();
              }}
            />
          ) : (
            <div style={{ color: palette.textHi, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }} data-testid="segment-name">
              {chunk.chunkName}
            </div>
          )}
          <div style={{ fontSize: 11, color: colour }} data-testid="registration">
            {t(`segments:registration.${registration}`)}
          </div>
        </div>
        <Button
          type="text"
          size="small"
          aria-label={expanded ? t("segments:row.collapse") : t("segments:row.expand")}
          data-testid="segment-chevron"
          onClick={(event) => {
            stop(event);
            props.onToggleExpanded();
          }}
        >
          {expanded ? "▾" : "▸"}
        </Button>
      </div>
      <div style={{ display: "flex", gap: 4, padding: "0 12px 8px 32px" }} onClick={stop}>
        <Button size="small" onClick={props.onViewImages} data-testid="view-images">
          {t("segments:row.viewImages")}
        </Button>
        <Tooltip title={busy ? t("segments:row.renameBusy") : undefined}>
          <Button size="small" disabled={busy} onClick={props.onStartRename} data-testid="rename">
            {t("segments:row.rename")}
          </Button>
        </Tooltip>
        <Popconfirm
          title={t("segments:row.deleteTitle")}
          description={t("segments:row.deleteQuestion")}
          okText={t("segments:row.delete")}
          cancelText={t("segments:row.cancel")}
          okButtonProps={{ danger: true, ...{ "data-testid": "confirm-delete-segment" } }}
          open={props.confirmingDelete}
          onOpenChange={(open) => props.onConfirmingDelete(open && !busy)}
          onConfirm={() => {
            props.onConfirmingDelete(false);
            deleteSegment(chunk);
          }}
        >
          <Tooltip title={busy ? t("segments:row.deleteBusy") : undefined}>
            <Button size="small" danger disabled={busy} data-testid="delete-segment">
              {t("segments:row.delete")}
            </Button>
          </Tooltip>
        </Popconfirm>
      </div>
      {expanded && (
        <div style={{ padding: "0 12px 12px 32px", display: "flex", flexDirection: "column", gap: 8 }} data-testid="segment-details">
          <div>
            <div style={{ display: "flex", justifyContent: "space-between", fontSize: 12 }}>
              <span style={{ color: colour }}>{t(`segments:registration.${registration}`)}</span>
              <span className="mono" data-testid="registered">
                {t("segments:row.registered", { registered: formats.integer(summary.registered), count: summary.total })}
              </span>
              <span className="mono" style={{ color: colour }} data-testid="percent">
                {formats.percent(summary.percent, 0)}
              </span>
            </div>
            <div style={{ height: 3, background: palette.ink3 }}>
              <div style={{ height: 3, width: `${Math.min(100, summary.percent)}%`, background: colour }} />
            </div>
          </div>
          <Line label={t("segments:row.gps")}>
            <span className="mono" data-testid="gps">
              <span style={{ color: summary.gps === 0 ? palette.amber : undefined }}>{formats.integer(summary.gps)}</span> / {formats.integer(summary.total)}
            </span>
          </Line>
          <Line label={t("segments:row.cameras")}>
            <span style={{ display: "flex", flexWrap: "wrap", gap: 4, justifyContent: "flex-end" }}>
              {chunk.cameraList.length === 0 ? "—" : chunk.cameraList.map((camera) => <CameraChip key={camera.cameraId} camera={camera} />)}
            </span>
          </Line>
          <Line label={t("segments:row.products")}>
            <span>{products.length > 0 ? t("segments:row.derived", { count: products.length }) : t("segments:row.noneYet")}</span>
          </Line>
          {products.length === 0 ? (
            <div style={{ color: palette.textLo, fontSize: 12 }}>{t("segments:row.noProducts")}</div>
          ) : (
            products.map((product) => (
              <ProductRow
                key={product.key}
                product={product}
                viewing={selected && props.screen === product.screen}
                busy={busy}
                onView={() => useAppStore.getState().setProjectChunkView(product.screen, chunk.chunkId)}
                onInfo={() => props.onInfo(product)}
                onDelete={() => props.onDeleteProduct(product)}
              />
            ))
          )}
        </div>
      )}
    </div>
  );
}

function Line({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div style={{ display: "flex", justifyContent: "space-between", gap: 8, fontSize: 12 }}>
      <span style={{ color: palette.textLo }}>{label}</span>
      {children}
    </div>
  );
}

const GLYPHS: Record<ProductKey, ReactNode> = {
  sparse: <DotChartOutlined />,
  "geo-sparse": <GlobalOutlined />,
  dense: <HeatMapOutlined />,
  splat: <BgColorsOutlined />,
  raster: <PictureOutlined />,
  mesh: <BlockOutlined />,
};

function ProductRow({ product, viewing, busy, onView, onInfo, onDelete }: { product: Product; viewing: boolean; busy: boolean; onView(): void; onInfo(): void; onDelete(): void }) {
  const { t } = useTranslation();
  return (
    <div data-testid={`product-${product.key}`} style={{ display: "flex", alignItems: "center", gap: 6, fontSize: 12 }}>
      <span aria-hidden style={{ width: 16, textAlign: "center", color: palette.cyanDeep }}>
        {GLYPHS[product.key]}
      </span>
      <span style={{ flex: 1 }}>{t(`segments:product.label.${product.key}`)}</span>
      {viewing && (
        <span className="mono" style={{ fontSize: 10, color: palette.cyan }} data-testid="viewing">
          {t("segments:product.viewing")}
        </span>
      )}
      <Button size="small" type="text" onClick={onView} data-testid="product-view">
        {t("segments:product.view")}
      </Button>
      <Button size="small" type="text" onClick={onInfo} data-testid="product-info">
        {t("segments:product.info")}
      </Button>
      <Tooltip title={busy ? t("segments:row.deleteBusy") : undefined}>
        <Button size="small" type="text" danger disabled={busy} onClick={onDelete} data-testid="product-delete">
          {t("segments:product.delete")}
        </Button>
      </Tooltip>
    </div>
  );
}

function CameraChip({ camera }: { camera: ProjectChunk["cameraList"][number] }) {
  const { t } = useTranslation();
  const id = String(camera.cameraId).padStart(2, "0");
  const identity = identityText(camera, t, t("segments:camera.unknown"));
  const or = (text: string | null | undefined) => (text && text.trim() !== "" ? text : "—");
  const rows: [string, string][] = [
    [t("segments:camera.camera"), id],
    [t("segments:camera.typeLabel"), t(`segments:camera.type.${camera.family}`)],
    [t("inspection:camera.make") + " · " + t("inspection:camera.model"), identity],
    [t("segments:camera.serial"), or(camera.cameraSerialNumber)],
    [t("segments:camera.lens"), or(camera.lensModel)],
    [t("segments:camera.lensSerial"), or(camera.lensSerialNumber)],
    [t("segments:camera.drone"), or(camera.droneModel)],
    [t("segments:camera.droneSerial"), or(camera.droneSerialNumber)],
    [t("segments:camera.resolution"), t("segments:camera.pixels", { width: camera.width, height: camera.height })],
    [t("segments:camera.images"), formats.integer(camera.imageCount)],
  ];
  return (
    <Tooltip
      title={
        <table>
          <tbody>
            {rows.map(([label, value]) => (
              <tr key={label}>
                <td style={{ paddingRight: 8, opacity: 0.7 }}>{label}</td>
                <td>{value}</td>
              </tr>
            ))}
          </tbody>
        </table>
      }
    >
      <span className="mono" data-testid="camera-chip" style={{ fontSize: 10.5, border: `1px solid ${palette.line}`, padding: "1px 4px", borderRadius: 3 }}>
        {id} {t(`segments:camera.family.${camera.family}`)} {identity}
      </span>
    </Tooltip>
  );
}

function ProductDeletionDialog({ chunk, product, onCancel, onDelete }: { chunk: ProjectChunk; product: Product; onCancel(): void; onDelete(aspects: readonly ResetAspect[]): void }) {
  const { t } = useTranslation();
  const { reset, alsoDeleted } = productDeletion(chunk, product);
  const key = `segments:deletion.${product.key}`;
  return (
    <Modal
      open
      width={480}
      onCancel={onCancel}
      footer={
        <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
          <span style={{ color: palette.textLo, fontSize: 12 }}>{t("segments:deletion.footer")}</span>
          <Button onClick={onCancel}>{t("segments:deletion.cancel")}</Button>
        </div>
      }
      title={<DialogHeader caption={t("segments:deletion.caption")} title={t(`${key}.title`)} />}
    >
      <div data-testid="product-deletion" style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        <div>{t(`${key}.description`)}</div>
        <div style={{ border: `1px solid ${palette.red}`, background: "rgba(220, 38, 38, 0.06)", padding: 10 }}>
          <div style={{ color: palette.red, fontWeight: 500 }}>{t("segments:deletion.warning")}</div>
          <div>{t("segments:deletion.warningText")}</div>
        </div>
        <Button danger size="large" block data-testid="delete-product" onClick={() => onDelete(reset)} style={{ height: "auto", padding: 12, textAlign: "left" }}>
          <div style={{ display: "flex", flexDirection: "column", alignItems: "flex-start", gap: 4 }}>
            <span style={{ fontSize: 15 }}>{t(`${key}.card`)}</span>
            {alsoDeleted.length > 0 && (
              <span style={{ fontSize: 12, whiteSpace: "normal" }} data-testid="also-deleted">
                {t("segments:deletion.alsoDeletes")}: {alsoDeleted.map((aspect) => t(`segments:aspect.${aspect}`)).join(", ")}
              </span>
            )}
          </div>
        </Button>
      </div>
    </Modal>
  );
}
