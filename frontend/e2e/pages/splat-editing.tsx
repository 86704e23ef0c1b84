// The splat screen's scene with its editing controls on the real bridge:
// opens the project whose store file is named by ?project= and shows its
// selected segments. window.__splatViewer is the viewer, window.__appStore
// the store; warnings are kept in window.__splatWarnings.
import { SplatScene } from "../../src/splat/SplatScene";
import type { SplatViewer } from "../../src/splat/viewer/createSplatViewer";
import { useAppStore } from "../../src/state/store";
import { mountPage } from "./fixtureProject";

declare global {
  interface Window {
    __splatViewer?: SplatViewer;
    __appStore?: typeof useAppStore;
    __splatWarnings?: string[];
  }
}

window.__appStore = useAppStore;
window.__splatWarnings = [];
void mountPage(() => (
  <div style={{ width: 900, height: 640, position: "relative" }}>
    <SplatScene warn={(text) => window.__splatWarnings!.push(text)} onViewer={(viewer) => (window.__splatViewer = viewer)} />
  </div>
));
