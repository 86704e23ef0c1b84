import { useTranslation } from "react-i18next";
import { palette } from "../theme/palette";
import { Caption } from "./elements";
import { HintIcon } from "./HintIcon";
import { gaugeReading } from "./runtimeGauge";

const MOTION = "160ms ease";

// How long a setting takes relative to the reference one (v = 1); `hint`
// says what the reference is.
export function RuntimeGauge({ value, hint }: { value: number; hint?: string }) {
  const { t } = useTranslation("widgets");
  const reading = gaugeReading(value);
  const percent = (x: number) => `${x * 100}%`;
  return (
    <div data-testid="runtime-gauge" style={{ display: "flex", flexDirection: "column", gap: 6 }}>
      <div style={{ display: "flex", alignItems: "center", gap: 6 }}>
        <Caption>{t("runtimeGauge.title")}</Caption>
        <HintIcon hint={hint ?? t("runtimeGauge.hint")} />
        <span className="mono" data-testid="runtime-gauge-label" style={{ marginLeft: "auto", color: reading.color, fontWeight: 500 }}>
          {reading.label}
        </span>
      </div>
      <div style={{ position: "relative", height: 14 }}>
        <div style={{ position: "absolute", left: 0, right: 0, top: 4, height: 6, borderRadius: 3, background: palette.ink3 }} />
        <div
          data-testid="runtime-gauge-bar"
          style={{
            position: "absolute",
            top: 4,
            height: 6,
            left: percent(reading.barLeft),
            width: percent(reading.barWidth),
            background: reading.color,
            transition: `left ${MOTION}, width ${MOTION}, background ${MOTION}`,
          }}
        />
        <div style={{ position: "absolute", left: "50%", top: 2, width: 1, height: 10, background: palette.lineHi }} />
        <div
          data-testid="runtime-gauge-marker"
          style={{
            position: "absolute",
            top: 0,
            width: 4,
            height: 14,
            marginLeft: -2,
            borderRadius: 2,
            left: percent(reading.position),
            background: reading.color,
            transition: `left ${MOTION}, background ${MOTION}`,
          }}
        />
      </div>
      <div style={{ display: "flex", justifyContent: "space-between" }}>
        <Caption>{t("runtimeGauge.faster")}</Caption>
        <Caption>{t("runtimeGauge.reference")}</Caption>
        <Caption>{t("runtimeGauge.slower")}</Caption>
      </div>
    </div>
  );
}
