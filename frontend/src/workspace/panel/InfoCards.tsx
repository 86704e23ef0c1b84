// The read-only info cards of a segment's products: the shared frame, the
// reconstruction card (which reads the segment's feature database), the
// splat, mesh and orthophoto cards, and the georeference card opened from
// the panel.
import { ResponsiveBoxPlot } from "@nivo/boxplot";
import { Button, Tooltip } from "antd";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { Trans, useTranslation } from "react-i18next";
import { GeoreferenceCard, type CardTab } from "../../georeference/GeoreferenceCard";
import { MISSING, formats } from "../../i18n/formats";
import { cameraLabels } from "../../inspection/cameraLabels";
import {
  acquireFeatureDatabase,
  cameraParameterValue,
  cameraParameterView,
  isSphereModel,
  readDatabaseCamera,
  readKeypointStatistics,
  type CameraParameterView,
  type KeypointStatistics,
} from "../../inspection/featureDatabase";
import { rejectionText } from "../../platform/bridge";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { palette } from "../../theme/palette";
import { Caption, DialogHeader } from "../../widgets";
import { deltaText, durationParts, estimatedGsd, histogramSamples, parameterText, type CardKind } from "./model";
import type { ViewerRequest } from "./SegmentPanel";

export interface OpenCard {
  kind: CardKind;
  segmentId: string;
  focus?: { tab: CardTab; gcpId?: string } | null;
}

type Distribution = NonNullable<ProjectChunk["reconstructionInfo"]["reconstructionStatistics"]>["trackLengthDistribution"];
type CameraIntrinsics = ProjectChunk["reconstructionInfo"]["reconstructionOptimizedCameraIntrinsicList"][number];

export function InfoCards({
  card,
  segments,
  viewerOpen,
  onClose,
  onOpenViewer,
}: {
  card: OpenCard | null;
  segments: readonly ProjectChunk[];
  viewerOpen: boolean;
  onClose(): void;
  onOpenViewer(request: ViewerRequest): void;
}) {
  const { t } = useTranslation();
  const segment = card ? segments.find((s) => s.chunkId === card.segmentId) : undefined;
  const labels = useMemo(() => cameraLabels(segment?.cameraList ?? [], t), [segment?.cameraList, t]);
  if (!card || !segment) return null;
  switch (card.kind) {
    case "georeference":
      return (
        <GeoreferenceCard
          visible={!viewerOpen}
          segment={segment}
          cameraLabels={labels}
          focus={card.focus ?? null}
          onClose={onClose}
          onImageClick={(name) => {
            const index = segment.imageExtractedInformationList.findIndex((image) => image.imageName === name || image.path.endsWith(name));
            onOpenViewer({ segmentId: segment.chunkId, imageIndex: index >= 0 ? index : null });
          }}
        />
      );
    case "reconstruction":
      return (
        <ReconstructionCard
          hidden={viewerOpen}
          segment={segment}
          labels={labels}
          onClose={onClose}
          onOpenCamera={(cameraId) => onOpenViewer({ segmentId: segment.chunkId, cameraId })}
        />
      );
    case "splat":
      return <SplatCard segment={segment} onClose={onClose} />;
    case "mesh":
      return <MeshCard segment={segment} onClose={onClose} />;
    case "orthophoto":
      return <OrthophotoCard segment={segment} onClose={onClose} />;
  }
}

// ---- the frame ----

export function CardFrame({ caption, title, hidden, onClose, children, testId }: { caption: string; title: string; hidden?: boolean; onClose(): void; children: ReactNode; testId: string }) {
  const { t } = useTranslation();
  return (
    <div
      data-testid={testId}
      role="dialog"
      style={{
        position: "fixed",
        left: 380,
        bottom: 20,
        width: "min(640px, calc(100vw - 400px))",
        height: 540,
        background: palette.ink1,
        boxShadow: palette.shadow,
        display: hidden ? "none" : "flex",
        flexDirection: "column",
        zIndex: 30,
      }}
    >
      <div style={{ display: "flex", justifyContent: "space-between", alignItems: "flex-start", padding: 16, borderBottom: `1px solid ${palette.line}` }}>
        <DialogHeader caption={caption} title={title} />
        <Button type="text" aria-label={t("info:card.close")} onClick={onClose} data-testid="card-close">
          ✕
        </Button>
      </div>
      <div style={{ flex: 1, overflowY: "auto", padding: 16, display: "flex", flexDirection: "column", gap: 20 }}>{children}</div>
    </div>
  );
}

