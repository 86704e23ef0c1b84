import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { recordingFeedback } from "../../app/feedback";
import { initI18n } from "../../i18n";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { useAppStore } from "../../state/store";
import { chunk } from "../../state/testing/records";
import { prepareToolkitTests } from "../../testing/antd";
import { loadProject } from "../testing";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../../testing/mockBridge";
import { deleteSegment, SegmentPanel } from "./SegmentPanel";

vi.mock("@nivo/boxplot", () => ({
  ResponsiveBoxPlot: (props: { data: { value: number }[]; quantiles: number[] }) => (
    <pre data-testid="box-plot-data">{JSON.stringify({ count: props.data.length, quantiles: props.quantiles })}</pre>
  ),
}));

const i18n = initI18n();
prepareToolkitTests();
let bridge: MockBridge;
const ID_A = "0f8fad5b-d9cb-469f-a165-70867728950e";
const ID_B = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

const load = loadProject;

const named = (id: string, name: string, change: Parameters<typeof chunk>[1] = {}): ProjectChunk => ({
  ...chunk(id, change),
  chunkName: name,
  chunkPath: `/projects/fields/${id}`,
});

const full = (id: string) =>
  named(id, "Full", {
    reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true, isMeshed: true },
    georeferenceInfo: { isGeoreferenced: true, isDenseReconstructed: true, isMeshed: true },
    splatInfo: { isSplatted: true, isGeoSplatted: true },
    tilingInfo: { hasOrthophoto: true, hasDigitalSurfaceModel: true },
  });

function show() {
  render(
    <I18nextProvider i18n={i18n}>
      <SegmentPanel feedback={recordingFeedback()} />
    </I18nextProvider>,
  );
}

const row = (id: string) => screen.getByTestId(`segment-${id}`);
const chunkOf = (id: string) => useAppStore.getState().loadedProject.chunkList.find((c) => c.chunkId === id);

beforeEach(() => {
  bridge = installMockBridge();
  bridge.answer("delete_chunk_files", null);
});
afterEach(() => uninstallMockBridge());

