import { fireEvent, render, screen, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { initI18n } from "../../i18n";
import { chunk } from "../../state/testing/records";
import { prepareToolkitTests } from "../../testing/antd";
import { ResetDialog, ResumeDialog } from "./ConfirmDialogs";
import type { DensifyOptions, SplatOptions, Workflow } from "./model";
import { DensifyOptionsDialog, OrthophotoDialog, SplatOptionsDialog } from "./OptionsDialogs";

const i18n = initI18n();
prepareToolkitTests();
const wrap = (node: React.ReactNode) => render(<I18nextProvider i18n={i18n}>{node}</I18nextProvider>);
const gauge = () => screen.getByTestId("runtime-gauge-label").textContent;
const pick = (testId: string, label: string) => fireEvent.click(within(screen.getByTestId(testId)).getByText(label));

describe("the densify options", () => {
  it.each([
    { name: "frame camera, defaults", device: "rgbCamera", picks: [], gauge: "1×", sent: { quality: "high", mode: "normal", refinement: "pixel" } },
    {
      name: "frame camera, everything up",
      device: "rgbCamera",
      picks: [["densify-quality", "Full"], ["densify-mode", "Fine"], ["densify-refinement", "Subpixel"]],
      gauge: "5×",
      sent: { quality: "max", mode: "fine", refinement: "subpixel" },
    },
    { name: "spherical, defaults", device: "rgbSphere", picks: [], gauge: "1×", sent: { quality: "max", mode: "normal", refinement: "pixel" } },
    { name: "spherical, coarse", device: "rgbSphere", picks: [["densify-quality", "Coarse"]], gauge: "0.07×", sent: { quality: "low", mode: "normal", refinement: "pixel" } },
  ] as const)("$name", ({ device, picks, gauge: shown, sent }) => {
    const confirmed: DensifyOptions[] = [];
    wrap(<DensifyOptionsDialog open deviceType={device} onCancel={() => undefined} onConfirm={(options) => confirmed.push(options)} />);
    for (const [testId, label] of picks) pick(testId, label);
    expect(gauge()).toBe(shown);
    expect(screen.queryByTestId("spherical-notice") !== null).toBe(device === "rgbSphere");
    fireEvent.click(screen.getByTestId("densify-confirm"));
    expect(confirmed).toEqual([sent]);
  });

  it("shows the chosen size's pixel hint and the spherical notice naming Full", () => {
    wrap(<DensifyOptionsDialog open deviceType="rgbSphere" onCancel={() => undefined} onConfirm={() => undefined} />);
    expect(screen.getByTestId("quality-pixels").textContent).toBe("every pixel");
    expect(screen.getByTestId("spherical-notice").textContent).toContain("full resolution (Full) is recommended");
  });
});

describe("the splat options", () => {
  it.each([
    { positions: 600, spherical: false, available: true },
    { positions: 601, spherical: false, available: false },
    { positions: 650, spherical: true, available: true },
    { positions: 651, spherical: true, available: false },
  ])("$positions capture positions (spherical: $spherical): real-time available $available", ({ positions, spherical, available }) => {
    const confirmed: SplatOptions[] = [];
    wrap(<SplatOptionsDialog open capturePositions={positions} spherical={spherical} onCancel={() => undefined} onConfirm={(o) => confirmed.push(o)} />);
    const toggle = screen.getByTestId("splat-realtime") as HTMLButtonElement;
    expect(toggle.disabled).toBe(!available);
    if (available) fireEvent.click(toggle);
    else expect(screen.getByText(/^Not available for large segments\./)).toBeTruthy();
    expect(screen.queryByTestId("realtime-warning") !== null).toBe(available);
    fireEvent.click(screen.getByTestId("splat-confirm"));
    expect(confirmed).toEqual([{ trainingLevel: "balanced", shDegree: 1, runPreview: true, viewRealtimeUpdates: available }]);
  });

  it("intensive, degree 3, preview off and real-time on read 4.9×", () => {
    wrap(<SplatOptionsDialog open capturePositions={10} spherical={false} onCancel={() => undefined} onConfirm={() => undefined} />);
    expect(gauge()).toBe("1×");
    expect(screen.getByText("25,000 steps")).toBeTruthy();
    expect(screen.getByText("4 coeffs / channel")).toBeTruthy();
    pick("splat-training", "Intensive");
    pick("splat-degree", "3");
    fireEvent.click(screen.getByTestId("splat-preview"));
    fireEvent.click(screen.getByTestId("splat-realtime"));
    expect(gauge()).toBe("4.9×");
    expect(screen.getByText("40,000 steps")).toBeTruthy();
    expect(screen.getByText("16 coeffs / channel")).toBeTruthy();
    pick("splat-degree", "0");
    expect(screen.getByText("1 coeff / channel")).toBeTruthy();
  });
});

describe("the orthophoto dialog", () => {
  const estimate = (metersPerPixel: number, observationCount: number) => ({ cameraId: 1, metersPerPixel, p10MetersPerPixel: 0, p90MetersPerPixel: 0, observationCount, imageCount: 2 });
  const tiling = chunk("t").tilingInfo;
  it.each([
    { name: "no observations", list: [estimate(0.02, 0)], placeholder: "Auto" },
    { name: "an estimate", list: [estimate(0.02, 3), estimate(0.0314159, 1)], placeholder: "Auto (0.031)" },
  ])("placeholder with $name", ({ list, placeholder }) => {
    const confirmed: (number | null)[] = [];
    wrap(<OrthophotoDialog open tilingInfo={tiling} estimatedGsdList={list} onCancel={() => undefined} onConfirm={(gsd) => confirmed.push(gsd)} />);
    const field = within(screen.getByTestId("orthophoto-gsd")).queryByRole("spinbutton") ?? screen.getByPlaceholderText(placeholder);
    expect(field.getAttribute("placeholder")).toBe(placeholder);
    fireEvent.click(screen.getByText("Generate"));
    expect(confirmed).toEqual([null]);
  });

  it("an existing orthophoto asks before it is regenerated, with the GSD typed", async () => {
    const confirmed: (number | null)[] = [];
    wrap(
      <OrthophotoDialog
        open
        tilingInfo={{ ...tiling, hasOrthophoto: true, orthophotoGsd: 0.04 }}
        estimatedGsdList={[]}
        onCancel={() => undefined}
        onConfirm={(gsd) => confirmed.push(gsd)}
      />,
    );
    expect(screen.getByTestId("orthophoto-overwrite").textContent).toContain("Generated with a GSD of 0.040 m/px.");
    fireEvent.change(screen.getByRole("spinbutton"), { target: { value: "0.25" } });
    fireEvent.click(screen.getByText("Regenerate"));
    expect(confirmed).toEqual([]);
    fireEvent.click(await screen.findByText("Yes, regenerate"));
    expect(confirmed).toEqual([0.25]);
  });
});

describe("the reset dialog", () => {
  it.each([
    { aspects: [], shown: ["No derived data affected."] },
    { aspects: ["DENSE_GEO", "SPARSE"] as const, shown: ["Dense point cloud (georeferenced)", "Georeferenced dense point cloud", "Sparse reconstruction", "Sparse point cloud and camera poses"] },
  ])("lists $aspects", ({ aspects, shown }) => {
    wrap(<ResetDialog open title="T" description="D" aspects={[...aspects]} onCancel={() => undefined} onConfirm={() => undefined} />);
    for (const text of shown) expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByTestId("reset-confirm").textContent).toBe("Continue");
    expect(screen.getByText("Permanent deletion")).toBeTruthy();
  });
});