function Section({ caption, title, children }: { caption: string; title: string; children: ReactNode }) {
  return (
    <section style={{ display: "flex", flexDirection: "column", gap: 8 }}>
      <div>
        <Caption>{caption}</Caption>
        <div style={{ fontWeight: 500, color: palette.textHi }}>{title}</div>
      </div>
      {children}
    </section>
  );
}

function Tiles({ tiles, color }: { tiles: [string, string][]; color?: string }) {
  return (
    <div style={{ display: "grid", gridTemplateColumns: `repeat(${Math.min(4, Math.max(1, tiles.length))}, 1fr)`, gap: 8 }}>
      {tiles.map(([label, value]) => (
        <div key={label} data-testid="tile" style={{ border: `1px solid ${palette.line}`, padding: "6px 8px" }}>
          <div style={{ fontSize: 10, textTransform: "uppercase", letterSpacing: 1, color: palette.textLo }}>{label}</div>
          <div className="mono" style={{ color: color ?? palette.textHi }} data-testid={`tile-${label}`}>
            {value}
          </div>
        </div>
      ))}
    </div>
  );
}

const Note = ({ children }: { children: ReactNode }) => <div style={{ color: palette.textLo, fontSize: 12 }}>{children}</div>;

function useDuration() {
  const { t } = useTranslation();
  return (seconds: number | null | undefined) => {
    const parts = durationParts(seconds);
    if (!parts) return MISSING;
    return parts.key === "minutes" ? t("info:card.minutes", parts) : t(`info:card.${parts.key}`, { value: parts.value });
  };
}

// ---- the reconstruction card ----

interface DatabaseRead {
  status: "reading" | "done" | "failed";
  keypoints: KeypointStatistics | null;
  priors: Map<number, CameraParameterView | null>;
  error?: string;
}

// The keypoint statistics and the prior cameras of `cameraIds`, read once
// per opening; the connection is released when the card closes.
function useDatabaseRead(dbPath: string, cameraIds: readonly number[]): DatabaseRead {
  const [read, setRead] = useState<DatabaseRead>({ status: "reading", keypoints: null, priors: new Map() });
  const key = cameraIds.join(",");
  useEffect(() => {
    let abandoned = false;
    setRead({ status: "reading", keypoints: null, priors: new Map() });
    if (dbPath === "") {
      setRead({ status: "failed", keypoints: null, priors: new Map(), error: "no database" });
      return;
    }
    const lease = acquireFeatureDatabase(dbPath);
    (async () => {
      const db = await lease.connection;
      const keypoints = await readKeypointStatistics(db);
      const priors = new Map<number, CameraParameterView | null>();
      for (const id of key === "" ? [] : key.split(",").map(Number)) {
        if (abandoned) return;
        priors.set(id, await readDatabaseCamera(db, id));
      }
      if (!abandoned) setRead({ status: "done", keypoints, priors });
    })().catch((error: unknown) => {
      if (!abandoned) setRead({ status: "failed", keypoints: null, priors: new Map(), error: rejectionText(error) });
    });
    return () => {
      abandoned = true;
      lease.release();
    };
  }, [dbPath, key]);
  return read;
}

