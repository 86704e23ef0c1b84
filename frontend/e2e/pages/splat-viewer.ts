// The splat viewer on the real bridge: shows the PLY named by ?ply= under
// the key "a", frames it and reports in window.__splatResult.
import { createSplatViewer } from "../../src/splat/viewer/createSplatViewer";

declare global {
  interface Window {
    __splatResult?: { ok: boolean; keys?: string[]; error?: string };
  }
}

async function start() {
  const params = new URLSearchParams(location.search);
  const canvas = document.getElementById("canvas") as HTMLCanvasElement;
  const viewer = await createSplatViewer(canvas, document.getElementById("scene")!);
  try {
    await viewer.loadSplat(params.get("ply") ?? "", "a");
    const framed = viewer.frameOverview();
    window.__splatResult = { ok: framed, keys: viewer.getLoadedSplatKeys() };
  } catch (error) {
    window.__splatResult = { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
}
void start();
