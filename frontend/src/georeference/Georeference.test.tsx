import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { recordingFeedback } from "../app/feedback";
import { initI18n } from "../i18n";
import type { ProjectChunk } from "../state/schemas/chunk";
import { chooseOption, prepareToolkitTests } from "../testing/antd";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";
import { GeoreferenceCard, type CardTab } from "./GeoreferenceCard";
import { GeoreferenceDialog } from "./GeoreferenceDialog";
import type { GeoreferenceRequest } from "./model";
import { camera, gcp, image, pose, segment } from "./testing";

// The chart measures itself; the test reads what it is given.
const charts: { data: { id: string; data: unknown[] }[]; enablePoints: boolean }[] = [];
vi.mock("@nivo/line", () => ({
  ResponsiveLine: (props: { data: { id: string; data: unknown[] }[]; enablePoints: boolean }) => {
    charts.push(props);
    return <div data-testid="chart" />;
  },
}));

const i18n = initI18n();
prepareToolkitTests();
let bridge: MockBridge;
beforeEach(() => {
  bridge = installMockBridge();
  charts.length = 0;
});
afterEach(() => uninstallMockBridge());

function showDialog(s: ProjectChunk) {
  const requests: GeoreferenceRequest[] = [];
  const feedback = recordingFeedback();
  render(
    <I18nextProvider i18n={i18n}>
      <GeoreferenceDialog visible segment={s} feedback={feedback} onCancel={() => undefined} onSubmit={(request) => requests.push(request)} onOpenGcpManager={() => undefined} />
    </I18nextProvider>,
  );
  return { requests, feedback };
}

const submit = () => screen.getByTestId("georeference-submit") as HTMLButtonElement;
const gpsImages = (count: number, total: number) => Array.from({ length: total }, (_, i) => image(i, { hasGeoPrior: i < count }));

describe("the georeference dialog", () => {
  it("refuses EXIF with four GPS images and names 4 of the total for the GPS support", () => {
    showDialog(segment({ images: gpsImages(4, 7), gcps: [gcp("A", "orientation", 3), gcp("B", "orientation", 3), gcp("C", "orientation", 3)] }));
    expect(screen.getByTestId("exif-status").textContent).toMatch(/^Insufficient GPS data/);
    expect(submit().disabled).toBe(true);
    fireEvent.click(screen.getByText("Ground control points", { selector: "span" }));
    expect(screen.getByTestId("gps-support-reason").textContent).toBe("Needs at least 5 images with EXIF GPS; 4 of 7 carry one.");
    expect(screen.getByTestId("gcp-status").textContent).toBe("Ready to georeference3 Orientation points will anchor the solve.");
    expect(submit().disabled).toBe(false);
  });

  it("hands over the EXIF request with the control check", () => {
    const { requests } = showDialog(segment({ images: gpsImages(5, 5), gcps: [gcp("C1", "control", 3), gcp("O1", "orientation", 3, false)] }));
    expect(screen.getByTestId("control-check").textContent).toBe(
      "Independent check against Control GCPs1 Control GCPs are kept out of the solve and used to measure the actual accuracy of the result.",
    );
    fireEvent.click(submit());
    expect(requests).toEqual([{ nmea: null, exif: { mode: "loaded", folderPath: "/photos" }, gcp: null, checkControlGcps: true, useImageGpsSupport: false }]);
  });

  it("assigns one NMEA file per camera, never one file to two cameras", async () => {
    const { requests } = showDialog(
      segment({ cameras: [camera(1), camera(2)], images: [image(0, { cameraId: 1 }), image(1, { cameraId: 2 })] }),
    );
    fireEvent.click(screen.getByText("NMEA navigation", { selector: "span" }));
    bridge.dialogAnswers.push(["/logs/a.nmea"]);
    fireEvent.click(screen.getByTestId("nmea-browse"));
    await waitFor(() => expect(screen.getAllByTestId("nmea-file")).toHaveLength(1));
    chooseOption("assign-1", "a.nmea");
    expect(screen.getByTestId("nmea-status").textContent).toBe("NMEA files missingCameras without an NMEA file: 1 of 2.");
    fireEvent.mouseDown(screen.getByTestId("assign-2").querySelector(".ant-select-content, .ant-select-selector")!);
    const options = document.querySelectorAll(".ant-select-dropdown:not(.ant-select-dropdown-hidden) .ant-select-item-option");
    expect([...options].at(-1)!.className).toContain("ant-select-item-option-disabled");
    expect(submit().disabled).toBe(true);
    bridge.dialogAnswers.push(["/logs/b.nmea", "/logs/a.nmea"]);
    fireEvent.click(screen.getByTestId("nmea-browse"));
    await waitFor(() => expect(screen.getAllByTestId("nmea-file")).toHaveLength(2));
    chooseOption("assign-2", "b.nmea");
    fireEvent.click(submit());
    expect(requests[0].nmea).toEqual([{ cameraId: 1, nmeaFilePath: "/logs/a.nmea" }, { cameraId: 2, nmeaFilePath: "/logs/b.nmea" }]);
  });

  it("takes the first dropped NMEA file for one camera and refuses a dropped folder", async () => {
    bridge.writeText("/logs/a.nmea", "$GPGGA");
    bridge.writeText("/logs/b.nmea", "$GPGGA");
    const { feedback } = showDialog(segment({ images: [image(0)] }));
    fireEvent.click(screen.getByText("NMEA navigation", { selector: "span" }));
    await act(async () => bridge.emit("window.drag_drop", { kind: "drop", paths: ["/logs"] }));
    await waitFor(() => expect(feedback.entries).toContainEqual({ kind: "error", title: "Failed to process dropped file", description: "" }));
    await act(async () => bridge.emit("window.drag_drop", { kind: "drop", paths: ["/logs/b.nmea", "/logs/a.nmea"] }));
    await waitFor(() => expect(feedback.entries).toContainEqual({ kind: "success", text: "Added file: b.nmea" }));
    expect(submit().disabled).toBe(false);
  });

  it("disables the NMEA tab for a video camera without a start time", () => {
    showDialog(segment({ cameras: [camera(1, { sourceVideoPath: "/v/clip.mp4" })], images: [image(0, { timestamp: null })] }));
    expect(screen.getByRole("tab", { name: "NMEA navigation" }).getAttribute("aria-disabled")).toBe("true");
  });

  it("reports a rejected GCP removal", async () => {
    bridge.reject("remove_gcp_command", "`remove_gcp_command` is not available in this build");
    const s = segment({ gcps: [gcp("A", "orientation", 3)] });
    const { feedback } = showDialog(s);
    fireEvent.click(screen.getByText("Ground control points", { selector: "span" }));
    fireEvent.click(screen.getByLabelText("Remove GCP"));
    await waitFor(() =>
      expect(feedback.entries).toContainEqual({ kind: "error", title: "Failed to remove GCP: `remove_gcp_command` is not available in this build", description: "" }),
    );
    expect(bridge.callsOf("remove_gcp_command")[0].args).toEqual({ projectChunk: s, gcpId: "A" });
  });
});