function ReconstructionCard({ segment, labels, hidden, onClose, onOpenCamera }: { segment: ProjectChunk; labels: ReadonlyMap<number, string>; hidden: boolean; onClose(): void; onOpenCamera(cameraId: number): void }) {
  const { t } = useTranslation();
  const duration = useDuration();
  const r = segment.reconstructionInfo;
  const georeferenced = segment.georeferenceInfo.isGeoreferenced;
  const geoCameras = georeferenced ? segment.georeferenceInfo.georeferencedCameraIntrinsicList : [];
  const refined = geoCameras.length > 0 ? geoCameras : r.reconstructionOptimizedCameraIntrinsicList;
  const priorIds = r.reconstructionOptimizedCameraIntrinsicList.filter((c) => !isSphereModel(c.model)).map((c) => c.cameraId);
  const read = useDatabaseRead(r.dbPath, priorIds);
  const [percent, setPercent] = useState(false);
  const dense = georeferenced ? segment.georeferenceInfo.isDenseReconstructed : r.isDenseReconstructed;
  const stats = r.reconstructionStatistics;
  const timings = r.reconstructionStepTimings;
  const quality = (["low", "normal", "high", "ultra", "max"] as const).includes(r.densifyImageUndistortionQuality) ? r.densifyImageUndistortionQuality : "high";
  const keypoints = read.keypoints;
  return (
    <CardFrame testId="reconstruction-card" caption={t("info:reconstruction.caption")} title={t("info:reconstruction.title")} hidden={hidden} onClose={onClose}>
      {read.status === "failed" && (
        <div style={{ color: palette.red }} data-testid="database-error">
          {t("info:reconstruction.readFailed", { error: read.error })}
        </div>
      )}
      <Section caption={t("info:reconstruction.cameras")} title={t("info:reconstruction.calibration")}>
        {refined.length === 0 ? (
          <Note>{t("info:reconstruction.noCamera")}</Note>
        ) : (
          refined.map((camera) => (
            <div key={camera.cameraId} style={{ display: "flex", flexDirection: "column", gap: 4 }}>
              {refined.length > 1 && (
                <div style={{ fontWeight: 500 }}>
                  <Trans
                    i18nKey="info:reconstruction.calibrationOf"
                    components={{
                      camera: (
                        <Tooltip title={t("info:reconstruction.openCamera")}>
                          <a onClick={() => onOpenCamera(camera.cameraId)} data-testid="open-camera">
                            {labels.get(camera.cameraId) ?? t("info:reconstruction.cameraNumbered", { id: camera.cameraId })}
                          </a>
                        </Tooltip>
                      ),
                    }}
                  />
                </div>
              )}
              <CameraTable camera={camera} prior={read.status === "reading" ? "reading" : (read.priors.get(camera.cameraId) ?? null)} percent={percent} onTogglePercent={() => setPercent((p) => !p)} />
            </div>
          ))
        )}
      </Section>
      <Section caption={t("info:reconstruction.keypoints")} title={t("info:reconstruction.keypointsTitle")}>
        {read.status === "reading" ? (
          <Note>{t("info:reconstruction.readingKeypoints")}</Note>
        ) : keypoints ? (
          <Tiles
            tiles={[
              [t("info:reconstruction.min"), formats.integer(keypoints.min)],
              [t("info:reconstruction.max"), formats.integer(keypoints.max)],
              [t("info:reconstruction.mean"), formats.upTo(keypoints.mean, 1)],
              [t("info:reconstruction.median"), formats.integer(Math.round(keypoints.median))],
            ]}
          />
        ) : (
          <Note>{t("info:reconstruction.noKeypoints")}</Note>
        )}
      </Section>
      <Section caption={t("info:reconstruction.model")} title={t("info:reconstruction.modelTitle")}>
        {stats ? (
          <Tiles
            tiles={[
              [t("info:reconstruction.points"), formats.integer(stats.numPoints)],
              [t("info:reconstruction.observations"), formats.integer(stats.numObservations)],
              [t("info:reconstruction.images"), formats.integer(stats.numRegisteredImages)],
              [t("info:reconstruction.meanTrack"), formats.upTo(stats.meanTrackLength, 1)],
            ]}
          />
        ) : (
          <Note>{t("info:reconstruction.noModel")}</Note>
        )}
      </Section>
      <Section caption={t("info:reconstruction.tracks")} title={t("info:reconstruction.tracksTitle")}>
        <DistributionBlock distribution={stats?.trackLengthDistribution} color={palette.cyan} format={(v) => formats.upTo(v, 1)} />
      </Section>
      <Section caption={t("info:reconstruction.reprojection")} title={t("info:reconstruction.reprojectionTitle")}>
        <DistributionBlock distribution={stats?.reprojectionErrorDistribution} color={palette.amber} format={(v) => formats.fixed(v, 3)} />
      </Section>
      <Section caption={t("info:reconstruction.densify")} title={t("info:reconstruction.densifyTitle")}>
        {dense ? (
          <>
            <Tiles
              tiles={[
                [t("info:reconstruction.depthMaps"), t(`info:quality.${quality}.label`)],
                [t("info:reconstruction.mode"), t(`info:densifyMode.${r.densifyMode}`)],
                [t("info:reconstruction.refinement"), t(`info:densifyRefinement.${r.densifyRefinement}`)],
              ]}
            />
            <Note>{t("info:reconstruction.sampledAt", { hint: t(`info:quality.${quality}.hint`) })}</Note>
          </>
        ) : (
          <Note>{t("info:reconstruction.noDense")}</Note>
        )}
      </Section>
      <Section caption={t("info:reconstruction.runtime")} title={t("info:reconstruction.runtimeTitle")}>
        <Tiles
          tiles={[
            [t("info:reconstruction.extraction"), duration(timings?.featureExtractionSeconds)],
            [t("info:reconstruction.matching"), duration(timings?.featureMatchingSeconds)],
            [t("info:reconstruction.reconstruction"), duration(timings?.sparseReconstructionSeconds)],
            [t("info:reconstruction.dense"), duration(timings?.densificationSeconds)],
          ]}
        />
      </Section>
    </CardFrame>
  );
}

