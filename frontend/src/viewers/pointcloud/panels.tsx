// The panels of the point-cloud screen: the index prompt, the class panel
// (legend, classification progress and the replace question), the
// controls drawer and the volume controls of the measurement readout.
import { EyeInvisibleOutlined, EyeOutlined } from "@ant-design/icons";
import { Button, InputNumber, Progress, Segmented, Tooltip } from "antd";
import { useTranslation } from "react-i18next";
import { measureFormats, type MeasureFrame } from "../common/formats";
import { ControlsDrawer, KeyValueRow, LoadingCard, SectionCard, SliderRow } from "../common/controls";
import { canRunVolume, volumeChunks, type BaseMode, type MeasureState } from "../common/measurement";
import { volumeReadout } from "../common/readout";
import type { ClassCount } from "./loading";
import { classColour, className } from "./palette";
import type { ClassifierState, IndexBuildState, Text } from "./runs";
import { cameraSizeDecimals } from "./scene";
import type { IndexPrompt } from "./loading";

const dark = { background: "rgba(20,24,31,0.85)", color: "#fff", padding: 8, borderRadius: 4 } as const;

export function IndexPromptCard(props: { prompts: IndexPrompt[]; build: IndexBuildState; onBuild(): void }) {
  const { t } = useTranslation("pointcloud");
  const tt = (text: Text | null) => (text ? t(text.key, text.values) : undefined);
  const { build, prompts } = props;
  if (build.busy) {
    return (
      <LoadingCard
        title={t("pointcloud:index.building", { stage: tt(build.stage) })}
        detail={[build.chunkName, tt(build.detail)].filter(Boolean).join(" · ") || null}
        percent={build.percent}
        hint={t("pointcloud:index.buildingNote")}
      />
    );
  }
  if (build.error !== null) {
    return (
      <LoadingCard title={t("pointcloud:index.failed")} detail={build.error} percent={null}>
        <Button type="primary" onClick={props.onBuild}>
          {t("pointcloud:index.retry")}
        </Button>
      </LoadingCard>
    );
  }
  const points = prompts.reduce((sum, p) => sum + p.pointCount, 0);
  const stale = prompts.some((p) => p.state !== "missing");
  return (
    <div data-testid="pointcloud-index-prompt" style={{ background: "#fff", borderRadius: 8, padding: 20, width: 380, display: "flex", flexDirection: "column", gap: 8 }}>
      <strong>{t("pointcloud:index.needsIndex", { count: prompts.length })}</strong>
      <span>{t(stale ? "pointcloud:index.explanationStale" : "pointcloud:index.explanationMissing", { points: measureFormats.count(points) })}</span>
      <Button type="primary" onClick={props.onBuild}>
        {t("pointcloud:index.build")}
      </Button>
    </div>
  );
}

export interface ClassPanelProps {
  legend: ClassCount[] | null;
  hidden: ReadonlySet<number>;
  highlight: number | null;
  onHighlight(code: number | null): void;
  onToggleHidden(code: number): void;
  classifier: ClassifierState;
  asking: boolean;
  onAnswer(replace: boolean): void;
}

/** The legend, the classifier's progress and the replace question in one panel; null when all are empty. */
export function ClassPanel(props: ClassPanelProps) {
  const { t } = useTranslation("pointcloud");
  const { classifier } = props;
  if (!props.legend?.length && !classifier.busy && !props.asking) return null;
  return (
    <div data-testid="pointcloud-legend" style={{ ...dark, display: "flex", flexDirection: "column", gap: 4, minWidth: 220 }}>
      {props.asking && (
        <div data-testid="pointcloud-replace-question">
          <div>{t("pointcloud:classify.replaceQuestion")}</div>
          <div style={{ display: "flex", gap: 6, marginTop: 6, justifyContent: "flex-end" }}>
            <Button size="small" onClick={() => props.onAnswer(false)}>
              {t("pointcloud:classify.cancel")}
            </Button>
            <Button size="small" type="primary" onClick={() => props.onAnswer(true)}>
              {t("pointcloud:classify.replace")}
            </Button>
          </div>
        </div>
      )}
      {classifier.busy && (
        <div data-testid="pointcloud-classifier">
          <div>
            {classifier.total > 1
              ? t("pointcloud:classify.segmentOf", { name: classifier.chunkName, current: classifier.current, total: classifier.total })
              : classifier.chunkName}
          </div>
          <div>{t(classifier.phase === "streams" ? "pointcloud:classify.stageStreams" : "pointcloud:classify.stageClassify")}</div>
          <Progress percent={classifier.percent ?? 0} size="small" status="active" />
        </div>
      )}
      {props.legend && props.legend.length > 0 && (
        <>
          <strong>{t("pointcloud:legend.title")}</strong>
          {props.legend.map(({ code, count }) => {
            const name = className(code);
            const label = t(name.key, name.values);
            const [r, g, b] = classColour(code);
            const hidden = props.hidden.has(code);
            const dimmed = hidden || (props.highlight !== null && props.highlight !== code);
            const toggle = () => props.onHighlight(props.highlight === code ? null : code);
            return (
              <div key={code} style={{ display: "flex", gap: 6, alignItems: "center", opacity: dimmed ? 0.45 : 1 }}>
                <span style={{ width: 10, height: 10, background: `rgb(${r},${g},${b})`, display: "inline-block" }} />
                <Tooltip title={t("pointcloud:legend.highlight", { name: label })}>
                  <span
                    role="button"
                    tabIndex={0}
                    style={{ flex: 1, cursor: "pointer" }}
                    onClick={toggle}
                    onKeyDown={(event) => {
                      if (event.key === "Enter" || event.key === " ") {
                        event.preventDefault();
                        toggle();
                      }
                    }}
                  >
                    {label} · {measureFormats.count(count)}
                  </span>
                </Tooltip>
                <Tooltip title={hidden ? t("pointcloud:legend.show", { name: label }) : t("pointcloud:legend.hide", { name: label })}>
                  <Button
                    size="small"
                    type="text"
                    style={{ color: "#fff" }}
                    aria-label={hidden ? t("pointcloud:legend.show", { name: label }) : t("pointcloud:legend.hide", { name: label })}
                    icon={hidden ? <EyeInvisibleOutlined /> : <EyeOutlined />}
                    onClick={() => props.onToggleHidden(code)}
                  />
                </Tooltip>
              </div>
            );
          })}
          {props.highlight !== null && (
            <Button size="small" onClick={() => props.onHighlight(null)}>
              {t("pointcloud:legend.clearHighlight")}
            </Button>
          )}
          <span style={{ fontSize: 11, opacity: 0.75 }}>{t("pointcloud:legend.hint")}</span>
        </>
      )}
    </div>
  );
}

