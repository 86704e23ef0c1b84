import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { App } from "antd";
import { I18nextProvider } from "react-i18next";
import { recordingFeedback } from "../../app/feedback";
import { initI18n } from "../../i18n";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { useAppStore } from "../../state/store";
import { chunk } from "../../state/testing/records";
import { prepareToolkitTests } from "../../testing/antd";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../../testing/mockBridge";
import { Toolbar } from "./Toolbar";

const i18n = initI18n();
prepareToolkitTests();
let bridge: MockBridge;
const initial = useAppStore.getState();
beforeEach(() => {
  bridge = installMockBridge();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  uninstallMockBridge();
  useAppStore.setState(initial, true);
  vi.restoreAllMocks();
});

function show(chunks: ProjectChunk[], selected: string[], busy = false) {
  useAppStore.setState({
    projectWideBusyLock: busy,
    loadedProject: { ...initial.loadedProject, projectRootPath: "/projects/p", chunkList: chunks, selectedChunkIdList: selected },
  });
  const feedback = recordingFeedback();
  render(
    <I18nextProvider i18n={i18n}>
      <App>
        <Toolbar feedback={feedback} />
      </App>
    </I18nextProvider>,
  );
  return feedback;
}
const button = (action: string) => screen.getByTestId(`toolbar-${action}`) as HTMLButtonElement;
const enabled = () =>
  [...document.querySelectorAll<HTMLButtonElement>("[data-action]")].filter((b) => !b.disabled).map((b) => b.dataset.action);

describe("the toolbar", () => {
  it.each([
    { name: "two segments", chunks: [chunk("a"), chunk("b")], selected: ["a", "b"], busy: false, expected: ["addSegment"] },
    {
      name: "a reconstructed segment",
      chunks: [chunk("a", { reconstructionInfo: { isReconstructed: true } })],
      selected: ["a"],
      busy: false,
      expected: ["addSegment", "reconstruct", "georeference", "splatify", "densify", "export"],
    },
    { name: "busy", chunks: [chunk("a", { reconstructionInfo: { isReconstructed: true } })], selected: ["a"], busy: true, expected: ["export"] },
  ])("$name enables $expected", ({ chunks, selected, busy, expected }) => {
    show(chunks, selected, busy);
    expect(enabled()).toEqual(expected);
    expect(screen.queryByTestId("toolbar-cancel") !== null).toBe(busy);
    expect(button("projects").disabled).toBe(busy);
    expect(document.querySelector("[data-floating-toolbar]")).not.toBeNull();
  });

  it("a rejected reconstruction frees the toolbar again and says why", async () => {
    bridge.reject("quendar_sparse_reconstruction_command", "`quendar_sparse_reconstruction_command` is not available in this build");
    const feedback = show([chunk("a")], ["a"]);
    fireEvent.click(button("reconstruct"));
    await waitFor(() => expect(feedback.entries.map((e) => e.kind)).toEqual(["loading", "remove", "error"]));
    expect(useAppStore.getState().projectWideBusyLock).toBe(false);
    expect(bridge.callsOf("quendar_sparse_reconstruction_command")[0].args.projectChunk).toEqual(useAppStore.getState().loadedProject.chunkList[0]);
    await waitFor(() => expect(button("reconstruct").disabled).toBe(false));
  });

  it("cancel shows its stopping state until the answer, then releases the lock when nothing ran", async () => {
    let answer: (value: boolean) => void = () => undefined;
    bridge.answer("cancel_running_task_command", () => new Promise<boolean>((resolve) => (answer = resolve)));
    show([chunk("a")], ["a"], true);
    fireEvent.click(button("cancel"));
    await waitFor(() => expect(button("cancel").textContent).toBe("Cancelling"));
    fireEvent.click(button("cancel"));
    await act(async () => answer(false));
    expect(bridge.callsOf("cancel_running_task_command")).toHaveLength(1);
    await waitFor(() => expect(useAppStore.getState().projectWideBusyLock).toBe(false));
    expect(screen.queryByTestId("toolbar-cancel")).toBeNull();
  });

  it("a reconstructed segment asks before it resets, listing what is there", async () => {
    show([chunk("a", { reconstructionInfo: { isReconstructed: true, isDenseReconstructed: true } })], ["a"]);
    fireEvent.click(button("reconstruct"));
    const dialog = await screen.findByTestId("reset-dialog");
    expect(screen.getByText("Segment already reconstructed")).toBeTruthy();
    expect([...dialog.querySelectorAll("[data-aspect]")].map((e) => e.getAttribute("data-aspect"))).toEqual(["DENSE", "SPARSE"]);
    bridge.answer("quendar_sparse_reconstruction_command", null);
    fireEvent.click(screen.getByText("Reset & reconstruct"));
    await waitFor(() => expect(bridge.callsOf("quendar_sparse_reconstruction_command")).toHaveLength(1));
    const sent = bridge.callsOf("quendar_sparse_reconstruction_command")[0].args.projectChunk as ProjectChunk;
    expect(sent.reconstructionInfo.isReconstructed).toBe(false);
    expect(sent.reconstructionInfo.isDenseReconstructed).toBe(false);
  });

  it.each([
    { positions: 600, sent: true },
    { positions: 601, sent: false },
  ])("a splat of $positions capture positions with real-time updates asked sends viewRealtimeUpdates $sent", async ({ positions, sent }) => {
    const pose = { imageId: 1, cameraId: 1, imageName: "a.jpg", quaternion: [1, 0, 0, 0], cameraCenter: [0, 0, 0] };
    const segment = chunk("a", { reconstructionInfo: { isReconstructed: true } });
    segment.reconstructionInfo.visualOdometryImagePoseList = Array.from({ length: positions }, () => pose) as never;
    bridge.answer("velmora_generate_gaussian_splat_command", null);
    show([segment], ["a"]);
    fireEvent.click(button("splatify"));
    const toggle = (await screen.findByTestId("splat-realtime")) as HTMLButtonElement;
    fireEvent.click(toggle);
    fireEvent.click(screen.getByTestId("splat-confirm"));
    await waitFor(() => expect(bridge.callsOf("velmora_generate_gaussian_splat_command")).toHaveLength(1));
    expect(bridge.callsOf("velmora_generate_gaussian_splat_command")[0].args.viewRealtimeUpdates).toBe(sent);
    expect(useAppStore.getState().liveSplatPreviewEnabled).toBe(sent);
  });
});
