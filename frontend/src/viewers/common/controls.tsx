// The panel widgets the viewers share: the controls drawer with its panel
// header, titled section cards, key and value rows, slider rows with a
// reset, and the centred loading card.
//
//   <ControlsDrawer open title description onClose>
//     <SectionCard title>
//       <SliderRow label value defaultValue min max step decimals onChange />
//       <KeyValueRow label value />
//   <LoadingOverlay><LoadingCard title detail percent hint /></LoadingOverlay>
import { Button, Drawer, Progress, Slider, Spin } from "antd";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { palette } from "../../theme/palette";
import { Caption } from "../../widgets";

/** The caption "Viewer", a title and a description. */
export function PanelHeader({ title, description }: { title: ReactNode; description?: ReactNode }) {
  const { t } = useTranslation("viewer");
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 4 }}>
      <Caption>{t("viewer:controls.caption")}</Caption>
      <div style={{ fontSize: 16, fontWeight: 600, color: palette.textHi }}>{title}</div>
      {description && <div style={{ color: palette.textMid, fontSize: 12 }}>{description}</div>}
    </div>
  );
}

/** A drawer of width 420 on the right with the panel header. */
export function ControlsDrawer(props: { open: boolean; title: ReactNode; description?: ReactNode; onClose(): void; children: ReactNode }) {
  return (
    <Drawer
      open={props.open}
      onClose={props.onClose}
      placement="right"
      size={420}
      mask={false}
      title={<PanelHeader title={props.title} description={props.description} />}
      data-testid="viewer-controls"
    >
      <div style={{ display: "flex", flexDirection: "column", gap: 12 }}>{props.children}</div>
    </Drawer>
  );
}

export function SectionCard({ title, children }: { title: ReactNode; children: ReactNode }) {
  return (
    <section style={{ border: `1px solid ${palette.line}`, borderRadius: 6, padding: 12, background: palette.ink2 }}>
      <div style={{ marginBottom: 8 }}>
        <Caption>{title}</Caption>
      </div>
      <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>{children}</div>
    </section>
  );
}

export function KeyValueRow({ label, value, testId }: { label: ReactNode; value: ReactNode; testId?: string }) {
  return (
    <div style={{ display: "flex", justifyContent: "space-between", gap: 12 }}>
      <span style={{ color: palette.textMid }}>{label}</span>
      <span className="mono" data-testid={testId}>
        {value}
      </span>
    </div>
  );
}

export interface SliderRowProps {
  label: ReactNode;
  value: number;
  defaultValue: number;
  min: number;
  max: number;
  step: number;
  /** Decimals of the shown value. */
  decimals: number;
  disabled?: boolean;
  hint?: ReactNode;
  onChange(value: number): void;
  testId?: string;
}

/** A labelled slider showing its value, with "Reset" disabled at the default. */
export function SliderRow(props: SliderRowProps) {
  const { t } = useTranslation("viewer");
  return (
    <div data-testid={props.testId}>
      <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center", gap: 8 }}>
        <span>{props.label}</span>
        <span style={{ display: "flex", alignItems: "center", gap: 8 }}>
          <span className="mono">{props.value.toFixed(props.decimals)}</span>
          <Button size="small" disabled={props.disabled || props.value === props.defaultValue} onClick={() => props.onChange(props.defaultValue)}>
            {t("viewer:controls.reset")}
          </Button>
        </span>
      </div>
      <Slider
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        disabled={props.disabled}
        onChange={(value: number) => props.onChange(value)}
        tooltip={{ formatter: (value) => (value ?? 0).toFixed(props.decimals) }}
      />
      {props.hint && <div style={{ color: palette.textLo, fontSize: 12 }}>{props.hint}</div>}
    </div>
  );
}

export interface LoadingCardProps {
  title: ReactNode;
  /** The detail line; an ellipsis when missing. */
  detail?: ReactNode | null;
  /** A progress bar when given, else a spinner. */
  percent?: number | null;
  hint?: ReactNode;
  children?: ReactNode;
}

/** The centred card of a loading or running step, with the caption "Loading". */
export function LoadingCard({ title, detail, percent, hint, children }: LoadingCardProps) {
  const { t } = useTranslation("viewer");
  return (
    <div
      data-testid="viewer-loading"
      style={{ background: palette.ink1, boxShadow: palette.shadow, borderRadius: 8, padding: 20, width: 360, display: "flex", flexDirection: "column", gap: 8 }}
    >
      <Caption>{t("viewer:loading.caption")}</Caption>
      <div style={{ fontSize: 16, fontWeight: 600, color: palette.textHi }}>{title}</div>
      <div style={{ color: palette.textMid }}>{detail ?? "…"}</div>
      {typeof percent === "number" && Number.isFinite(percent) ? <Progress percent={percent} size="small" /> : <Spin size="small" />}
      {hint && <div style={{ color: palette.textLo, fontSize: 12 }}>{hint}</div>}
      {children}
    </div>
  );
}

/** Centres its card over the viewer (which must be positioned). */
export function LoadingOverlay({ children }: { children: ReactNode }) {
  return (
    <div style={{ position: "absolute", inset: 0, display: "flex", alignItems: "center", justifyContent: "center", pointerEvents: "none", zIndex: 5 }}>
      <div style={{ pointerEvents: "auto" }}>{children}</div>
    </div>
  );
}
