import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { recordingFeedback } from "../app/feedback";
import { gcp, image, segment } from "../georeference/testing";
import { initI18n } from "../i18n";
import { initialState } from "../state/actions";
import { emptyGroundControl, type ProjectChunk } from "../state/schemas/chunk";
import { useAppStore } from "../state/store";
import { chooseOption, prepareToolkitTests } from "../testing/antd";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";
import { GcpEditor } from "./GcpEditor";

vi.mock("../columnImport/readText", () => ({ readTextFile: async () => "G1 IMG_0000.JPG 47.1 8.5 410\n" }));

const i18n = initI18n();
prepareToolkitTests();
let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge();
  bridge.answer("validate_epsg_code", { valid: true, message: "", name: "WGS 84", isProjected: false, rejection: null });
  for (const name of ["set_gcp_kind_command", "add_gcp_observation_command", "remove_gcp_observation_command", "load_gcp_file_command", "gcp_triangulation_report_command", "gcp_visibility_filter_command"]) {
    bridge.answer(name, null);
  }
  useAppStore.setState(initialState());
});
afterEach(() => {
  uninstallMockBridge();
  localStorage.clear();
});

function show(s: ProjectChunk) {
  useAppStore.setState((state) => ({ loadedProject: { ...state.loadedProject, chunkList: [s] } }));
  const feedback = recordingFeedback();
  render(
    <I18nextProvider i18n={i18n}>
      <GcpEditor visible segment={s} feedback={feedback} onClose={() => undefined} />
    </I18nextProvider>,
  );
  return feedback;
}

const commands = () => bridge.calls.filter((call) => !call.name.startsWith("plugin:") && call.name !== "validate_epsg_code").map((call) => call.name);
const button = (testId: string) => screen.getByTestId(testId) as HTMLButtonElement;
const big = (index: number) => image(index, { imageWidth: 1600, imageHeight: 1200 });

