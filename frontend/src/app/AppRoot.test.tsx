import { act, render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { initI18n } from "../i18n";
import { initialState } from "../state/actions";
import { useAppStore } from "../state/store";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";
import { AppRoot } from "./AppRoot";
import { EVENT_TABLE } from "./events/eventTable";

const i18n = initI18n();
let mock: MockBridge;

beforeEach(() => {
  mock = installMockBridge();
  mock.answer("system_info_command", { cpuName: "Test CPU", gpus: [], gpuProbeFailed: false });
  mock.answer("hardware_capability_command", null);
  mock.answer("plugin:app|version", "0.9.5");
  mock.answer("plugin:os|locale", "en-US");
  useAppStore.setState(initialState());
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  uninstallMockBridge();
  vi.useRealTimers();
});

const renderApp = () =>
  render(
    <I18nextProvider i18n={i18n}>
      <AppRoot />
    </I18nextProvider>,
  );

describe("AppRoot", () => {
  it("shows the loading screen for 700 ms, then the library with the event listeners", async () => {
    vi.useFakeTimers();
    const view = renderApp();
    expect(screen.getByTestId("loading-screen")).toBeTruthy();
    await act(async () => void (await vi.advanceTimersByTimeAsync(699)));
    expect(screen.queryByTestId("project-library")).toBeNull();
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(screen.getByTestId("project-library")).toBeTruthy();
    expect(useAppStore.getState().hardwareInfo).toMatchObject({ cpuName: "Test CPU" });
    for (const row of EVENT_TABLE) expect(mock.listenerCount(row.event), row.event).toBe(1);

    // From now on the four keys follow the store.
    act(() => useAppStore.getState().addKnownTag(" Roof "));
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(mock.stores.get("application.json")?.get("knownTags")).toEqual(["roof"]);

    view.unmount();
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    for (const row of EVENT_TABLE) expect(mock.listenerCount(row.event), row.event).toBe(0);
  });

  it("routes the screen field", async () => {
    vi.useFakeTimers();
    renderApp();
    await act(async () => void (await vi.advanceTimersByTimeAsync(700)));
    const cases = [
      ["EMPTY_SCREEN", ["toolbar", "segment-panel", "version-mark"]],
      ["SPLATTED_SCREEN", ["splat-viewer"]],
      ["VO_SCREEN_DENSE", ["pointcloud-viewer"]],
      ["ORTHOMOSAIC_SCREEN", ["ortho-viewer"]],
      ["VO_MESH_SCREEN", ["mesh-empty"]],
      ["PROJECT_ADMINISTRATION_SCREEN", ["project-library"]],
    ] as const;
    for (const [value, shown] of cases) {
      act(() => useAppStore.setState({ applicationViewerScreen: value }));
      await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
      for (const testId of shown) expect(screen.getByTestId(testId), `${value} ${testId}`).toBeTruthy();
    }
    expect(screen.queryByTestId("toolbar")).toBeNull();
  });

  it("shows the warning of a rejected stored value and goes on", async () => {
    mock.stores.set("application.json", new Map([["settings", { startFullscreen: true }]]));
    renderApp();
    expect(await screen.findByText("Stored data could not be read", {}, { timeout: 3000 })).toBeTruthy();
    expect(await screen.findByTestId("project-library", {}, { timeout: 3000 })).toBeTruthy();
  });
});
