import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { recordingFeedback } from "../app/feedback";
import type { ImagePositionPriorImport } from "../columnImport/model";
import { initI18n } from "../i18n";
import { initialState } from "../state/actions";
import { useAppStore } from "../state/store";
import { chooseOption, prepareToolkitTests } from "../testing/antd";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";
import { AddSegmentDialog } from "./AddSegmentDialog";
import { LAST_SOURCE_KEY, type SourceKey, type VideoOptions } from "./model";

vi.mock("../columnImport/readText", () => ({ readTextFile: async () => "IMG_1.jpg 48.1 11.5 500\n" }));

const i18n = initI18n();
prepareToolkitTests();
let bridge: MockBridge;

beforeEach(() => {
  bridge = installMockBridge();
  useAppStore.setState(initialState());
  for (const name of ["b.jpg", "A.JPG", "c.png", "d.dng", "notes.txt"]) bridge.writeText(`/flight/${name}`, "x".repeat(name.length));
  bridge.writeText("/other/e.jpg", "12345");
  bridge.writeText("/clips/one.MP4", "v");
  bridge.writeText("/clips/two.mov", "vv");
  bridge.writeText("/clips/three.avi", "vvv");
  bridge.answer("validate_epsg_code", { valid: true, message: "", name: "WGS 84", isProjected: false, rejection: null });
});
afterEach(() => {
  uninstallMockBridge();
  localStorage.clear();
});

type Confirmed = { key: SourceKey; paths: string[]; priors: ImagePositionPriorImport | null; video: VideoOptions | null };

function show() {
  const feedback = recordingFeedback();
  const confirmed: Confirmed[] = [];
  render(
    <I18nextProvider i18n={i18n}>
      <AddSegmentDialog
        visible
        feedback={feedback}
        onCancel={() => undefined}
        onConfirm={(key, paths, priors, video) => confirmed.push({ key, paths, priors, video })}
      />
    </I18nextProvider>,
  );
  return { feedback, confirmed };
}

const rows = () => screen.queryAllByTestId("file-row").map((row) => row.textContent);
const confirmButton = () => screen.getByTestId("add-segment-confirm") as HTMLButtonElement;
const drop = (paths: string[]) => act(async () => bridge.emit("window.drag_drop", { kind: "drop", paths }));

async function pickFolder(folder: string) {
  bridge.dialogAnswers.push(folder);
  fireEvent.click(screen.getByTestId("pick"));
  await waitFor(() => expect(bridge.callsOf("plugin:fs|read_dir").length).toBeGreaterThan(0));
}