describe("the segment panel", () => {
  it("shows the header, the footer and the search", () => {
    load([named(ID_A, "north field"), named(ID_B, "South Barn")]);
    show();
    expect(screen.getByTestId("panel-project").textContent).toBe("Fields");
    expect(screen.getByTestId("panel-id").textContent).toBe("ID abcdef");
    expect(screen.getByTestId("panel-products").textContent).toBe("0 products");
    fireEvent.change(screen.getByPlaceholderText("Search segments…"), { target: { value: "NORTH" } });
    expect(screen.queryByTestId(`segment-${ID_B}`)).toBeNull();
    expect(within(row(ID_A)).getByTestId("segment-name").textContent).toBe("north field");
    fireEvent.change(screen.getByPlaceholderText("Search segments…"), { target: { value: "lake" } });
    expect(screen.getByTestId("segment-list-empty").textContent).toBe("No matching segments.");
  });

  it("selects on click and expands what becomes selected", () => {
    load([named(ID_A, "A"), named(ID_B, "B")]);
    show();
    expect(within(row(ID_A)).queryByTestId("segment-details")).toBeNull();
    fireEvent.click(within(row(ID_A)).getByTestId("segment-name"));
    expect(useAppStore.getState().loadedProject.selectedChunkIdList).toEqual([ID_A]);
    expect(within(row(ID_A)).getByTestId("segment-details")).toBeTruthy();
    fireEvent.keyDown(within(row(ID_A)).getByRole("button", { name: /A/ }), { key: " " });
    expect(useAppStore.getState().loadedProject.selectedChunkIdList).toEqual([]);
    expect(within(row(ID_A)).getByTestId("segment-details")).toBeTruthy();
  });

  it.each([
    { typed: "   ", key: "Enter", name: "A" },
    { typed: "  Renamed ", key: "Enter", name: "Renamed" },
    { typed: "Renamed", key: "Escape", name: "A" },
  ])("a rename to '$typed' with $key leaves the name '$name'", ({ typed, key, name }) => {
    load([named(ID_A, "A")]);
    show();
    fireEvent.click(within(row(ID_A)).getByTestId("rename"));
    const field = screen.getByTestId("rename-field");
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.keyDown(field, { key });
    expect(chunkOf(ID_A)?.chunkName).toBe(name);
    expect(screen.queryByTestId("rename-field")).toBeNull();
  });

  it("cancels a rename when the busy lock is set, and refuses to rename while busy", () => {
    load([named(ID_A, "A")]);
    show();
    fireEvent.click(within(row(ID_A)).getByTestId("rename"));
    act(() => useAppStore.setState({ projectWideBusyLock: true }));
    expect(screen.queryByTestId("rename-field")).toBeNull();
    expect((within(row(ID_A)).getByTestId("rename") as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    { name: "its own folder", path: `/projects/fields/${ID_A}`, sent: [{ chunkPath: `/projects/fields/${ID_A}` }] },
    { name: "a folder of another name", path: "/projects/fields", sent: [] },
    { name: "another segment's folder", path: `/projects/fields/${ID_B}`, sent: [] },
  ])("deleting a segment stored with $name removes it and sends $sent", async ({ path, sent }) => {
    load([{ ...named(ID_A, "A"), chunkPath: path }]);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    deleteSegment(chunkOf(ID_A)!);
    expect(chunkOf(ID_A)).toBeUndefined();
    expect(bridge.callsOf("delete_chunk_files").map((call) => call.args)).toEqual(sent);
    expect(warn).toHaveBeenCalledTimes(sent.length === 0 ? 1 : 0);
    warn.mockRestore();
  });

  it("refuses a segment deletion while busy", () => {
    load([named(ID_A, "A")]);
    useAppStore.setState({ projectWideBusyLock: true });
    deleteSegment(chunkOf(ID_A)!);
    expect(chunkOf(ID_A)).toBeDefined();
    expect(bridge.callsOf("delete_chunk_files")).toEqual([]);
  });

  it("asks before deleting a segment", async () => {
    load([named(ID_A, "A")]);
    show();
    fireEvent.click(within(row(ID_A)).getByTestId("delete-segment"));
    expect(await screen.findByText("Are you sure you want to delete this segment?")).toBeTruthy();
    fireEvent.click(screen.getByTestId("confirm-delete-segment"));
    await waitFor(() => expect(chunkOf(ID_A)).toBeUndefined());
    expect(bridge.callsOf("delete_chunk_files")).toHaveLength(1);
  });

  it("deletes the sparse model of a full segment with every other product after listing them", async () => {
    load([full(ID_A)], [ID_A]);
    show();
    expect(screen.getByTestId("panel-products").textContent).toBe("6 products");
    fireEvent.click(within(screen.getByTestId("product-sparse")).getByTestId("product-delete"));
    const dialog = await screen.findByTestId("product-deletion");
    expect(within(dialog).getByTestId("also-deleted").textContent).toBe(
      "Will also delete: Orthophoto data, Raster data, Mesh, Mesh (Georeferenced), Dense point cloud, Dense point cloud (georeferenced), Gaussian splat, Gaussian splat (georeferenced), Sparse reconstruction (georeferenced)",
    );
    expect(screen.getByText("Delete sparse reconstruction")).toBeTruthy();
    fireEvent.click(within(dialog).getByTestId("delete-product"));
    const after = chunkOf(ID_A)!;
    expect([after.reconstructionInfo.isReconstructed, after.georeferenceInfo.isGeoreferenced, after.splatInfo.isSplatted, after.tilingInfo.hasOrthophoto]).toEqual([false, false, false, false]);
    await waitFor(() => expect(screen.queryByTestId("product-deletion")).toBeNull());
    expect(bridge.calls.filter((call) => !call.name.startsWith("plugin:"))).toEqual([]);
  });

  it("closes the product deletion when the busy lock is set", async () => {
    load([full(ID_A)], [ID_A]);
    show();
    fireEvent.click(within(screen.getByTestId("product-splat")).getByTestId("product-delete"));
    await screen.findByTestId("product-deletion");
    act(() => useAppStore.setState({ projectWideBusyLock: true }));
    await waitFor(() => expect(screen.queryByTestId("product-deletion")).toBeNull());
    expect(chunkOf(ID_A)?.splatInfo.isGeoSplatted).toBe(true);
  });

  it("marks the product on screen and switches to another", () => {
    load([full(ID_A)], [ID_A]);
    useAppStore.setState({ applicationViewerScreen: "SPLATTED_SCREEN" });
    show();
    expect(within(screen.getByTestId("product-splat")).getByTestId("viewing")).toBeTruthy();
    fireEvent.click(within(screen.getByTestId("product-mesh")).getByTestId("product-view"));
    expect(useAppStore.getState().applicationViewerScreen).toBe("GEOREFERENCED_MESH_SCREEN");
    expect(within(screen.getByTestId("product-mesh")).getByTestId("viewing")).toBeTruthy();
  });

  it("shows the registration of 199 of 200 images", () => {
    const base = named(ID_A, "A");
    const image = base.imageExtractedInformationList[0];
    load(
      [
        {
          ...base,
          imageExtractedInformationList: Array.from({ length: 200 }, (_, i) => ({ ...image, imageName: `${i}`, hasGeoPrior: false })),
          reconstructionInfo: {
            ...base.reconstructionInfo,
            isReconstructed: true,
            visualOdometryImagePoseList: Array.from({ length: 199 }, (_, i) => ({ imageId: i, imageName: `${i}`, cameraId: 1, quaternion: [1, 0, 0, 0], cameraCenter: [0, 0, 0] })),
          },
        },
      ],
      [ID_A],
    );
    show();
    const details = within(row(ID_A)).getByTestId("segment-details");
    expect(within(row(ID_A)).getByTestId("registration").textContent).toBe("Reconstructed");
    expect(within(details).getByTestId("registered").textContent).toBe("199 / 200 imgs");
    expect(within(details).getByTestId("percent").textContent).toBe("100%");
    expect(within(details).getByTestId("gps").textContent).toBe("0 / 200");
  });
});
