// The option dialogs of densification, splat training and the orthophoto.
// Each collects values and hands them to its caller; the densify and splat
// dialogs start from their defaults each time they open, the orthophoto
// dialog keeps the GSD typed last while the workspace stays open.
import { Alert, Button, InputNumber, Modal, Popconfirm, Segmented, Select, Switch, Tooltip, type ButtonProps } from "antd";
import { useEffect, useState, type ReactNode } from "react";
import { Trans, useTranslation } from "react-i18next";
import { formats } from "../../i18n";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { palette } from "../../theme/palette";
import { Caption, DialogHeader, RuntimeGauge } from "../../widgets";
import {
  DEFAULT_SPLAT_OPTIONS,
  defaultDensifyOptions,
  DENSIFY_MODES,
  DENSIFY_REFINEMENTS,
  densifyRelativeRuntime,
  GSD_MAX,
  GSD_MIN,
  GSD_STEP,
  gsdEstimate,
  realtimeAvailable,
  SH_DEGREES,
  shCoefficients,
  shownQuality,
  splatRelativeRuntime,
  TRAINING_LEVELS,
  TRAINING_STEPS,
  UNDISTORTION_QUALITIES,
  baselineQuality,
  type DensifyOptions,
  type SplatOptions,
} from "./model";

const WIDTH = 560;

function Row({ title, hint, aside, children }: { title: string; hint: string; aside?: ReactNode; children: ReactNode }) {
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
      <div style={{ display: "flex", alignItems: "center", gap: 6 }}>
        <Caption>{title}</Caption>
        <span style={{ marginLeft: "auto", color: palette.textMid }}>{aside}</span>
      </div>
      {children}
      <div style={{ color: palette.textMid, fontSize: 12 }}>{hint}</div>
    </div>
  );
}

function OptionsModal({ open, caption, title, footer, onCancel, children }: { open: boolean; caption: string; title: string; footer: ReactNode; onCancel(): void; children: ReactNode }) {
  return (
    <Modal open={open} width={WIDTH} centered destroyOnHidden onCancel={onCancel} title={<DialogHeader caption={caption} title={title} />} footer={footer}>
      {children}
    </Modal>
  );
}

function Footer({ cancel, confirm, onCancel, onConfirm, testId }: { cancel: string; confirm: string; onCancel(): void; onConfirm(): void; testId: string }) {
  return (
    <>
      <Button onClick={onCancel}>{cancel}</Button>
      <Button type="primary" data-testid={testId} onClick={onConfirm}>
        {confirm}
      </Button>
    </>
  );
}

// ---- Densify -------------------------------------------------------------------

export interface DensifyOptionsDialogProps {
  open: boolean;
  deviceType: ProjectChunk["imageOriginDeviceType"];
  onConfirm(options: DensifyOptions): void;
  onCancel(): void;
}

export function DensifyOptionsDialog({ open, deviceType, onConfirm, onCancel }: DensifyOptionsDialogProps) {
  const { t } = useTranslation("processing");
  const spherical = deviceType === "rgbSphere";
  const [options, setOptions] = useState(() => defaultDensifyOptions(spherical));
  useEffect(() => {
    if (open) setOptions(defaultDensifyOptions(spherical));
  }, [open, spherical]);
  const quality = shownQuality(options.quality);
  const modeLabel = t(`mode.${options.mode}`);
  const relative = densifyRelativeRuntime({ ...options, quality }, spherical);
  return (
    <OptionsModal
      open={open}
      onCancel={onCancel}
      caption={t("densify.caption")}
      title={t("densify.title")}
      footer={<Footer cancel={t("densify.cancel")} confirm={t("densify.confirm")} onCancel={onCancel} onConfirm={() => onConfirm({ ...options, quality })} testId="densify-confirm" />}
    >
      <div data-testid="densify-options" style={{ display: "flex", flexDirection: "column", gap: 16 }}>
        <Row title={t("densify.mode")} hint={t(`densify.modeHint.${options.mode}`, { mode: modeLabel })}>
          <Segmented
            data-testid="densify-mode"
            block
            value={options.mode}
            options={DENSIFY_MODES.map((value) => ({ value, label: t(`mode.${value}`) }))}
            onChange={(mode) => setOptions((old) => ({ ...old, mode }))}
          />
        </Row>
        <Row title={t("densify.refinementTitle")} hint={t(`densify.refinementHint.${options.refinement}`)}>
          <Segmented
            data-testid="densify-refinement"
            block
            value={options.refinement}
            options={DENSIFY_REFINEMENTS.map((value) => ({ value, label: t(`refinement.${value}`) }))}
            onChange={(refinement) => setOptions((old) => ({ ...old, refinement }))}
          />
        </Row>
        <Row title={t("densify.quality")} hint={t("densify.qualityHint")} aside={<span data-testid="quality-pixels">{t(`quality.${quality}.pixels`)}</span>}>
          <Segmented
            data-testid="densify-quality"
            block
            value={quality}
            options={UNDISTORTION_QUALITIES.map((value) => ({ value, label: t(`quality.${value}.label`) }))}
            onChange={(value) => setOptions((old) => ({ ...old, quality: value }))}
          />
        </Row>
        {spherical && (
          <Alert
            type="info"
            showIcon
            data-testid="spherical-notice"
            title={<Trans t={t} i18nKey="densify.spherical" values={{ quality: t("quality.max.label") }} components={{ b: <b /> }} />}
          />
        )}
        <RuntimeGauge
          value={relative}
          hint={t("densify.runtimeHint", {
            quality: t(`quality.${baselineQuality(spherical)}.label`),
            mode: t("mode.normal"),
            refinement: t("refinement.pixel"),
          })}
        />
      </div>
    </OptionsModal>
  );
}

