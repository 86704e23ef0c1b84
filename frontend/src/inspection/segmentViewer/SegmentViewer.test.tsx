import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { recordingFeedback } from "../../app/feedback";
import { initI18n } from "../../i18n";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { initialState } from "../../state/actions";
import { useAppStore } from "../../state/store";
import { chunk } from "../../state/testing/records";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../../testing/mockBridge";
import type { MatchOverlayProps } from "../matchOverlay";
import type { ChunkCamera } from "../records";
import { SegmentViewer, type SegmentViewerProps } from "./SegmentViewer";

// The overlay's inputs, as the viewer hands them over.
const overlays: MatchOverlayProps[] = [];
vi.mock("../matchOverlay", () => ({
  MAX_MATCHES_DRAWN: 2000,
  MatchOverlay: (props: MatchOverlayProps) => {
    overlays.push(props);
    return null;
  },
}));

const i18n = initI18n();
let bridge: MockBridge;
// The toolkit's tabs and selects measure themselves.
class NoResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
vi.stubGlobal("ResizeObserver", NoResizeObserver);

beforeEach(() => {
  bridge = installMockBridge();
  overlays.length = 0;
  useAppStore.setState(initialState());
});
afterEach(() => uninstallMockBridge());

function show(segment: ProjectChunk, props: Partial<SegmentViewerProps> = {}) {
  const feedback = recordingFeedback();
  const view = render(
    <I18nextProvider i18n={i18n}>
      <SegmentViewer visible onClose={() => undefined} segments={[segment]} feedback={feedback} {...props} />
    </I18nextProvider>,
  );
  return { feedback, view };
}

const withCamera = (change: Partial<ChunkCamera>, reconstructed = false) => {
  const base = chunk("s", { reconstructionInfo: { isReconstructed: reconstructed } });
  return { ...base, cameraList: [{ ...base.cameraList[0], ...change }] };
};

const sent = () => bridge.callsOf("update_chunk_camera_command").map((call) => call.args);

describe("camera editing", () => {
  it("shows a reconstructed segment read only, without editors", () => {
    show(withCamera({ videoFrameRate: 30 }, true), { initialCameraId: 1 });
    expect(screen.getByTestId("camera-read-only").textContent).toBe("read only");
    expect(screen.queryByTestId("prior-editor")).toBeNull();
    expect(screen.queryByTestId("start-time-editor")).toBeNull();
  });

  it.each([
    ["frame", ["f", "cx", "cy", "k1", "k2", "k3", "k4", "p1", "p2"]],
    ["fisheye", ["f", "cx", "cy", "a2", "a3", "a4", "c"]],
  ] as const)("edits the %s fields", (family, fields) => {
    show(withCamera({ family, model: family === "fisheye" ? "scaramuzza" : "simpleRadial" }), { initialCameraId: 1 });
    const shown = [...document.querySelectorAll("[data-testid^=prior-] input")].map((input) => input.getAttribute("aria-label"));
    expect(shown).toEqual(fields);
  });

  it("sends fx null for an untouched placeholder focal and shows the back end's rejection", async () => {
    const refusal = "`update_chunk_camera_command` is not available in this build";
    bridge.reject("update_chunk_camera_command", refusal);
    const { feedback } = show(withCamera({ priorRung: "c0", model: "simplePinhole", params: [160, 160, 120] }), {
      initialCameraId: 1,
    });
    expect(screen.getByTestId("camera-info").textContent).toContain("f160.00 (placeholder)cx160.00");
    expect((screen.getByLabelText("f") as HTMLInputElement).value).toBe("");
    fireEvent.click(screen.getByText("Save priors"));
    await waitFor(() => expect(feedback.entries).toContainEqual({ kind: "error", title: "The camera was not updated", description: refusal }));
    expect(sent()).toHaveLength(1);
    expect(sent()[0]).toMatchObject({ cameraId: 1, updateManualTimestamp: false, manualTimestamp: null });
    expect(sent()[0].priors).toMatchObject({ fx: null, cx: 160, cy: 120, k1: null });
    expect((sent()[0].projectChunk as ProjectChunk).chunkId).toBe("s");
  });

  it("sends the start time as ISO 8601 UTC and clears the override with null", async () => {
    bridge.answer("update_chunk_camera_command", null);
    const { feedback } = show(
      withCamera({ videoFrameRate: 29.97, videoCreationTimestamp: "2024-01-15T09:00:00Z", manualTimestampOverride: "2024-01-15T09:30:00Z" }),
      { initialCameraId: 1 },
    );
    const input = screen.getByTestId("start-time-input") as HTMLInputElement;
    expect(input.value).toBe("15/01/2024 09:30:00");
    expect(screen.getByTestId("start-time-editor").textContent).toContain("start + frame / 29.970 fps");
    fireEvent.change(input, { target: { value: "15/01/2024 10:30:00" } });
    fireEvent.click(screen.getByText("Save start time"));
    await waitFor(() => expect(sent()).toHaveLength(1));
    // The editors stay disabled until the first save has been answered.
    const clear = () => screen.getByText("Clear override").closest("button") as HTMLButtonElement;
    await waitFor(() => expect(clear().disabled).toBe(false));
    fireEvent.click(clear());
    await waitFor(() => expect(sent()).toHaveLength(2));
    expect(sent().map(({ priors, updateManualTimestamp, manualTimestamp }) => ({ priors, updateManualTimestamp, manualTimestamp }))).toEqual([
      { priors: null, updateManualTimestamp: true, manualTimestamp: "2024-01-15T10:30:00Z" },
      { priors: null, updateManualTimestamp: true, manualTimestamp: null },
    ]);
    act(() => bridge.emit("update_chunk_camera_command_result", {}));
    expect(feedback.entries).toContainEqual({ kind: "success", text: "Camera updated" });
  });
});

