import { act, fireEvent, render, screen } from "@testing-library/react";
import { App } from "antd";
import { I18nextProvider } from "react-i18next";
import { initI18n } from "../i18n";
import { initialState } from "../state/actions";
import { listEntry } from "../state/testing/records";
import { useAppStore } from "../state/store";
import { stubResizeObserver } from "../testing/resizeObserver";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";
import { capability } from "../workstation/testing/capability";
import { LibraryScreen } from "./LibraryScreen";
import { packageSummary } from "./testing/packageSummary";

const i18n = initI18n();
let mock: MockBridge;
const LISTED = "6f1c2a9e-3b7d-4c1e-9a2b-0c4d5e6f7a8b";

beforeEach(() => {
  stubResizeObserver();
  mock = installMockBridge();
  mock.answer("plugin:app|version", "0.9.5").answer("check_for_update", null);
  useAppStore.setState(initialState());
  useAppStore.getState().setSavedProjects([{ ...listEntry(LISTED, ["drone"]), projectName: "Site" }]);
  useAppStore.getState().setStartupDataLoaded();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  uninstallMockBridge();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const renderLibrary = () =>
  render(
    <I18nextProvider i18n={i18n}>
      <App>
        <LibraryScreen />
      </App>
    </I18nextProvider>,
  );

describe("the library", () => {
  it("checks for updates once after start-up", async () => {
    renderLibrary();
    await vi.waitFor(() => expect(mock.callsOf("check_for_update")).toHaveLength(1));
    expect(mock.callsOf("check_for_update")[0].args).toEqual({ allowPrerelease: false });
    expect(useAppStore.getState().updateCheckedThisSession).toBe(true);
  });

  it.each([
    { name: "a listed project", answer: packageSummary(LISTED), text: "This project is already in your list as Site. Delete it there first to import the package again." },
    { name: "a project id that is no UUID", answer: packageSummary("../application.json"), text: "The project package couldn't be read." },
  ])("refuses a package of $name before its dialog opens", async ({ answer, text }) => {
    mock.answer("read_project_package_command", answer);
    mock.dialogAnswers.push("/downloads/packed.zip");
    renderLibrary();
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    expect(await screen.findByText(text)).toBeTruthy();
    expect(screen.queryByTestId("package-import-dialog")).toBeNull();
  });

  it("shows the hardware notice instead of opening a project while no GPU is present", async () => {
    useAppStore.getState().setHardwareCapability(capability({ gpuPresent: false }));
    useAppStore.getState().markHardwareNoticeShown();
    renderLibrary();
    expect((screen.getByRole("button", { name: "New project" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => void fireEvent.click(screen.getByText("Site")));
    expect(await screen.findByTestId("hardware-notice")).toBeTruthy();
    expect(mock.callsOf("plugin:store|load")).toEqual([]);
  });
});

describe("the once-per-session dialogs", () => {
  it("opens a found update after the hardware notice is dismissed", async () => {
    mock.answer("check_for_update", { version: "1.2.0", notes: null, pub_date_unix_seconds: null });
    useAppStore.getState().setHardwareCapability(capability({ gpuProbeFailed: true }));
    renderLibrary();
    expect(await screen.findByTestId("hardware-notice")).toBeTruthy();
    await vi.waitFor(() => expect(useAppStore.getState().availableUpdateAutoShownThisSession).toBe(true));
    expect(screen.queryByTestId("update-dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Continue anyway" }));
    expect(await screen.findByTestId("update-dialog")).toBeTruthy();
  });
});
