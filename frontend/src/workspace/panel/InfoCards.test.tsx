import { fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { initI18n } from "../../i18n";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { chunk } from "../../state/testing/records";
import { prepareToolkitTests } from "../../testing/antd";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../../testing/mockBridge";
import { InfoCards, type OpenCard } from "./InfoCards";

const plots: { count: number; quantiles: number[] }[] = [];
vi.mock("@nivo/boxplot", () => ({
  ResponsiveBoxPlot: (props: { data: { value: number }[]; quantiles: number[] }) => {
    plots.push({ count: props.data.length, quantiles: props.quantiles });
    return <div data-testid="nivo" />;
  },
}));

const i18n = initI18n();
prepareToolkitTests();
let bridge: MockBridge;
beforeEach(() => {
  bridge = installMockBridge();
  plots.length = 0;
});
afterEach(() => uninstallMockBridge());

const base64Doubles = (values: number[]) => Buffer.from(new Float64Array(values).buffer).toString("base64");

const distribution = (counts: number[]) => ({
  count: counts.reduce((a, b) => a + b, 0),
  min: 2,
  q1: 2,
  median: 3,
  q3: 4,
  max: 9,
  p95: 8,
  p99: 9,
  mean: 3.46,
  stdDev: 1,
  histogramBinEdges: counts.map((_, i) => i).concat(counts.length),
  histogramCounts: counts,
});

function reconstructed(): ProjectChunk {
  const base = chunk("r", { reconstructionInfo: { isReconstructed: true, dbPath: "/p/r/recon/database.db" } });
  return {
    ...base,
    reconstructionInfo: {
      ...base.reconstructionInfo,
      reconstructionOptimizedCameraIntrinsicList: [{ cameraId: 1, model: "simpleRadial", width: 640, height: 480, params: [1010, 320, 240, 0.1] }],
      reconstructionStatistics: {
        numPoints: 12345,
        numRegisteredImages: 3,
        numCameras: 1,
        numObservations: 40000,
        meanTrackLength: 3.456,
        trackLengthDistribution: distribution([0, 0, 2000, 600, 1]),
        reprojectionErrorDistribution: { ...distribution([]), count: 0 },
        meanReprojectionError: 0.5,
        medianReprojectionError: 0.4,
      },
      reconstructionStepTimings: { featureExtractionSeconds: 0.999, featureMatchingSeconds: 59.9, sparseReconstructionSeconds: 61, densificationSeconds: null },
    },
  };
}

function answerDatabase() {
  bridge.answer("plugin:sql|load", 7);
  bridge.answer("plugin:sql|close", null);
  bridge.answer("plugin:sql|select", ({ sql }: { sql: string }) => {
    if (sql.startsWith("SELECT rows FROM keypoints")) return [{ rows: 100 }, { rows: 300 }, { rows: 250 }, { rows: 151 }];
    if (sql.startsWith("SELECT model")) return [{ model: 2, width: 640, height: 480, params: base64Doubles([1000, 320, 240, 0.1]) }];
    return [];
  });
}

function show(card: OpenCard, segment: ProjectChunk) {
  const closed: string[] = [];
  const view = render(
    <I18nextProvider i18n={i18n}>
      <InfoCards card={card} segments={[segment]} viewerOpen={false} onClose={() => closed.push("x")} onOpenViewer={() => undefined} />
    </I18nextProvider>,
  );
  return { ...view, closed };
}

// The first tile of that label (the keypoint tiles come before the distributions').
const tile = (card: HTMLElement, label: string) => within(card).getAllByTestId(`tile-${label}`)[0].textContent;

describe("the reconstruction card", () => {
  it("reads the keypoints and prior of the database, compares them and releases it on close", async () => {
    answerDatabase();
    const segment = reconstructed();
    const { rerender } = show({ kind: "reconstruction", segmentId: "r" }, segment);
    const card = screen.getByTestId("reconstruction-card");
    await waitFor(() => expect(tile(card, "Median")).toBe("201"));
    expect([tile(card, "Min"), tile(card, "Max"), tile(card, "Mean")]).toEqual(["100", "300", "200.3"]);
    const f = within(card).getByTestId("parameter-f");
    expect(f.textContent).toBe("f1,000.001,010.00▲ 10.00");
    fireEvent.click(within(card).getByTestId("delta-percent"));
    expect(within(f).getByTestId("delta").textContent).toBe("▲ 1.00%");
    expect(within(within(card).getByTestId("parameter-k1")).getByTestId("delta").textContent).toBe("0%");
    expect([tile(card, "Extraction"), tile(card, "Matching"), tile(card, "Reconstruction"), tile(card, "Dense")]).toEqual(["999 ms", "59.9 s", "1m 1s", "—"]);
    expect(tile(card, "Points")).toBe("12,345");
    expect(within(card).getByText("No data — run reconstruction to populate this.")).toBeTruthy();
    // 2,601 counts drawn as about 1,200 samples; the single count keeps one.
    expect(plots.at(-1)).toEqual({ count: 923 + 277 + 1, quantiles: [0.05, 0.25, 0.5, 0.75, 0.95] });
    expect(bridge.callsOf("plugin:sql|load").map((c) => c.args.url)).toEqual(["sqlite:/p/r/recon/database.db?mode=ro"]);
    rerender(
      <I18nextProvider i18n={i18n}>
        <InfoCards card={null} segments={[segment]} viewerOpen={false} onClose={() => undefined} onOpenViewer={() => undefined} />
      </I18nextProvider>,
    );
    await waitFor(() => expect(bridge.callsOf("plugin:sql|close")).toHaveLength(1));
  });

  it("shows a failed read at the top and what the record holds", async () => {
    bridge.reject("plugin:sql|load", "unable to open database file");
    show({ kind: "reconstruction", segmentId: "r" }, reconstructed());
    const card = screen.getByTestId("reconstruction-card");
    expect((await within(card).findByTestId("database-error")).textContent).toBe(
      "Could not read the reconstruction database: unable to open database file",
    );
    expect(within(card).getByText("No keypoint data found.")).toBeTruthy();
    expect(within(within(card).getByTestId("parameter-f")).getByTestId("delta").textContent).toBe("—");
    expect(tile(card, "Points")).toBe("12,345");
  });
});

describe("the product cards", () => {
  it.each([
    { kind: "splat" as const, segment: chunk("r"), text: "No Gaussian splat has been generated for this segment yet." },
    { kind: "mesh" as const, segment: chunk("r", { georeferenceInfo: { isGeoreferenced: true }, reconstructionInfo: { isMeshed: true } }), text: "No mesh has been generated for this segment yet." },
    { kind: "orthophoto" as const, segment: chunk("r"), text: "No orthophoto has been generated for this segment yet." },
  ])("the $kind card without its product", ({ kind, segment, text }) => {
    show({ kind, segmentId: "r" }, segment);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("the splat card reads the frame's splat", () => {
    const segment = chunk("r", {
      georeferenceInfo: { isGeoreferenced: true },
      splatInfo: {
        isSplatted: true,
        isGeoSplatted: true,
        shDegree: 3,
        currentTrainingIter: 100,
        currentEnuTrainingIter: 0,
        splatEnuStepTimings: { datasetPreparationSeconds: 12.34, previewSeconds: null, trainingSeconds: 3600, cleaningSeconds: 0.5, conversionSeconds: 1 },
      },
    });
    show({ kind: "splat", segmentId: "r" }, segment);
    const card = screen.getByTestId("splat-card");
    expect([tile(card, "Training steps"), tile(card, "Spherical harmonics"), tile(card, "Blocks")]).toEqual(["—", "Degree 3", "1"]);
    expect([tile(card, "Dataset prep"), tile(card, "Preview"), tile(card, "Training"), tile(card, "Cleaning")]).toEqual(["12.3 s", "—", "60m 0s", "500 ms"]);
  });

  it("the orthophoto card sums the surface model's times", () => {
    const segment = chunk("r", {
      tilingInfo: { hasOrthophoto: true, orthophotoGsd: 0.0234, tilingStepTimings: { dsmSeconds: 30, cubicProjectionExportSeconds: 40, orthorectificationSeconds: null } },
      georeferenceInfo: { estimatedGsdList: [{ cameraId: 1, metersPerPixel: 0.02, p10MetersPerPixel: 0, p90MetersPerPixel: 0, observationCount: 3, imageCount: 2 }] },
    });
    show({ kind: "orthophoto", segmentId: "r" }, segment);
    const card = screen.getByTestId("orthophoto-card");
    expect([tile(card, "GSD used (m)"), tile(card, "GSD auto-est. (m)"), tile(card, "DSM"), tile(card, "Ortho")]).toEqual(["0.023", "0.020", "1m 10s", "—"]);
  });
});
