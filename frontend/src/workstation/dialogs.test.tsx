import { act, fireEvent, render, screen } from "@testing-library/react";
import { App } from "antd";
import type { ReactNode } from "react";
import { I18nextProvider } from "react-i18next";
import { initI18n } from "../i18n";
import { initialState } from "../state/actions";
import { useAppStore } from "../state/store";
import { stubResizeObserver } from "../testing/resizeObserver";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";
import { GeoidModelDialog } from "./GeoidModelDialog";
import { HardwareNoticeDialog } from "./HardwareNoticeDialog";
import { SettingsPanel } from "./SettingsPanel";
import { capability } from "./testing/capability";
import { UpdateDialog } from "./UpdateDialog";

const i18n = initI18n();
let mock: MockBridge;
const wrap = (node: ReactNode) =>
  render(
    <I18nextProvider i18n={i18n}>
      <App>{node}</App>
    </I18nextProvider>,
  );
const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

beforeEach(() => {
  stubResizeObserver();
  mock = installMockBridge();
  useAppStore.setState(initialState());
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  uninstallMockBridge();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("the geoid model dialog", () => {
  it("checks only the last code typed within the delay and drops a late answer for an older code", async () => {
    vi.useFakeTimers();
    const pending = new Map<number, ReturnType<typeof deferred<unknown>>>();
    mock.answer("validate_epsg_code", (args: { epsgCode: number }) => {
      const answer = deferred<unknown>();
      pending.set(args.epsgCode, answer);
      return answer.promise;
    });
    wrap(<GeoidModelDialog open onClose={() => {}} />);
    const input = screen.getByLabelText("Vertical CRS (EPSG code, optional)");
    fireEvent.change(input, { target: { value: "57" } });
    await act(async () => void (await vi.advanceTimersByTimeAsync(300)));
    fireEvent.change(input, { target: { value: "1234" } });
    await act(async () => void (await vi.advanceTimersByTimeAsync(400)));
    expect(mock.callsOf("validate_epsg_code").map((call) => call.args)).toEqual([{ epsgCode: 1234, requireVertical: true }]);

    fireEvent.change(input, { target: { value: "5773" } });
    await act(async () => void (await vi.advanceTimersByTimeAsync(400)));
    expect(mock.callsOf("validate_epsg_code").map((call) => call.args.epsgCode)).toEqual([1234, 5773]);
    pending.get(5773)!.resolve({ valid: true, name: "EGM96 height", rejection: null });
    await flush();
    pending.get(1234)!.resolve({ valid: false, name: "", rejection: "notVertical" });
    await flush();
    expect(screen.getByTestId("epsg-check").textContent).toBe("EPSG:5773 — EGM96 height");
  });

  it("fills a blank name from the chosen file and sends the import", async () => {
    mock.dialogAnswers.push("/grids/at_bev_GV_Hoehengrid.tif");
    mock.answer("import_geoid_model_command", (args: Record<string, unknown>) => ({
      id: "m1",
      name: args.name,
      fileName: "at.tif",
      verticalEpsg: args.verticalEpsg,
      builtin: false,
    }));
    const onClose = vi.fn();
    wrap(<GeoidModelDialog open onClose={onClose} />);
    fireEvent.click(screen.getByText("Choose file…"));
    await screen.findByText("at_bev_GV_Hoehengrid.tif");
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("at_bev_GV_Hoehengrid");
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await vi.waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(mock.callsOf("import_geoid_model_command")[0].args).toEqual({
      sourcePath: "/grids/at_bev_GV_Hoehengrid.tif",
      name: "at_bev_GV_Hoehengrid",
      verticalEpsg: null,
    });
    expect(useAppStore.getState().settings.geoidModels.map((model) => model.id)).toEqual(["m1"]);
  });
});

describe("the settings panel", () => {
  it("removes a geoid model from the list only once the back end confirms", async () => {
    vi.useFakeTimers();
    mock.answer("plugin:autostart|is_enabled", false).answer("plugin:os|locale", "en-US");
    const removal = deferred<unknown>();
    mock.answer("remove_geoid_model_command", () => removal.promise);
    useAppStore.getState().addGeoidModel({ id: "m1", name: "Austria", fileName: "at.tif", verticalEpsg: null, builtin: false });
    wrap(<SettingsPanel open onClose={() => {}} />);
    await flush();
    expect(screen.getAllByTestId("geoid-row")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    await flush();
    const confirm = screen.getAllByRole("button", { name: "Remove" }).at(-1)!;
    fireEvent.click(confirm);
    await flush();
    expect(mock.callsOf("remove_geoid_model_command")).toHaveLength(1);
    expect(useAppStore.getState().settings.geoidModels).toHaveLength(1);
    removal.resolve(null);
    await flush();
    expect(useAppStore.getState().settings.geoidModels).toHaveLength(0);
  });
});

describe("the update dialog", () => {
  const update = { version: "1.2.0", notes: "Faster. Smaller.\n- Fixes", pubDateUnixSeconds: null };
  it("shows the download's progress and drops its subscriptions when it fails", async () => {
    const download = deferred<unknown>();
    mock.answer("download_and_install_update", () => download.promise);
    wrap(<UpdateDialog open update={update} onClose={() => {}} />);
    expect(screen.getAllByRole("listitem").map((item) => item.textContent)).toEqual(["Faster.", "Smaller.", "Fixes"]);
    fireEvent.click(screen.getByRole("button", { name: "Update now" }));
    await screen.findByText("Starting download…");
    await vi.waitFor(() => expect(mock.listenerCount("update_download_progress")).toBe(1));
    act(() => mock.emit("update_download_progress", { downloadedBytes: 1_000_000, totalBytes: 4_000_000, percent: 25 }));
    expect(screen.getByText("Downloading 1.00 MB of 4.00 MB")).toBeTruthy();
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("25");
    expect(screen.getByRole("button", { name: /Downloading…/ })).toBeTruthy();
    act(() => mock.emit("update_download_progress", { downloadedBytes: 2_000_000, totalBytes: null, percent: null }));
    expect(screen.getByText("Downloading 2.00 MB")).toBeTruthy();
    download.reject("signature check failed");
    await screen.findByText("Update failed: signature check failed");
    await vi.waitFor(() => expect(mock.listenerCount("update_download_progress")).toBe(0));
    expect(mock.listenerCount("update_download_finished")).toBe(0);
    expect(screen.getByText("Update now")).toBeTruthy();
  });
});

describe("the hardware notice", () => {
  it.each([
    { name: "probe failed", value: capability({ gpuProbeFailed: true }), title: "Hardware could not be detected", button: "Continue anyway", closable: true },
    { name: "no GPU", value: capability({ gpuPresent: false }), title: "No dedicated GPU detected", button: "I understand", closable: false },
  ])("for $name", ({ value, title, button, closable }) => {
    wrap(<HardwareNoticeDialog open capability={value} onClose={() => {}} />);
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByRole("button", { name: button })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Close" }) !== null).toBe(closable);
  });
});
