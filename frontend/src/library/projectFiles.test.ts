import { emptyLoadedProject } from "../state/schemas/app";
import { chunk, listEntry } from "../state/testing/records";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";
import { deleteProjectFiles } from "./projectFiles";

let mock: MockBridge;
beforeEach(() => {
  mock = installMockBridge();
  mock.answer("delete_chunk_files", null).answer("delete_project_files", null);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  uninstallMockBridge();
  vi.restoreAllMocks();
});

const storeProject = (id: string, chunkPaths: string[]) =>
  mock.stores.set(
    id,
    new Map([
      [
        id,
        {
          ...emptyLoadedProject(),
          projectId: id,
          chunkList: chunkPaths.map((path, i) => ({ ...chunk(`c${i}`), chunkPath: path })),
        },
      ],
    ]),
  );

describe("deleting a project's files", () => {
  it("removes only the segment folders of a project made in a folder the user chose", async () => {
    storeProject("p", ["/home/u/photos/a1b2", "/home/u/photos/c3d4"]);
    const entry = { ...listEntry("p"), projectRootPath: "/home/u/photos" };
    expect(await deleteProjectFiles(entry)).toBe(true);
    expect(mock.callsOf("delete_chunk_files").map((call) => call.args.chunkPath)).toEqual([
      "/home/u/photos/a1b2",
      "/home/u/photos/c3d4",
    ]);
    expect(mock.callsOf("delete_project_files")).toEqual([]);
  });

  it("removes an imported project's folder whole", async () => {
    const entry = { ...listEntry("p"), imported: true, projectRootPath: "/data/imported/p" };
    expect(await deleteProjectFiles(entry)).toBe(true);
    expect(mock.callsOf("delete_project_files").map((call) => call.args)).toEqual([{ projectRootPath: "/data/imported/p" }]);
    expect(mock.callsOf("delete_chunk_files")).toEqual([]);
  });

  it("reports a segment folder that could not be removed and goes on", async () => {
    storeProject("p", ["/x/one", "/x/two"]);
    mock.answer("delete_chunk_files", (args: { chunkPath: string }) => {
      if (args.chunkPath === "/x/one") throw "not a segment folder";
      return null;
    });
    expect(await deleteProjectFiles(listEntry("p"))).toBe(false);
    expect(mock.callsOf("delete_chunk_files")).toHaveLength(2);
  });
});
