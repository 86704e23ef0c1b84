import { render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { initI18n } from "../i18n";
import { palette } from "../theme/palette";
import { RuntimeGauge } from "./RuntimeGauge";
import { gaugeReading } from "./runtimeGauge";

const i18n = initI18n();

describe("RuntimeGauge", () => {
  it.each([
    // v, position, bar left, bar width, colour, label
    { v: 0.2, position: 0.015, barLeft: 0.015, barWidth: 0.485, color: palette.green, label: "0.2×" },
    { v: 0.5, position: 0.2847, barLeft: 0.2847, barWidth: 0.2153, color: palette.green, label: "0.5×" },
    { v: 1, position: 0.5, barLeft: 0.5, barWidth: 0, color: palette.cyanDeep, label: "1×" },
    { v: 1.5, position: 0.6260, barLeft: 0.5, barWidth: 0.1260, color: palette.cyanDeep, label: "1.5×" },
    { v: 3, position: 0.8413, barLeft: 0.5, barWidth: 0.3413, color: palette.amber, label: "3×" },
    { v: 5, position: 0.985, barLeft: 0.5, barWidth: 0.485, color: palette.red, label: "5×" },
    { v: 25, position: 0.985, barLeft: 0.5, barWidth: 0.485, color: palette.red, label: "25×" },
  ])("v = $v", ({ v, position, barLeft, barWidth, color, label }) => {
    const reading = gaugeReading(v);
    expect(reading.position).toBeCloseTo(position, 4);
    expect(reading.barLeft).toBeCloseTo(barLeft, 4);
    expect(reading.barWidth).toBeCloseTo(barWidth, 4);
    expect(reading.color).toBe(color);
    expect(reading.label).toBe(label);

    const { unmount } = render(
      <I18nextProvider i18n={i18n}>
        <RuntimeGauge value={v} />
      </I18nextProvider>,
    );
    expect(screen.getByTestId("runtime-gauge-label").textContent).toBe(label);
    expect(parseFloat(screen.getByTestId("runtime-gauge-marker").style.left)).toBeCloseTo(position * 100, 2);
    expect(screen.getByText("Estimated runtime")).toBeTruthy();
    for (const text of ["Faster", "1×", "Slower"]) expect(screen.getAllByText(text).length).toBeGreaterThan(0);
    unmount();
  });

  it("rounds below 1 to two decimals and from 1 on to one", () => {
    expect(gaugeReading(0.333).label).toBe("0.33×");
    expect(gaugeReading(2.46).label).toBe("2.5×");
    expect(gaugeReading(1234).label).toBe("1,234×");
  });

  it("shows a dash for a missing or impossible value", () => {
    for (const v of [Number.NaN, 0, -1, Number.POSITIVE_INFINITY]) {
      expect(gaugeReading(v)).toMatchObject({ label: "—", position: 0.5, barWidth: 0 });
    }
  });
});