function showCard(s: ProjectChunk, focus?: { tab: CardTab; gcpId?: string }) {
  const clicked: string[] = [];
  render(
    <I18nextProvider i18n={i18n}>
      <GeoreferenceCard visible segment={s} cameraLabels={new Map([[1, "Drone"]])} onClose={() => undefined} onImageClick={(name) => clicked.push(name)} focus={focus} />
    </I18nextProvider>,
  );
  return clicked;
}

describe("the georeference card", () => {
  it("has no Table and Graph for a GCP-driven solve", () => {
    showCard(segment({ origin: "gcpAndExif", poses: [pose(0, [1, 0, 0])] }));
    expect(screen.queryByRole("tab", { name: "Table" })).toBeNull();
    expect(screen.getByText("Solved from GCPs + image GPS")).toBeTruthy();
  });

  it("summarises the errors and builds the table and a subsampled graph of 4,500 poses", async () => {
    const poses = Array.from({ length: 4500 }, (_, i) => pose(i, [0.3, 0, 0], { taggedGeoAccuracyMeters: i === 0 ? [0.1, 0.1, 0.1] : [0, 0, 0] }));
    const clicked = showCard(segment({ origin: "imageAnchorExif", poses }));
    expect(screen.getByTestId("error-summary").textContent).toBe("RMS 0.300 mMean 0.300 mMin 0.300 mMax 0.300 m");
    fireEvent.click(screen.getByRole("tab", { name: "Table" }));
    expect(screen.getByTestId("preparing").textContent).toBe("Preparing 4500 images");
    await waitFor(() => expect(screen.getByTestId("pose-table")).toBeTruthy());
    fireEvent.click(screen.getByText("IMG_0000.JPG"));
    expect(clicked).toEqual(["IMG_0000.JPG"]);
    const first = screen.getByText("IMG_0000.JPG").closest("[data-row-key]") ?? screen.getByText("IMG_0000.JPG").closest("tr")!;
    expect([...first.querySelectorAll("[data-rating]")].map((cell) => cell.getAttribute("data-rating"))).toEqual(["marginal", "excellent", "excellent", "marginal"]);
    fireEvent.click(screen.getByRole("tab", { name: "Graph" }));
    await waitFor(() => expect(charts.length).toBeGreaterThan(0));
    expect(charts.at(-1)!.data.map((series) => [series.id, series.data.length])).toEqual([["East", 2250], ["North", 2250], ["Up", 2250]]);
    expect(charts.at(-1)!.enablePoints).toBe(false);
  });

  it("rates an independent GCP against the reference GSD and opens on a focused GCP", () => {
    const s = segment({ origin: "imageAnchorExif", gcps: [gcp("C1", "control", 3), gcp("O1", "orientation", 3)] });
    s.georeferenceInfo.estimatedGsdList = [{ cameraId: 1, metersPerPixel: 0.01, p10MetersPerPixel: 0.008, p90MetersPerPixel: 0.012, observationCount: 10, imageCount: 3 }];
    const row = (gcpId: string, inSample: boolean) => ({
      gcpId, role: inSample ? "orientation" : "control", inSample, numObs: 3, eastErrorMeters: 0.03, northErrorMeters: 0.04, upErrorMeters: 0,
      totalErrorMeters: 0.05, triangulationAngleMaxDeg: 10, reprojRmsePx: 0.5, reprojMaxPx: 1, status: "OK",
    });
    s.georeferenceInfo.groundControlInfo.lastErrorReportList = [row("C1", false), row("O1", true)];
    showCard(s, { tab: "gcps", gcpId: "O1" });
    const rows = [...screen.getByTestId("gcp-table").querySelectorAll("tbody tr[data-row-key]")];
    expect(rows.map((tr) => tr.getAttribute("data-row-key"))).toEqual(["C1", "O1"]);
    expect(rows[0].querySelectorAll("[data-rating]")[3].getAttribute("data-rating")).toBe("good");
    expect(rows[1].querySelectorAll("[data-rating]")[3].getAttribute("data-rating")).toBe("unrated");
    expect(screen.getByText("O1", { selector: "span" }).getAttribute("style")).toContain("font-weight: 600");
    fireEvent.click(screen.getByRole("tab", { name: "Overview" }));
    expect(screen.getByTestId("gsd-line").textContent).toBe("Drone~0.010 mp10–p90 0.008–0.012 m10 obs3 img");
  });
});