export interface Sizes {
  pointSize: number;
  cameraSize: number;
  pathWidth: number;
  /** In points. */
  pointBudget: number;
}

export interface Statistics {
  mode: "sparse" | "dense" | "sparseGeo" | "denseGeo";
  pointClouds: number;
  streamedClouds: number;
  cameraPoses: number;
  totalPoints: number;
  residentPoints: number;
  failedChunks: number;
}

export const DEFAULT_POINT_SIZE = 1;
export const DEFAULT_PATH_WIDTH = 2;
export const DEFAULT_POINT_BUDGET = 6_000_000;

export function ControlsPanel(props: {
  open: boolean;
  onClose(): void;
  sizes: Sizes;
  defaultCameraSize: number;
  showCameras: boolean;
  showPath: boolean;
  onSizes(sizes: Partial<Sizes>): void;
  stats: Statistics;
}) {
  const { t } = useTranslation("pointcloud");
  const { sizes, stats } = props;
  const f = measureFormats;
  return (
    <ControlsDrawer open={props.open} onClose={props.onClose} title={t("pointcloud:controls.title")}>
      <SectionCard title={t("pointcloud:controls.levelOfDetail")}>
        <SliderRow
          testId="pointcloud-budget"
          label={t("pointcloud:controls.pointBudget")}
          value={sizes.pointBudget / 1e6}
          defaultValue={DEFAULT_POINT_BUDGET / 1e6}
          min={0.5}
          max={20}
          step={0.25}
          decimals={2}
          hint={t("pointcloud:controls.pointBudgetHint")}
          onChange={(millions) => props.onSizes({ pointBudget: Math.round(millions * 1e6) })}
        />
      </SectionCard>
      <SectionCard title={t("pointcloud:controls.sizing")}>
        <SliderRow
          label={t("pointcloud:controls.pointSize")}
          value={sizes.pointSize}
          defaultValue={DEFAULT_POINT_SIZE}
          min={0.1}
          max={10}
          step={0.1}
          decimals={1}
          onChange={(pointSize) => props.onSizes({ pointSize })}
        />
        <SliderRow
          label={t("pointcloud:controls.cameraSize")}
          value={sizes.cameraSize}
          defaultValue={props.defaultCameraSize}
          min={0.1 * props.defaultCameraSize}
          max={5 * props.defaultCameraSize}
          step={(4.9 * props.defaultCameraSize) / 100}
          decimals={cameraSizeDecimals(props.defaultCameraSize)}
          disabled={!props.showCameras}
          onChange={(cameraSize) => props.onSizes({ cameraSize })}
        />
        <SliderRow
          label={t("pointcloud:controls.pathWidth")}
          value={sizes.pathWidth}
          defaultValue={DEFAULT_PATH_WIDTH}
          min={0.5}
          max={10}
          step={0.5}
          decimals={1}
          disabled={!props.showPath}
          onChange={(pathWidth) => props.onSizes({ pathWidth })}
        />
      </SectionCard>
      <SectionCard title={t("pointcloud:controls.statistics")}>
        <KeyValueRow label={t("pointcloud:controls.mode")} value={t(`pointcloud:controls.modes.${stats.mode}`)} />
        <KeyValueRow
          label={t("pointcloud:controls.pointClouds")}
          value={stats.streamedClouds > 0 ? t("pointcloud:controls.pointCloudsStreamed", { total: f.count(stats.pointClouds), streamed: f.count(stats.streamedClouds) }) : f.count(stats.pointClouds)}
        />
        <KeyValueRow label={t("pointcloud:controls.cameraPoses")} value={f.count(stats.cameraPoses)} />
        <KeyValueRow label={t("pointcloud:controls.totalPoints")} value={f.count(stats.totalPoints)} testId="pointcloud-total-points" />
        {stats.streamedClouds > 0 && <KeyValueRow label={t("pointcloud:controls.pointsOnScreen")} value={f.count(stats.residentPoints)} />}
        {stats.failedChunks > 0 && <KeyValueRow label={t("pointcloud:controls.failedToLoad")} value={f.count(stats.failedChunks)} />}
      </SectionCard>
    </ControlsDrawer>
  );
}