const DELTA_COLOURS = { up: palette.cyan, down: palette.amber, zero: palette.textMid } as const;
const DELTA_ARROWS = { up: "▲ ", down: "▼ ", zero: "" } as const;

function CameraTable({ camera, prior, percent, onTogglePercent }: { camera: CameraIntrinsics; prior: CameraParameterView | null | "reading"; percent: boolean; onTogglePercent(): void }) {
  const { t } = useTranslation();
  const sphere = isSphereModel(camera.model);
  const view = cameraParameterView(camera);
  const names = sphere ? ["cx", "cy"] : view.parameterKeys;
  const priorCell = (text: (p: CameraParameterView) => string) => (prior === "reading" ? "…" : prior === null ? MISSING : text(prior));
  const cell = { padding: "2px 8px", textAlign: "right" as const };
  return (
    <table className="mono" data-testid={`camera-table-${camera.cameraId}`} style={{ borderCollapse: "collapse", fontSize: 12 }}>
      <thead>
        <tr style={{ color: palette.textLo }}>
          <th style={{ ...cell, textAlign: "left" }}>{t("info:reconstruction.parameter")}</th>
          {!sphere && <th style={cell}>{t("info:reconstruction.prior")}</th>}
          <th style={cell}>{t("info:reconstruction.refined")}</th>
          {!sphere && (
            <th style={cell}>
              {t("info:reconstruction.delta")}{" "}
              <Tooltip title={percent ? t("info:reconstruction.showAbsolute") : t("info:reconstruction.showPercent")}>
                <Button size="small" type={percent ? "primary" : "default"} onClick={onTogglePercent} data-testid="delta-percent">
                  %
                </Button>
              </Tooltip>
            </th>
          )}
        </tr>
      </thead>
      <tbody>
        <tr>
          <td style={{ ...cell, textAlign: "left" }}>{t("info:reconstruction.resolution")}</td>
          {!sphere && <td style={cell}>{priorCell((p) => `${p.width} × ${p.height}`)}</td>}
          <td style={cell}>{`${camera.width} × ${camera.height}`}</td>
          {!sphere && <td style={cell} />}
        </tr>
        {names.map((name) => {
          const refinedValue = cameraParameterValue(view, name);
          const priorValue = prior === "reading" || prior === null ? undefined : cameraParameterValue(prior, name);
          const delta = deltaText(name, priorValue, refinedValue, percent);
          return (
            <tr key={name} data-testid={`parameter-${name}`}>
              <td style={{ ...cell, textAlign: "left" }}>{name}</td>
              {!sphere && <td style={cell}>{priorCell((p) => parameterText(name, cameraParameterValue(p, name)))}</td>}
              <td style={cell}>{parameterText(name, refinedValue)}</td>
              {!sphere && (
                <td style={{ ...cell, color: delta ? DELTA_COLOURS[delta.direction] : undefined }} data-testid="delta">
                  {prior === "reading" ? "…" : delta ? DELTA_ARROWS[delta.direction] + delta.text : MISSING}
                </td>
              )}
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

function DistributionBlock({ distribution, color, format }: { distribution: Distribution | undefined; color: string; format(value: number): string }) {
  const { t } = useTranslation();
  const samples = useMemo(
    () => (distribution ? histogramSamples(distribution.histogramBinEdges, distribution.histogramCounts) : null),
    [distribution],
  );
  if (!distribution || distribution.count === 0) return <Note>{t("info:reconstruction.noDistribution")}</Note>;
  const data = (samples ?? []).map((value) => ({ group: "", value }));
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
      <Tiles
        color={color}
        tiles={[
          [t("info:reconstruction.min"), format(distribution.min)],
          [t("info:reconstruction.median"), format(distribution.median)],
          [t("info:reconstruction.mean"), format(distribution.mean)],
          [t("info:reconstruction.max"), format(distribution.max)],
        ]}
      />
      {samples && (
        <div style={{ height: 132 }} data-testid="box-plot">
          <ResponsiveBoxPlot
            data={data}
            layout="horizontal"
            quantiles={[0.05, 0.25, 0.5, 0.75, 0.95]}
            colors={[color]}
            margin={{ top: 8, right: 16, bottom: 28, left: 16 }}
            valueFormat={(value) => format(value)}
            axisLeft={null}
            enableGridY={false}
            tooltip={({ formatted }) => (
              <div style={{ background: palette.ink1, padding: 8, boxShadow: palette.shadow, fontSize: 12 }}>
                <div style={{ fontWeight: 500 }}>{t("info:plot.summary")}</div>
                <div>
                  {t("info:plot.mean")} {formatted.mean} · {t("info:plot.min")} {formatted.extrema[0]} · {t("info:plot.max")} {formatted.extrema[1]}
                </div>
                <div style={{ fontWeight: 500, marginTop: 4 }}>{t("info:plot.quantiles")}</div>
                <div>{formatted.values.join(" · ")}</div>
              </div>
            )}
          />
        </div>
      )}
    </div>
  );
}

// ---- the other cards ----

function SplatCard({ segment, onClose }: { segment: ProjectChunk; onClose(): void }) {
  const { t } = useTranslation();
  const duration = useDuration();
  const s = segment.splatInfo;
  const geo = segment.georeferenceInfo.isGeoreferenced;
  const present = geo ? s.isGeoSplatted : s.isSplatted;
  const steps = geo ? s.currentEnuTrainingIter : s.currentTrainingIter;
  const view = geo ? s.splatEnuView : s.splatView;
  const timings = geo ? s.splatEnuStepTimings : s.splatStepTimings;
  return (
    <CardFrame testId="splat-card" caption={t("info:splat.caption")} title={t("info:splat.title")} onClose={onClose}>
      {!present ? (
        <Note>{t("info:splat.none")}</Note>
      ) : (
        <>
          <Section caption={t("info:splat.training")} title={t("info:splat.trainingTitle")}>
            <Tiles
              tiles={[
                [t("info:splat.steps"), steps ? formats.integer(steps) : MISSING],
                [t("info:splat.sh"), t("info:splat.degree", { degree: s.shDegree })],
                [t("info:splat.blocks"), formats.integer(view.tiles.length > 0 ? view.tiles.length : 1)],
              ]}
            />
          </Section>
          <Section caption={t("info:splat.runtime")} title={t("info:reconstruction.runtimeTitle")}>
            <Tiles
              tiles={[
                [t("info:splat.dataset"), duration(timings?.datasetPreparationSeconds)],
                [t("info:splat.preview"), duration(timings?.previewSeconds)],
                [t("info:splat.trainingTime"), duration(timings?.trainingSeconds)],
                [t("info:splat.cleaning"), duration(timings?.cleaningSeconds)],
                [t("info:splat.conversion"), duration(timings?.conversionSeconds)],
              ]}
            />
          </Section>
        </>
      )}
    </CardFrame>
  );
}

function MeshCard({ segment, onClose }: { segment: ProjectChunk; onClose(): void }) {
  const { t } = useTranslation();
  const duration = useDuration();
  const geo = segment.georeferenceInfo.isGeoreferenced;
  const frame = geo ? segment.georeferenceInfo : segment.reconstructionInfo;
  const timings = segment.reconstructionInfo.meshifyStepTimings;
  return (
    <CardFrame testId="mesh-card" caption={t("info:mesh.caption")} title={t("info:mesh.title")} onClose={onClose}>
      {!frame.isMeshed ? (
        <Note>{t("info:mesh.none")}</Note>
      ) : (
        <>
          <Section caption={t("info:mesh.mesh")} title={t("info:mesh.summary")}>
            <Tiles tiles={[[t("info:mesh.decimated"), frame.isDecimated ? t("info:mesh.yes") : MISSING]]} />
          </Section>
          <Section caption={t("info:mesh.runtime")} title={t("info:reconstruction.runtimeTitle")}>
            <Tiles
              tiles={[
                [t("info:mesh.delaunay"), duration(timings?.delaunayMeshingSeconds)],
                [t("info:mesh.optimization"), duration(timings?.meshOptimizationSeconds)],
                [t("info:mesh.texturing"), duration(timings?.meshTexturingSeconds)],
                [t("info:mesh.decimatedTexturing"), duration(timings?.meshDecimatedTexturingSeconds)],
              ]}
            />
          </Section>
        </>
      )}
    </CardFrame>
  );
}

function OrthophotoCard({ segment, onClose }: { segment: ProjectChunk; onClose(): void }) {
  const { t } = useTranslation();
  const duration = useDuration();
  const tiling = segment.tilingInfo;
  const timings = tiling.tilingStepTimings;
  const estimate = estimatedGsd(segment.georeferenceInfo.estimatedGsdList);
  const dsmParts = [timings?.dsmSeconds, timings?.cubicProjectionExportSeconds].filter((v): v is number => typeof v === "number");
  return (
    <CardFrame testId="orthophoto-card" caption={t("info:ortho.caption")} title={t("info:ortho.title")} onClose={onClose}>
      {!tiling.hasOrthophoto ? (
        <Note>{t("info:ortho.none")}</Note>
      ) : (
        <>
          <Section caption={t("info:ortho.orthophoto")} title={t("info:ortho.gsdTitle")}>
            <Tiles
              tiles={[
                [t("info:ortho.gsdUsed"), tiling.orthophotoGsd > 0 ? formats.fixed(tiling.orthophotoGsd, 3) : MISSING],
                [t("info:ortho.gsdEstimate"), estimate === null ? MISSING : formats.fixed(estimate, 3)],
              ]}
            />
          </Section>
          <Section caption={t("info:ortho.runtime")} title={t("info:reconstruction.runtimeTitle")}>
            <Tiles
              tiles={[
                [t("info:ortho.dsm"), dsmParts.length === 0 ? MISSING : duration(dsmParts.reduce((a, b) => a + b, 0))],
                [t("info:ortho.ortho"), duration(timings?.orthorectificationSeconds)],
              ]}
            />
          </Section>
        </>
      )}
    </CardFrame>
  );
}