// ---- Splat -----------------------------------------------------------------------

export interface SplatOptionsDialogProps {
  open: boolean;
  capturePositions: number;
  spherical: boolean;
  // The options with the effective real-time choice.
  onConfirm(options: SplatOptions): void;
  onCancel(): void;
}

export function SplatOptionsDialog({ open, capturePositions, spherical, onConfirm, onCancel }: SplatOptionsDialogProps) {
  const { t } = useTranslation("processing");
  const [options, setOptions] = useState(DEFAULT_SPLAT_OPTIONS);
  useEffect(() => {
    if (open) setOptions(DEFAULT_SPLAT_OPTIONS);
  }, [open]);
  const available = realtimeAvailable(capturePositions, spherical);
  const realtime = available && options.viewRealtimeUpdates;
  const set = (change: Partial<SplatOptions>) => setOptions((old) => ({ ...old, ...change }));
  const realtimeHint = !available
    ? t("splat.realtimeUnavailable")
    : options.viewRealtimeUpdates
      ? t("splat.realtimeHint.on")
      : options.runPreview
        ? t("splat.realtimeHint.offWithPreview")
        : t("splat.realtimeHint.offWithoutPreview");
  return (
    <OptionsModal
      open={open}
      onCancel={onCancel}
      caption={t("splat.caption")}
      title={t("splat.title")}
      footer={
        <Footer
          cancel={t("splat.cancel")}
          confirm={t("splat.confirm")}
          onCancel={onCancel}
          onConfirm={() => onConfirm({ ...options, viewRealtimeUpdates: realtime })}
          testId="splat-confirm"
        />
      }
    >
      <div data-testid="splat-options" style={{ display: "flex", flexDirection: "column", gap: 16 }}>
        <Row
          title={t("splat.preview")}
          hint={t(options.runPreview ? "splat.previewHint.on" : "splat.previewHint.off")}
          aside={<Switch data-testid="splat-preview" checked={options.runPreview} onChange={(runPreview) => set({ runPreview })} />}
        >
          {null}
        </Row>
        <Row
          title={t("splat.realtime")}
          hint={realtimeHint}
          aside={
            <Tooltip title={available ? undefined : t("splat.realtimeUnavailable")}>
              <Switch
                data-testid="splat-realtime"
                disabled={!available}
                checked={options.viewRealtimeUpdates}
                onChange={(viewRealtimeUpdates) => set({ viewRealtimeUpdates })}
              />
            </Tooltip>
          }
        >
          {realtime && <Alert type="warning" showIcon data-testid="realtime-warning" title={t("splat.realtimeWarning")} />}
        </Row>
        <Row
          title={t("splat.training")}
          hint={t("splat.trainingHint")}
          aside={t("splat.steps", { count: TRAINING_STEPS[options.trainingLevel] })}
        >
          <Segmented
            data-testid="splat-training"
            block
            value={options.trainingLevel}
            options={TRAINING_LEVELS.map((value) => ({ value, label: t(`training.${value}`) }))}
            onChange={(trainingLevel) => set({ trainingLevel })}
          />
        </Row>
        <Row
          title={t("splat.degree")}
          hint={t(options.shDegree === 0 ? "splat.degreeHint.flat" : "splat.degreeHint.higher")}
          aside={t("splat.coefficients", { count: shCoefficients(options.shDegree) })}
        >
          <Segmented
            data-testid="splat-degree"
            block
            value={options.shDegree}
            options={SH_DEGREES.map((value) => ({ value, label: String(value) }))}
            onChange={(shDegree) => set({ shDegree: Number(shDegree) })}
          />
        </Row>
        <RuntimeGauge value={splatRelativeRuntime(options, realtime)} hint={t("splat.runtimeHint", { degree: 1 })} />
      </div>
    </OptionsModal>
  );
}

