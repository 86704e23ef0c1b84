import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { initI18n } from "../i18n";
import { initialState } from "../state/actions";
import { useAppStore } from "../state/store";
import { chooseOption, prepareToolkitTests } from "../testing/antd";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";
import { ColumnImportDialog, PositionPriorDialog } from "./ColumnImportDialog";
import { ColumnImportConfig, GCP_VARIANT, ImagePositionPriorImport, type ImportStatistics } from "./model";

const i18n = initI18n();
prepareToolkitTests();
let bridge: MockBridge;
const files = new Map<string, string>();
const readText = async (path: string) => {
  const text = files.get(path);
  if (text === undefined) throw new Error("no such file");
  return text;
};

beforeEach(() => {
  bridge = installMockBridge();
  bridge.answer("validate_epsg_code", (args: Record<string, unknown>) => ({
    valid: args.epsgCode !== 9518,
    message: args.epsgCode === 9518 ? "compound CRS" : "",
    name: args.epsgCode === 9518 ? "ETRS89 + NN2000 height" : `EPSG ${String(args.epsgCode)}`,
    isProjected: args.epsgCode !== 4326,
    rejection: args.epsgCode === 9518 ? "compound" : null,
  }));
  useAppStore.setState(initialState());
  files.clear();
});
afterEach(() => {
  uninstallMockBridge();
  localStorage.clear();
});

function show() {
  const imports: { config: ColumnImportConfig; path: string; statistics: ImportStatistics }[] = [];
  const view = render(
    <I18nextProvider i18n={i18n}>
      <ColumnImportDialog
        visible
        variant={GCP_VARIANT}
        onCancel={() => undefined}
        onImport={(config, path, statistics) => imports.push({ config, path, statistics })}
        readText={readText}
      />
    </I18nextProvider>,
  );
  return { imports, view };
}

async function loadFile(path: string, text: string) {
  files.set(path, text);
  bridge.dialogAnswers.push(path);
  fireEvent.click(screen.getByTestId("column-import-file"));
  await waitFor(() => expect(screen.getByTestId("column-import-path").textContent).toBe(path));
}

const sigmaInput = () => {
  const element = screen.getByTestId("sigma-v");
  return element.tagName === "INPUT" ? element : element.querySelector("input")!;
};
const confirm = () => screen.getByTestId("column-import-confirm") as HTMLButtonElement;

