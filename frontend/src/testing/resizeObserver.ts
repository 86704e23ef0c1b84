// jsdom has no ResizeObserver; the toolkit's drawers and selects measure
// themselves with one. Call in beforeEach; vi.unstubAllGlobals() removes it.
export function stubResizeObserver(): void {
  vi.stubGlobal(
    "ResizeObserver",
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  );
}
