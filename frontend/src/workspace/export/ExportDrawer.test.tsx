import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { recordingFeedback } from "../../app/feedback";
import { initI18n } from "../../i18n";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { useAppStore } from "../../state/store";
import { chunk } from "../../state/testing/records";
import { prepareToolkitTests } from "../../testing/antd";
import { loadProject } from "../testing";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../../testing/mockBridge";
import { ExportDrawer } from "./ExportDrawer";
import type { ExportRequest } from "./model";

const i18n = initI18n();
prepareToolkitTests();
let bridge: MockBridge;

const load = (chunks: ProjectChunk[]) => loadProject(chunks, [chunks[0].chunkId]);

const tile = (index: number) => ({ index, ply: `/p/s/tiles/${index}.ply`, core: { u: [null, null], v: [null, null] }, splatCount: 10, lodStale: index === 0, scale: 0 });
function largeSplat(id: string): ProjectChunk {
  const base = chunk(id, { reconstructionInfo: { isReconstructed: true }, splatInfo: { isSplatted: true } });
  return { ...base, splatInfo: { ...base.splatInfo, splatView: { ...base.splatInfo.splatView, viewPath: `/p/${id}/stream/lod-meta.json`, tiles: [tile(0), tile(1), tile(2)] } } };
}
const georeferenced = (lat: number, lon: number) =>
  chunk("g", { reconstructionInfo: { isReconstructed: true }, georeferenceInfo: { isGeoreferenced: true, enuGeoOrigin: [lat, lon, 50] } });

function show(segment: ProjectChunk, open = true) {
  const feedback = recordingFeedback();
  const ui = (s: ProjectChunk, o: boolean) => (
    <I18nextProvider i18n={i18n}>
      <ExportDrawer open={o} segment={s} onClose={() => undefined} feedback={feedback} />
    </I18nextProvider>
  );
  const view = render(ui(segment, open));
  return { feedback, rerender: (s: ProjectChunk, o = true) => view.rerender(ui(s, o)) };
}

// A promise for each call of `name`, settled by the test.
function deferred(name: string) {
  const pending: ((value: unknown) => void)[] = [];
  bridge.answer(name, () => new Promise((resolve) => pending.push(resolve)));
  return pending;
}

const start = () => screen.getByTestId("export-start") as HTMLButtonElement;
const format = (id: string) => screen.getByTestId(id) as HTMLButtonElement;

beforeEach(() => {
  bridge = installMockBridge();
  bridge.answer("geoid_undulation_at_command", []);
  bridge.answer("pointcloud_class_status", { state: "missing" });
});
afterEach(() => {
  vi.useRealTimers();
  uninstallMockBridge();
});