describe("the column import dialog", () => {
  it("reads LOCAL without a check, warns of a separator mismatch and hands over the ellipsoidal layout", async () => {
    const { imports } = show();
    await waitFor(() => expect(bridge.callsOf("validate_epsg_code")).toHaveLength(1));
    chooseOption("crs-select", /^Local —/);
    await loadFile("/data/points.csv", "# id;img;e;n;h\nP1;a.jpg;1;2;3\nP2;b.jpg;4;5;6\n");
    expect(screen.getByTestId("preview-mismatch").textContent).toBe(
      "File has only 1 columns but 5 are mapped. Adjust the separator or remove columns — a short row would shift every role one column left.",
    );
    expect(confirm().disabled).toBe(false);
    chooseOption("separator-select", "Semicolon");
    expect(screen.queryByTestId("preview-mismatch")).toBeNull();
    expect(screen.getByTestId("preview-rows").textContent).toBe("Showing 2 of 2 rows");
    fireEvent.click(confirm());
    expect(bridge.callsOf("validate_epsg_code")).toHaveLength(1);
    expect(imports).toEqual([
      {
        path: "/data/points.csv",
        statistics: { rowCount: 2, columnCount: 5, useProjectedLabels: true },
        config: {
          sourceCrs: { mode: "LOCAL", epsgCode: null, label: "Local metric frame", heightReference: { kind: "ellipsoidal" } },
          separator: { kind: "semicolon" },
          columnRoles: ["gcp_id", "image_name", "coord_e", "coord_n", "coord_h"],
        },
      },
    ]);
    expect(ColumnImportConfig.parse(imports[0].config)).toEqual(imports[0].config);
    expect(JSON.parse(localStorage.getItem("gcpImportConfig.v1")!)).toMatchObject({ selectedCrs: "LOCAL", separator: { kind: "semicolon" } });
  });

  it("rejects a compound custom code with the compound text and keeps the import disabled", async () => {
    show();
    chooseOption("crs-select", "Custom EPSG code…");
    fireEvent.change(screen.getByTestId("crs-custom"), { target: { value: "9518" } });
    await waitFor(() =>
      expect(screen.getByTestId("crs-check").textContent).toBe(
        "ETRS89 + NN2000 height includes a vertical CRS. Choose its horizontal CRS and set the height reference below instead.",
      ),
    );
    expect(bridge.callsOf("validate_epsg_code").at(-1)!.args).toEqual({ epsgCode: 9518, requireProjected: false, rejectCompound: true });
    chooseOption("height-select", "Ellipsoidal heights (WGS84)");
    await loadFile("/data/a.txt", "P1 1 2 3 4\n");
    expect(confirm().disabled).toBe(true);
  });

  it("shows a failed check and the no-data text of a comment-only file", async () => {
    bridge.reject("validate_epsg_code", "gdalsrsinfo failed");
    show();
    await waitFor(() => expect(screen.getByTestId("crs-check").textContent).toBe("Failed to validate EPSG code."));
    chooseOption("height-select", "Ellipsoidal heights (WGS84)");
    await loadFile("/data/c.txt", "# only\n#comments\n");
    expect(screen.getByTestId("preview-empty").textContent).toMatch(/^No data rows found/);
    expect(confirm().disabled).toBe(true);
  });

  it("unsets a required height for a second file and refuses the file button until it is chosen again", async () => {
    show();
    await waitFor(() => expect(screen.getByTestId("crs-info").textContent).toMatch(/^Geographic CRS/));
    fireEvent.click(screen.getByTestId("column-import-file"));
    expect(screen.getByTestId("height-refusal")).toBeTruthy();
    expect(bridge.callsOf("plugin:dialog|open")).toHaveLength(0);
    chooseOption("height-select", "Heights above the EGM96 geoid");
    await loadFile("/data/a.txt", "P1 img.jpg 1 2 3\n");
    expect(screen.getByTestId("preview-crs").textContent).toBe("(Horizontal: EPSG:4326) (Vertical: EPSG:5773)");
    expect(confirm().disabled).toBe(false);
    await loadFile("/data/b.txt", "P2 img.jpg 1 2 3\n");
    expect(confirm().disabled).toBe(true);
    expect(screen.getByTestId("preview-crs").textContent).toBe("(Horizontal: EPSG:4326) (Vertical: —)");
    fireEvent.click(screen.getByTestId("column-import-file"));
    expect(screen.getByTestId("height-refusal")).toBeTruthy();
    expect(bridge.callsOf("plugin:dialog|open")).toHaveLength(2);
  });

  it("lists the unmapped roles, refuses the twenty-first slot and keeps the last one", async () => {
    show();
    await act(async () => undefined);
    for (let i = 0; i < 4; i++) fireEvent.click(screen.getByTestId("slot-remove-0"));
    expect(screen.getAllByTestId(/^slot-\d+$/)).toHaveLength(1);
    expect((screen.getByTestId("slot-remove-0") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("missing-roles").textContent).toBe(
      "Still unmapped: Latitude and Longitude. Assign them to a column to enable the import.",
    );
    for (let i = 0; i < 25; i++) fireEvent.click(screen.getByTestId("slot-add"));
    expect(screen.getAllByTestId(/^slot-\d+$/)).toHaveLength(20);
    expect((screen.getByTestId("slot-add") as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    { moved: 3, want: ["gcp_id", "image_name", "coord_e", "coord_n", "coord_h"] },
    { moved: 4, want: ["image_name", "coord_e", "gcp_id", "coord_n", "coord_h"] },
  ])("moves a slot only after the pointer moved 4 px ($moved px)", async ({ moved, want }) => {
    const { imports } = show();
    await waitFor(() => expect(screen.getByTestId("crs-info").textContent).toMatch(/^Geographic/));
    const target = screen.getByTestId("slot-2");
    const original = document.elementFromPoint;
    document.elementFromPoint = () => target;
    fireEvent.pointerDown(screen.getByTestId("slot-0"), { button: 0, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(window, { clientX: 10 + moved, clientY: 10 });
    fireEvent.pointerUp(window, { clientX: 200, clientY: 10 });
    document.elementFromPoint = original;
    chooseOption("height-select", "Ellipsoidal heights (WGS84)");
    await loadFile("/data/a.txt", "P1 img.jpg 1 2 3\n");
    fireEvent.click(confirm());
    expect(imports[0].config.columnRoles).toEqual(want);
  });
});

describe("the position-prior variant", () => {
  it("hands over the import with its default accuracies and blocks a non-positive one", async () => {
    const imports: { value: ImagePositionPriorImport; statistics: ImportStatistics }[] = [];
    render(
      <I18nextProvider i18n={i18n}>
        <PositionPriorDialog
          visible
          defaults={{ horizontal: 2, vertical: null }}
          onCancel={() => undefined}
          onImport={(value, statistics) => imports.push({ value, statistics })}
          readText={readText}
        />
      </I18nextProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("crs-info").textContent).toMatch(/^Geographic/));
    chooseOption("height-select", "Ellipsoidal heights (WGS84)");
    await loadFile("/data/p.pos", "IMG_1.JPG 48.1 11.5 500\nIMG_2.JPG 48.2 11.6 501\n");
    fireEvent.change(sigmaInput(), { target: { value: "0" } });
    expect(screen.getByText("The default vertical accuracy must be greater than 0.")).toBeTruthy();
    expect(confirm().disabled).toBe(true);
    fireEvent.change(sigmaInput(), { target: { value: "3" } });
    await waitFor(() => expect(confirm().disabled).toBe(false));
    fireEvent.click(confirm());
    expect(imports).toHaveLength(1);
    const { value } = imports[0];
    expect(ImagePositionPriorImport.parse(value)).toEqual(value);
    expect(value).toMatchObject({ filePath: "/data/p.pos", defaultStdHorizontalMeters: 2, defaultStdVerticalMeters: 3 });
    expect(value.config.columnRoles).toEqual(["image_name", "coord_e", "coord_n", "coord_h"]);
    expect(imports[0].statistics).toEqual({ rowCount: 2, columnCount: 4, useProjectedLabels: false });
  });
});