describe("the GCP editor", () => {
  it("shows only the all-reports line and disabled checks without GCPs", () => {
    show(segment({ gcps: [] }));
    expect(screen.getAllByTestId("unavailable-line").map((line) => line.textContent)).toEqual([
      "Unavailable All reports — there are no GCPs yet; import a file or use “New GCP” at the end of the list",
    ]);
    expect([button("gcp-visibility").disabled, button("gcp-geometric").disabled, button("gcp-geographic").disabled]).toEqual([true, true, true]);
    expect(screen.queryByTestId("gcp-inspector")).toBeNull();
  });

  it("names the current counts of an unavailable visibility filter", () => {
    show(segment({ images: [image(0, { hasGeoPrior: true }), image(1, { hasGeoPrior: true })], gcps: [gcp("A", "orientation", 2), gcp("B", "orientation", 2), gcp("C", "orientation", 2)] }));
    expect(screen.getAllByTestId("unavailable-line")[0].textContent).toBe(
      "Unavailable Visibility filter — needs a georeference from 3 images with EXIF GPS (currently 2) or 3 GCPs with surveyed coordinates and at least 3 observations each (currently 0)",
    );
  });

  it("sends nothing for the kind a GCP has and switches the other", async () => {
    const s = segment({ gcps: [gcp("A", "orientation", 1)] });
    show(s);
    fireEvent.click(within(screen.getByTestId("gcp-inspector")).getByText("Orientation"));
    await act(async () => undefined);
    expect(commands()).toEqual([]);
    fireEvent.click(within(screen.getByTestId("gcp-inspector")).getByText("Control"));
    await waitFor(() => expect(commands()).toEqual(["set_gcp_kind_command"]));
    expect(bridge.callsOf("set_gcp_kind_command")[0].args).toEqual({ projectChunk: s, gcpId: "A" });
  });

  it("clears by storing the empty record without a command", async () => {
    show(segment({ gcps: [gcp("A", "orientation", 3)] }));
    fireEvent.click(button("gcp-clear"));
    await waitFor(() => expect(screen.getAllByRole("button", { name: "Clear GCPs" })).toHaveLength(2));
    fireEvent.click(screen.getAllByRole("button", { name: "Clear GCPs" })[1]);
    await waitFor(() => expect(useAppStore.getState().loadedProject.chunkList[0].georeferenceInfo.groundControlInfo).toEqual(emptyGroundControl()));
    expect(commands()).toEqual([]);
  });

  it("places at the clicked pixel, ignores clicks outside and removes within 20 screen pixels at scale 0.5", async () => {
    const s = segment({ images: [big(0), big(1)], gcps: [gcp("A", "orientation", 1, true, { observationList: [{ imageName: "IMG_0000.JPG", pixelX: 100, pixelY: 100 }] })] });
    show(s);
    const pane = screen.getByTestId("gcp-pane");
    const click = (x: number, y: number) => {
      fireEvent.pointerDown(pane, { button: 0, clientX: x, clientY: y });
      fireEvent.pointerUp(pane, { button: 0, clientX: x, clientY: y });
    };
    fireEvent.click(screen.getByTestId("mode-place"));
    click(300, 200);
    click(900, 200);
    await waitFor(() => expect(bridge.callsOf("add_gcp_observation_command")).toHaveLength(1));
    expect(bridge.callsOf("add_gcp_observation_command")[0].args).toMatchObject({ gcpId: "A", imageName: "IMG_0000.JPG", pixelX: 600, pixelY: 400 });
    fireEvent.click(screen.getByTestId("mode-remove"));
    click(50 + 25, 50);
    click(50 + 15, 50);
    await waitFor(() => expect(bridge.callsOf("remove_gcp_observation_command")).toHaveLength(1));
    expect(bridge.callsOf("remove_gcp_observation_command")[0].args).toMatchObject({ gcpId: "A", imageName: "IMG_0000.JPG" });
  });

  it("runs the checks after an import in order, each awaiting its own result", async () => {
    show(segment({ gcps: [] }));
    fireEvent.click(button("gcp-import"));
    await waitFor(() => expect(screen.getByTestId("crs-info").textContent).toMatch(/^Geographic/));
    chooseOption("height-select", "Ellipsoidal heights (WGS84)");
    bridge.dialogAnswers.push("/data/gcps.txt");
    fireEvent.click(screen.getByTestId("column-import-file"));
    await waitFor(() => expect(button("column-import-confirm").disabled).toBe(false));
    fireEvent.click(button("column-import-confirm"));
    await waitFor(() => expect(commands()).toEqual(["load_gcp_file_command"]));
    expect(bridge.callsOf("load_gcp_file_command")[0].args).toMatchObject({ gcpFilePath: "/data/gcps.txt", importConfig: { columnRoles: ["gcp_id", "image_name", "coord_e", "coord_n", "coord_h"] } });
    const imported = segment({ images: [0, 1, 2].map((i) => image(i, { hasGeoPrior: true })), gcps: [gcp("G1", "orientation", 1)] });
    await act(async () => bridge.emit("load_gcp_file_command_result", imported));
    await waitFor(() => expect(commands()).toEqual(["load_gcp_file_command", "gcp_triangulation_report_command"]));
    expect(screen.getByText("Auto-checks running…")).toBeTruthy();
    await act(async () => bridge.emit("gcp_triangulation_report_command_result", imported));
    await waitFor(() => expect(commands()).toEqual(["load_gcp_file_command", "gcp_triangulation_report_command", "gcp_visibility_filter_command"]));
    await act(async () => bridge.emit("gcp_visibility_filter_command_result", imported));
    await waitFor(() => expect(screen.queryByText("Auto-checks running…")).toBeNull());
  });

  it("shows an error event as the banner with its code", async () => {
    show(segment({ gcps: [gcp("A", "orientation", 1)] }));
    await act(async () => undefined);
    await act(async () =>
      bridge.emit("add_gcp_observation_command_error", { errorCode: "E_GCP", userFriendlyMessage: "The image is not in the segment.", userFriendlyContext: "", contextCode: null, params: {} }),
    );
    expect(screen.getByTestId("gcp-banner").textContent).toContain("The image is not in the segment. (E_GCP)");
  });

  it("proposes the next free id and sends a new GCP in the chosen CRS", async () => {
    const s = segment({ gcps: [gcp("A", "orientation", 0), gcp("GCP-3", "orientation", 0)] });
    show(s);
    fireEvent.click(screen.getByTestId("gcp-new"));
    await waitFor(() => expect((screen.getByTestId("add-gcp-id") as HTMLInputElement).value).toBe("GCP-4"));
    await waitFor(() => expect(screen.getAllByTestId("crs-info").at(-1)!.textContent).toMatch(/^Geographic/));
    const values = [47.2, 8.6, 420];
    values.forEach((value, index) => {
      const field = screen.getByTestId(`add-gcp-value-${index}`);
      fireEvent.change(field.tagName === "INPUT" ? field : field.querySelector("input")!, { target: { value: String(value) } });
    });
    await waitFor(() => expect((document.getElementById("add-gcp-confirm") as HTMLButtonElement).disabled).toBe(false));
    bridge.answer("add_gcp_command", null);
    fireEvent.click(document.getElementById("add-gcp-confirm")!);
    await waitFor(() => expect(bridge.callsOf("add_gcp_command")).toHaveLength(1));
    expect(bridge.callsOf("add_gcp_command")[0].args).toEqual({
      projectChunk: s,
      gcpId: "GCP-4",
      name: "GCP-4",
      kind: "orientation",
      coordinate: { sourceCrs: { mode: "WGS84", epsgCode: 4326, label: "WGS84 (EPSG:4326)", heightReference: { kind: "ellipsoidal" } }, x: 47.2, y: 8.6, z: 420 },
    });
  });

  it("lists predicted images first and places a predicted pick at its pixel", async () => {
    const s = segment({ images: [big(0), big(1), big(2)], gcps: [gcp("A", "orientation", 0)] });
    s.georeferenceInfo.groundControlInfo.visibilityList = [
      { gcpId: "A", enu: [0, 0, 0], rankedImages: [{ imageName: "IMG_0002.JPG", predictedPixelX: 321.4, predictedPixelY: 99.6, depthM: 20, centrality: 1, score: 1 }] },
    ];
    show(s);
    fireEvent.click(screen.getByTestId("gcp-add-image"));
    await waitFor(() => expect(screen.getAllByTestId("picker-predicted").map((row) => row.textContent)).toEqual(["#1IMG_0002.JPGu 321v 100"]));
    expect(screen.getAllByTestId("picker-other").map((row) => row.textContent)).toEqual(["IMG_0000.JPG", "IMG_0001.JPG"]);
    fireEvent.change(screen.getByTestId("picker-filter"), { target: { value: "0001" } });
    expect(screen.queryAllByTestId("picker-predicted")).toHaveLength(0);
    fireEvent.change(screen.getByTestId("picker-filter"), { target: { value: "" } });
    fireEvent.click(screen.getByTestId("picker-predicted"));
    await waitFor(() => expect(bridge.callsOf("add_gcp_observation_command")).toHaveLength(1));
    expect(bridge.callsOf("add_gcp_observation_command")[0].args).toMatchObject({ gcpId: "A", imageName: "IMG_0002.JPG", pixelX: 321.4, pixelY: 99.6 });
    expect(screen.getByTestId("gcp-image-position").textContent).toBe("IMG_0002.JPG 3 / 3");
  });
});