describe("the export drawer", () => {
  it("disables HTML for a 1.2 GB stream and keeps PLY with the merge warning", async () => {
    const segment = largeSplat("s");
    load([segment]);
    bridge.answer("splat_export_sizes_command", { streamBytes: 1_200_000_000, tilePlyBytes: 2_500_000_000 });
    show(segment);
    await waitFor(() => expect(screen.getByTestId("splat-html-note").textContent).toBe("This splat is too large for an HTML viewer (1.20 GB, limit 1.00 GB). Export it as SOG instead."));
    expect(bridge.callsOf("splat_export_sizes_command").map((call) => call.args)).toEqual([
      { streamDir: "/p/s/stream", tilePlys: ["/p/s/tiles/0.ply", "/p/s/tiles/1.ply", "/p/s/tiles/2.ply"] },
    ]);
    expect(format("format-splat-html").disabled).toBe(true);
    expect(format("format-splat-ply").disabled).toBe(false);
    fireEvent.click(format("format-splat-ply"));
    expect(screen.getByTestId("splat-merge-warning").textContent).toBe(
      "PLY merges all 3 tiles of this large splat into one uncompressed file of about 2.50 GB, which many tools cannot open.",
    );
    expect(start().textContent).toBe("Start export: 1 item");
  });

  it("drops a measurement that arrives after the segment changed", async () => {
    const first = largeSplat("a");
    const second = largeSplat("b");
    load([first, second]);
    const answers = deferred("splat_export_sizes_command");
    const { rerender } = show(first);
    await waitFor(() => expect(answers).toHaveLength(1));
    rerender(second);
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[0]({ streamBytes: 5, tilePlyBytes: 5 }));
    expect(screen.getByTestId("splat-html-note").textContent).toBe("Measuring the splat to check whether it fits an HTML viewer…");
    await act(async () => answers[1]({ streamBytes: 5, tilePlyBytes: 5 }));
    expect(screen.queryByTestId("splat-html-note")).toBeNull();
  });

  it("checks a custom code 500 ms after its last change and shows the compound rejection", async () => {
    const segment = georeferenced(52.5, 9.7);
    load([segment]);
    bridge.answer("validate_epsg_code", ({ epsgCode }: { epsgCode: number }) =>
      epsgCode === 9518 ? { valid: false, message: "compound", rejection: "compound", name: "WGS 84 + EGM2008 height" } : { valid: true, message: `EPSG:${epsgCode} is valid`, rejection: null, name: "x" },
    );
    show(segment);
    vi.useFakeTimers();
    fireEvent.mouseDown(screen.getByTestId("crs-select").querySelector(".ant-select-selector, .ant-select-content") ?? screen.getByTestId("crs-select"));
    fireEvent.click(screen.getByText("Custom EPSG code…", { selector: ".ant-select-item-option-content" }));
    const field = screen.getByTestId("custom-epsg");
    fireEvent.change(field, { target: { value: "951" } });
    act(() => vi.advanceTimersByTime(400));
    fireEvent.change(field, { target: { value: "9518" } });
    act(() => vi.advanceTimersByTime(499));
    expect(bridge.callsOf("validate_epsg_code")).toEqual([]);
    await act(async () => vi.advanceTimersByTime(1));
    expect(bridge.callsOf("validate_epsg_code").map((call) => call.args)).toEqual([{ epsgCode: 9518, requireProjected: true, rejectCompound: true }]);
    vi.useRealTimers();
    await waitFor(() =>
      expect(screen.getByTestId("epsg-line").textContent).toBe(
        "WGS 84 + EGM2008 height includes a vertical CRS. Choose its horizontal CRS and set the height reference below instead.",
      ),
    );
    fireEvent.click(format("format-report-pdf"));
    expect(start().disabled).toBe(true);
  });

  it("offers the automatic zone of the segment's origin", async () => {
    const segment = georeferenced(-33.9, 18.4);
    load([segment]);
    show(segment);
    fireEvent.mouseDown(screen.getByTestId("crs-select").querySelector(".ant-select-selector, .ant-select-content") ?? screen.getByTestId("crs-select"));
    expect(await screen.findByText("Auto UTM Zone 34S (EPSG:32734)", { selector: ".ant-select-item-option-content" })).toBeTruthy();
    expect(bridge.callsOf("geoid_undulation_at_command")[0].args).toMatchObject({ lat: -33.9, lon: 18.4 });
  });

  it("starts the export in the chosen folder", async () => {
    const segment = chunk("n", { reconstructionInfo: { isReconstructed: true } });
    load([segment]);
    bridge.answer("export_chunk_command", null);
    const { feedback } = show(segment);
    fireEvent.click(format("format-pointCloud-las"));
    fireEvent.click(format("format-report-pdf"));
    expect(start().textContent).toBe("Start export: 2 items");
    fireEvent.click(start());
    await act(async () => undefined);
    expect(bridge.callsOf("export_chunk_command")).toEqual([]);
    bridge.dialogAnswers.push("/exports/today");
    fireEvent.click(start());
    await waitFor(() => expect(bridge.callsOf("export_chunk_command")).toHaveLength(1));
    const request = bridge.callsOf("export_chunk_command")[0].args.request as ExportRequest;
    expect([request.destinationDir, request.pointCloud, request.lasVersion, request.crs.crs]).toEqual(["/exports/today", ["las"], "1.4", "WGS84"]);
    expect(request.report?.title).toBe("Segment n");
    expect(useAppStore.getState()).toMatchObject({ projectWideBusyLock: true, busyDoingExport: true });
    expect(feedback.entries).toContainEqual({ kind: "loading", key: "BUSY_EXPORTING_KEY", text: "Exporting…" });
    expect(start().textContent).toBe("Exporting…");
  });

  it("releases the lock and shows the error when the export is refused", async () => {
    const segment = chunk("n", { reconstructionInfo: { isReconstructed: true } });
    load([segment]);
    bridge.reject("export_chunk_command", "export_chunk_command is not available in this build");
    const { feedback } = show(segment);
    fireEvent.click(format("format-pointCloud-ply"));
    bridge.dialogAnswers.push("/exports/today");
    fireEvent.click(start());
    await waitFor(() => expect(feedback.entries.some((entry) => entry.kind === "error")).toBe(true));
    expect(feedback.entries).toContainEqual({ kind: "remove", key: "BUSY_EXPORTING_KEY" });
    expect(useAppStore.getState()).toMatchObject({ projectWideBusyLock: false, busyDoingExport: false });
  });
});