/** The volume tool's base choice, cell size, Compute button, progress and result under the readout rows. */
export function VolumeControls({ state, frame }: { state: MeasureState & { setBaseMode(mode: BaseMode): void; setGsd(gsd: number): void; runVolume(): Promise<void> }; frame: MeasureFrame }) {
  const { t } = useTranslation("measure");
  const volume = state.volumeState;
  const base = state.baseMode;
  return (
    <div data-testid="measure-volume" style={{ display: "flex", flexDirection: "column", gap: 6, marginTop: 6 }}>
      <Segmented<BaseMode["mode"]>
        size="small"
        value={base.mode}
        onChange={(mode) => state.setBaseMode(mode === "fixed" ? { mode, elevation: base.mode === "fixed" ? base.elevation : 0 } : { mode })}
        options={[
          { value: "bestFitPlane", label: t("measure:volume.plane") },
          { value: "lowestPoint", label: t("measure:volume.lowest") },
          { value: "fixed", label: t("measure:volume.fixed") },
        ]}
      />
      {base.mode === "fixed" && (
        <label style={{ display: "flex", justifyContent: "space-between", gap: 8 }}>
          {t("measure:volume.elevation")}
          <InputNumber size="small" step={0.1} value={base.elevation} onChange={(value) => state.setBaseMode({ mode: "fixed", elevation: typeof value === "number" ? value : 0 })} />
        </label>
      )}
      <label style={{ display: "flex", justifyContent: "space-between", gap: 8 }}>
        {t("measure:volume.cellSize")}
        <InputNumber
          size="small"
          aria-label={t("measure:volume.cellSize")}
          min={0.01}
          max={50}
          step={0.05}
          value={state.gsd}
          onChange={(value) => state.setGsd(typeof value === "number" && value > 0 ? value : 0.1)}
        />
      </label>
      <Button size="small" type="primary" disabled={!canRunVolume(state, frame)} onClick={() => void state.runVolume()}>
        {t("measure:volume.compute")}
      </Button>
      {volume.state === "running" && (
        <div>
          <Progress percent={volume.percent ?? 0} size="small" status="active" />
          {volume.progress
            ? t("measure:volume.readingProgress", { points: measureFormats.count(volume.progress.points), total: measureFormats.count(volume.progress.totalPoints) })
            : t("measure:volume.readingStarting")}
        </div>
      )}
      {volume.state === "failed" && <div data-testid="measure-volume-error">{volume.message}</div>}
      {volume.state === "done" && <VolumeResultRows result={volume} frame={frame} />}
      {volumeChunks(state).length > 1 && <div>{t("measure:volume.spansClouds")}</div>}
    </div>
  );
}

function VolumeResultRows({ result, frame }: { result: Extract<MeasureState["volumeState"], { state: "done" }>; frame: MeasureFrame }) {
  const { t } = useTranslation("measure");
  const shown = volumeReadout(result.result, result.chunkName, frame);
  return (
    <div data-testid="measure-volume-result">
      {shown.rows.map((row) => (
        <div key={row.label} style={{ display: "flex", justifyContent: "space-between", gap: 12, fontWeight: row.emphasised ? 600 : 400 }}>
          <span>{t(`measure:${row.label}`)}</span>
          <span data-testid={`measure-${row.label}`}>{row.value}</span>
        </div>
      ))}
      <div style={{ display: "flex", justifyContent: "space-between", gap: 12, color: shown.hasVoids ? "#F59E0B" : undefined }}>
        <span>{t("measure:volume.cells")}</span>
        <span>{t("measure:volume.cellsValue", shown.cells)}</span>
      </div>
      {shown.voidPercent !== null && <div>{t("measure:volume.voidCells", { percent: shown.voidPercent })}</div>}
      <div style={{ fontSize: 11, opacity: 0.8 }}>{t("measure:volume.summary", shown.summary)}</div>
    </div>
  );
}