describe("the resume dialog", () => {
  it.each([
    { workflow: "reconstruction", step: "featureExtraction", title: "Unfinished reconstruction", label: "Finding key points in photos (step 1/3)" },
    { workflow: "reconstruction", step: "reconstruction", title: "Unfinished reconstruction", label: "Building 3D model (step 3/3)" },
    { workflow: "densify", step: "patchMatch", title: "Unfinished densification", label: "Computing depth maps (step 2-3/4)" },
    { workflow: "orthophoto", step: "orthorectification", title: "Unfinished orthophoto generation", label: "Rendering orthophoto (step 2/2)" },
    { workflow: "meshify", step: "meshDecimation", title: "Unfinished meshification", label: "Creating lighter versions" },
    { workflow: "meshify", step: "finished", title: "Unfinished meshification", label: "" },
  ] as { workflow: Workflow; step: string; title: string; label: string }[])("$workflow at $step", ({ workflow, step, title, label }) => {
    const answers: string[] = [];
    wrap(
      <ResumeDialog
        open
        workflow={workflow}
        step={step}
        onCancel={() => answers.push("cancel")}
        onContinue={() => answers.push("continue")}
        onStartFresh={() => answers.push("fresh")}
      />,
    );
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByTestId("resume-step").textContent).toBe(label);
    fireEvent.click(screen.getByTestId("resume-fresh"));
    fireEvent.click(screen.getByTestId("resume-continue"));
    expect(answers).toEqual(["fresh", "continue"]);
  });
});