describe("the image list", () => {
  it("lists the images the reconstruction left out first, with the marker, and walks the list", () => {
    const base = chunk("s", { reconstructionInfo: { isReconstructed: true } });
    const template = base.imageExtractedInformationList[0];
    const images = Array.from({ length: 10 }, (_, i) => ({ ...template, imageName: `v${i + 1}.jpg`, path: `/p/v${i + 1}.jpg` }));
    const poses = images
      .filter((_, i) => i !== 2 && i !== 6)
      .map((image, i) => ({ imageId: i + 1, imageName: image.imageName, cameraId: 1, quaternion: [1, 0, 0, 0], cameraCenter: [0, 0, 0] }));
    show({
      ...base,
      imageExtractedInformationList: images,
      reconstructionInfo: { ...base.reconstructionInfo, visualOdometryImagePoseList: poses },
    });
    const rows = screen.getAllByTestId("image-row");
    expect(rows.map((row) => row.textContent)).toEqual(
      ["03v3.jpg●", "07v7.jpg●", "01v1.jpg", "02v2.jpg", "04v4.jpg", "05v5.jpg", "06v6.jpg", "08v8.jpg", "09v9.jpg", "10v10.jpg"],
    );
    expect(screen.getByTestId("image-position").textContent).toBe("1/10");
    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(screen.getAllByTestId("image-row")[1].dataset.current).toBe("true");
    fireEvent.click(screen.getByText("Next (→)"));
    expect(screen.getAllByTestId("image-row")[2].textContent).toBe("01v1.jpg");
    expect(screen.getAllByTestId("image-row")[2].dataset.current).toBe("true");
  });
});

describe("the overlay", () => {
  // A reconstructed segment of the fixture's three images with a database.
  const reconstructed = () => {
    const base = chunk("s", { reconstructionInfo: { isReconstructed: true, dbPath: "/p/recon/database.db" } });
    return base;
  };
  const names = () => reconstructed().imageExtractedInformationList.map((image) => image.imageName);

  function scriptDatabase(keypoints: (imageId: number) => Promise<unknown[]>) {
    bridge.answer("plugin:sql|load", 1).answer("plugin:sql|close", null);
    bridge.answer("plugin:sql|select", (args: Record<string, unknown>) => {
      if (args.sql === "SELECT image_id, name FROM images") return names().map((name, i) => ({ image_id: i + 1, name }));
      if (String(args.sql).startsWith("SELECT rows, cols, data FROM keypoints")) return keypoints((args.params as number[])[0]);
      return [];
    });
  }
  const blob = (values: number[]) => btoa(String.fromCharCode(...new Uint8Array(new Float32Array(values).buffer)));

  it("hides the overlay while this segment's reconstruction runs", async () => {
    scriptDatabase(async () => []);
    useAppStore.setState({ projectWideBusyLock: true, reconstructionRunningChunkId: "s" });
    show(reconstructed());
    await act(async () => undefined);
    expect(screen.queryByTestId("overlay-bar")).toBeNull();
    expect(bridge.callsOf("plugin:sql|load")).toHaveLength(0);
  });

  it("never shows the previous image's keypoints after a quick change", async () => {
    const pending = new Map<number, (rows: unknown[]) => void>();
    scriptDatabase((imageId) => new Promise((done) => pending.set(imageId, done)));
    show(reconstructed(), { initialImageIndex: 0 });
    await waitFor(() => expect(screen.getByTestId("overlay-bar")).toBeTruthy());
    fireEvent.click(screen.getByTestId("toggle-keypoints"));
    await waitFor(() => expect(pending.has(1)).toBe(true));
    fireEvent.click(screen.getByText("Next (→)"));
    await waitFor(() => expect(pending.has(2)).toBe(true));
    await act(async () => pending.get(1)!([{ rows: 1, cols: 6, data: blob([11, 11, 0, 0, 0, 0]) }]));
    expect(overlays.at(-1)!.keypointsA).toBeNull();
    await act(async () => pending.get(2)!([{ rows: 1, cols: 6, data: blob([22, 22, 0, 0, 0, 0]) }]));
    expect(Array.from(overlays.at(-1)!.keypointsA!)).toEqual([22, 22]);
    expect(overlays.some((props) => props.keypointsA?.[0] === 11)).toBe(false);
  });
});