// ---- Orthophoto ----------------------------------------------------------------

export interface OrthophotoDialogProps {
  open: boolean;
  tilingInfo: ProjectChunk["tilingInfo"];
  estimatedGsdList: ProjectChunk["georeferenceInfo"]["estimatedGsdList"];
  // The GSD in metres per pixel, or null for automatic.
  onConfirm(gsd: number | null): void;
  onCancel(): void;
}

export function OrthophotoDialog({ open, tilingInfo, estimatedGsdList, onConfirm, onCancel }: OrthophotoDialogProps) {
  const { t } = useTranslation("processing");
  const [gsd, setGsd] = useState<number | null>(null);
  const estimate = gsdEstimate(estimatedGsdList);
  const placeholder = estimate === null ? t("orthophoto.auto") : t("orthophoto.autoEstimate", { gsd: formats.fixed(estimate, 3) });
  const existing = tilingInfo.hasOrthophoto;
  const confirm = () => onConfirm(gsd);
  return (
    <Modal
      open={open}
      width={WIDTH}
      centered
      onCancel={onCancel}
      title={<DialogHeader caption={t("orthophoto.caption")} title={t("orthophoto.title")} />}
      footer={
        <>
          <Button onClick={onCancel}>{t("orthophoto.cancel")}</Button>
          {existing ? (
            <Popconfirm
              title={t("orthophoto.confirmTitle")}
              description={t("orthophoto.confirmText")}
              okText={t("orthophoto.confirmYes")}
              okButtonProps={{ danger: true, "data-testid": "orthophoto-regenerate-yes" } as ButtonProps}
              cancelText={t("orthophoto.cancel")}
              onConfirm={confirm}
            >
              <Button type="primary" data-testid="orthophoto-confirm">
                {t("orthophoto.regenerate")}
              </Button>
            </Popconfirm>
          ) : (
            <Button type="primary" data-testid="orthophoto-confirm" onClick={confirm}>
              {t("orthophoto.generate")}
            </Button>
          )}
        </>
      }
    >
      <div data-testid="orthophoto-options" style={{ display: "flex", flexDirection: "column", gap: 16 }}>
        <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
          <Caption>{t("orthophoto.direction")}</Caption>
          <Select
            disabled
            value="down"
            options={["left", "right", "down", "all"].map((value) => ({ value, label: t(`orthophoto.directions.${value}`) }))}
          />
        </div>
        <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
          <Caption>{t("orthophoto.gsd")}</Caption>
          <InputNumber
            data-testid="orthophoto-gsd"
            style={{ width: "100%" }}
            min={GSD_MIN}
            max={GSD_MAX}
            step={GSD_STEP}
            value={gsd}
            placeholder={placeholder}
            suffix={t("orthophoto.unit")}
            onChange={(value) => setGsd(typeof value === "number" && Number.isFinite(value) ? value : null)}
          />
        </div>
        {existing && (
          <Alert
            type="warning"
            showIcon
            data-testid="orthophoto-overwrite"
            title={t("orthophoto.overwriteTitle")}
            description={
              <>
                {tilingInfo.orthophotoGsd > 0 && (
                  <div>
                    <Trans t={t} i18nKey="orthophoto.previousGsd" values={{ gsd: formats.fixed(tilingInfo.orthophotoGsd, 3) }} components={{ b: <b /> }} />
                  </div>
                )}
                <div>{t("orthophoto.overwrite")}</div>
              </>
            }
          />
        )}
      </div>
    </Modal>
  );
}
