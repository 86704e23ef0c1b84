import { fileUrl, invoke, listen, NO_HOST } from "./bridge";
import { dialog, fs, opener } from "./plugins";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";

let bridge: MockBridge;
beforeEach(() => {
  bridge = installMockBridge();
});
afterEach(() => uninstallMockBridge());

describe("bridge client", () => {
  it("passes arguments, bytes and answers through", async () => {
    bridge.answer("echo", (args: Record<string, unknown>, bytes?: Uint8Array) => ({ args, size: bytes?.length ?? null }));
    await expect(invoke("echo", { a: 1 })).resolves.toEqual({ args: { a: 1 }, size: null });
    await expect(invoke("echo", { a: 2 }, new Uint8Array([1, 2, 3]))).resolves.toEqual({ args: { a: 2 }, size: 3 });
    expect(bridge.calls.map((c) => c.name)).toEqual(["echo", "echo"]);
  });

  it("rejects with the back end's value unchanged", async () => {
    const record = { code: "E_PROJECT", message: "gone" };
    bridge.reject("open_project", record);
    await expect(invoke("open_project")).rejects.toBe(record);
    await expect(invoke("no_such_command")).rejects.toBe("Command no_such_command not found");
  });

  it("listens until unlistened", async () => {
    const seen: unknown[] = [];
    const unlisten = await listen("job_progress", (payload) => seen.push(payload));
    bridge.emit("job_progress", { step: 1 });
    await unlisten();
    await unlisten();
    bridge.emit("job_progress", { step: 2 });
    expect(seen).toEqual([{ step: 1 }]);
    expect(bridge.listenerCount("job_progress")).toBe(0);
  });

  it("says so without a host", async () => {
    uninstallMockBridge();
    await expect(invoke("anything")).rejects.toThrow(NO_HOST);
    expect(() => fileUrl("/a")).toThrow(NO_HOST);
  });

  it("sends a large file in parts at their offsets, the last one marked", async () => {
    await fs.writeFileInParts("/big.ply", Uint8Array.from({ length: 10 }, (_, i) => i), 4);
    expect(bridge.callsOf("plugin:fs|write_file").map((c) => [c.args.offset, c.args.last, c.bytes?.length])).toEqual([
      [0, false, 4], [4, false, 4], [8, true, 2],
    ]);
    expect(Array.from(bridge.files.get("/big.ply")!)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  });

  it("calls the plug-ins by their host names", async () => {
    await fs.mkdir("/projects");
    await fs.writeTextFile("/projects/p.json", "{}");
    expect(bridge.callsOf("plugin:fs|write_file")[0]).toMatchObject({ args: { path: "/projects/p.json" } });
    expect(bridge.readText("/projects/p.json")).toBe("{}");
    await expect(fs.stat("/projects/p.json")).resolves.toEqual({ size: 2, isFile: true, isDirectory: false });
    await expect(fs.readDir("/projects")).resolves.toEqual([{ name: "p.json", isFile: true, isDirectory: false }]);
    await fs.remove("/projects/p.json");
    await expect(fs.exists("/projects/p.json")).resolves.toBe(false);

    bridge.dialogAnswers.push("/photos");
    await expect(dialog.open({ directory: true })).resolves.toBe("/photos");
    await expect(dialog.open({ directory: true })).resolves.toBeNull();
    bridge.answer("plugin:opener|open_url", null);
    await opener.openUrl("https://example.org");
    expect(bridge.callsOf("plugin:opener|open_url")[0].args).toEqual({ url: "https://example.org" });
    expect(fileUrl("/a b")).toBe("mock-asset://%2Fa%20b");
  });
});
