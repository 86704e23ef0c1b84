import { act, renderHook } from "@testing-library/react";
import { DRAG_DROP_EVENT } from "../platform/plugins";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";
import { useFolderDropHook } from "./FolderDropHook";

let bridge: MockBridge;
beforeEach(() => {
  bridge = installMockBridge();
});
afterEach(() => {
  uninstallMockBridge();
  vi.restoreAllMocks();
});

async function settle() {
  await act(async () => {
    await Promise.resolve();
  });
}

describe("useFolderDropHook", () => {
  it("reports dragging and the dropped paths, files included", async () => {
    const onDrop = vi.fn();
    const { result } = renderHook(() => useFolderDropHook(true, onDrop));
    await settle();
    expect(bridge.listenerCount(DRAG_DROP_EVENT)).toBe(1);
    const steps: Array<[string, string[], boolean]> = [
      ["enter", [], true],
      ["over", [], true],
      ["leave", [], false],
      ["over", [], true],
      ["drop", ["/photos/a.jpg", "/photos/site"], false],
      ["drop", [], false],
    ];
    for (const [kind, paths, dragging] of steps) {
      act(() => bridge.emit(DRAG_DROP_EVENT, { kind, paths }));
      expect(result.current).toBe(dragging);
    }
    expect(onDrop.mock.calls).toEqual([[["/photos/a.jpg", "/photos/site"]]]);
  });

  it("listens only while on", async () => {
    const onDrop = vi.fn();
    const { rerender, unmount } = renderHook(({ on }) => useFolderDropHook(on, onDrop), { initialProps: { on: false } });
    await settle();
    expect(bridge.listenerCount(DRAG_DROP_EVENT)).toBe(0);
    rerender({ on: true });
    await settle();
    expect(bridge.listenerCount(DRAG_DROP_EVENT)).toBe(1);
    rerender({ on: false });
    await settle();
    expect(bridge.listenerCount(DRAG_DROP_EVENT)).toBe(0);
    bridge.emit(DRAG_DROP_EVENT, { kind: "drop", paths: ["/x"] });
    rerender({ on: true });
    await settle();
    unmount();
    await settle();
    expect(bridge.listenerCount(DRAG_DROP_EVENT)).toBe(0);
    expect(onDrop).not.toHaveBeenCalled();
  });

  it("logs a failed registration", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.failListen("no window");
    renderHook(() => useFolderDropHook(true, () => {}));
    await settle();
    expect(logged).toHaveBeenCalledWith("Drag-and-drop listener failed:", "no window");
  });
});