describe("the add-segment dialog", () => {
  it("lists the JPEG and PNG images of a picked folder, sorted by name, and confirms the first source", async () => {
    localStorage.setItem(LAST_SOURCE_KEY, "images");
    const { feedback, confirmed } = show();
    expect(confirmButton().disabled).toBe(true);
    await pickFolder("/flight");
    await waitFor(() => expect(screen.getByTestId("avg-size").textContent).not.toBe("—"));
    expect(rows()).toEqual(["A.JPG5 B", "b.jpg5 B", "c.png5 B"]);
    expect(feedback.entries).toContainEqual({ kind: "success", text: "Selected 3 images" });
    expect(screen.getByTestId("total-size").textContent).toBe("15 B");
    expect(confirmButton().textContent).toBe("Add segment: 3 files");
    fireEvent.click(confirmButton());
    expect(confirmed).toEqual([{ key: "images", paths: ["/flight/A.JPG", "/flight/b.jpg", "/flight/c.png"], priors: null, video: null }]);
  });

  it.each([
    { name: "two folders", paths: ["/flight", "/other"], warning: "A segment is made from the images of one folder. Drop one folder, or images from a single folder." },
    { name: "images of two folders", paths: ["/flight/b.jpg", "/other/e.jpg"], warning: "A segment is made from the images of one folder. Drop one folder, or images from a single folder." },
    { name: "only a DNG and a text", paths: ["/flight/d.dng", "/flight/notes.txt"], warning: "Nothing in the drop can be used for this source." },
  ])("adds nothing to an image source for a drop of $name", async ({ paths, warning }) => {
    localStorage.setItem(LAST_SOURCE_KEY, "sphereImages");
    const { feedback } = show();
    await drop(paths);
    await waitFor(() => expect(feedback.entries).toContainEqual({ kind: "warning", title: warning, description: "" }));
    expect(rows()).toEqual([]);
  });

  it("lists every image of the folder when images of one folder are dropped", async () => {
    localStorage.setItem(LAST_SOURCE_KEY, "fisheyeImages");
    const { feedback } = show();
    await drop(["/flight/c.png", "/flight/notes.txt"]);
    await waitFor(() => expect(rows()).toHaveLength(3));
    expect(feedback.entries).toContainEqual({ kind: "success", text: "Added 3 files" });
  });

  it("keeps only videos of a drop onto a video source and warns of a folder", async () => {
    const { feedback, confirmed } = show();
    await drop(["/clips"]);
    await waitFor(() => expect(feedback.entries).toContainEqual({ kind: "warning", title: "Nothing in the drop can be used for this source.", description: "" }));
    await drop(["/clips/one.MP4", "/clips/three.avi", "/flight/b.jpg", "/clips/two.mov"]);
    await drop(["/clips/one.MP4"]);
    await waitFor(() => expect(rows().map((row) => row!.slice(0, 7))).toEqual(["one.MP4", "two.mov"]));
    fireEvent.click(screen.getByText("Video options"));
    fireEvent.click(screen.getByTestId("rtk"));
    fireEvent.click(confirmButton());
    expect(confirmed[0]).toEqual({ key: "sphere", paths: ["/clips/one.MP4", "/clips/two.mov"], priors: null, video: { isRtk: true, motionProfile: "walking" } });
    expect(localStorage.getItem(LAST_SOURCE_KEY)).toBe("sphere");
  });

  it("marks duplicate names and keeps each source's list", async () => {
    show();
    fireEvent.click(screen.getByTestId("source-images"));
    bridge.writeText("/flight/a.jpg", "zz");
    await pickFolder("/flight");
    await waitFor(() => expect(screen.getByTestId("duplicates").textContent).toBe(" 1 duplicate"));
    expect(screen.getAllByText("Duplicate")).toHaveLength(2);
    fireEvent.click(screen.getByTestId("source-video"));
    expect(rows()).toEqual([]);
    fireEvent.click(screen.getByTestId("source-images"));
    expect(rows()).toHaveLength(4);
  });

  it("drops a size batch when the lists changed meanwhile", async () => {
    const pending: (() => void)[] = [];
    bridge.answer("plugin:fs|stat", (args: Record<string, unknown>) =>
      new Promise((resolve) => pending.push(() => resolve({ size: String(args.path).length, isFile: true, isDirectory: false }))),
    );
    localStorage.setItem(LAST_SOURCE_KEY, "images");
    show();
    await pickFolder("/other");
    await waitFor(() => expect(pending).toHaveLength(1));
    fireEvent.click(screen.getByText("Clear"));
    await act(async () => pending.shift()!());
    bridge.dialogAnswers.push("/other");
    fireEvent.click(screen.getByTestId("pick"));
    await waitFor(() => expect(pending).toHaveLength(1));
    expect(screen.getByTestId("avg-size").textContent).toBe("—");
    await act(async () => pending.shift()!());
    await waitFor(() => expect(screen.getByTestId("avg-size").textContent).toBe("12 B"));
    expect(bridge.callsOf("plugin:fs|stat").filter((call) => call.args.path === "/other/e.jpg")).toHaveLength(2);
  });

  it("keeps the position-prior import across image sources and sends it with the source confirmed", async () => {
    localStorage.setItem(LAST_SOURCE_KEY, "images");
    const { confirmed } = show();
    fireEvent.click(screen.getByText("Position priors"));
    fireEvent.click(screen.getByTestId("prior-choose"));
    await waitFor(() => expect(screen.getByTestId("crs-info").textContent).toMatch(/^Geographic/));
    chooseOption("height-select", "Ellipsoidal heights (WGS84)");
    bridge.dialogAnswers.push("/flight/priors.txt");
    fireEvent.click(screen.getByTestId("column-import-file"));
    await waitFor(() => expect((screen.getByTestId("column-import-confirm") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("column-import-confirm"));
    await waitFor(() => expect(screen.getByTestId("prior-file").textContent).toBe("priors.txt"));
    expect(screen.getByTestId("prior-summary").textContent).toBe("1 rowWGS84 (EPSG:4326)σ 5 m / 10 mImage nameLatitudeLongitudeAltitude");
    fireEvent.click(screen.getByTestId("source-sphereImages"));
    await pickFolder("/flight");
    await waitFor(() => expect(rows()).toHaveLength(3));
    fireEvent.click(confirmButton());
    expect(confirmed[0].key).toBe("sphereImages");
    expect(confirmed[0].priors).toMatchObject({ filePath: "/flight/priors.txt", defaultStdHorizontalMeters: null });
  });
});
