// The scene of the splat screen: mounts the splat viewer on its canvas
// and keeps it in line with the store's segments, selection, live training
// splats and view revision through the scene plan and its sync.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../state/store";
import type { SplatViewer } from "./viewer/createSplatViewer";
import { scenePlan } from "./viewer/scenePlan";
import { SceneSync } from "./viewer/sceneSync";

export function SplatScene({ warn }: { warn: (text: string) => void }) {
  const { t } = useTranslation();
  const container = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const warnRef = useRef(warn);
  warnRef.current = warn;
  const tRef = useRef(t);
  tRef.current = t;

  useEffect(() => {
    let viewer: SplatViewer | null = null;
    let stopped = false;
    let unsubscribe = () => {};
    void (async () => {
      try {
        const { createSplatViewer } = await import("./viewer/createSplatViewer");
        if (stopped || !canvas.current || !container.current) return;
        viewer = await createSplatViewer(canvas.current, container.current);
        if (stopped) {
          viewer.destroy();
          return;
        }
        const plan = () => {
          const s = useAppStore.getState();
          return scenePlan({
            chunks: s.loadedProject.chunkList,
            selected: s.loadedProject.selectedChunkIdList,
            revision: s.splatViewRevision,
            liveSplatPreviewEnabled: s.liveSplatPreviewEnabled,
            livePreviewSplat: s.livePreviewSplat,
            liveTrainingSplat: s.liveTrainingSplat,
            failedViews: sync.failedViews,
            editing: new Set(),
            openTiles: new Map(),
            hoveredTile: null,
          });
        };
        const sync: SceneSync = new SceneSync(viewer, {
          warn: (key) => warnRef.current(tRef.current(`splat:${key}`)),
          onFallback: () => void sync.sync(plan()),
        });
        void sync.sync(plan());
        unsubscribe = useAppStore.subscribe((state, before) => {
          if (
            state.loadedProject !== before.loadedProject ||
            state.splatViewRevision !== before.splatViewRevision ||
            state.livePreviewSplat !== before.livePreviewSplat ||
            state.liveTrainingSplat !== before.liveTrainingSplat ||
            state.liveSplatPreviewEnabled !== before.liveSplatPreviewEnabled
          ) {
            void sync.sync(plan());
          }
        });
      } catch (error) {
        console.error("The splat viewer could not start:", error);
      }
    })();
    return () => {
      stopped = true;
      unsubscribe();
      viewer?.destroy();
    };
  }, []);

  return (
    <div ref={container} data-testid="splat-viewer" style={{ position: "absolute", inset: 0 }}>
      <canvas ref={canvas} style={{ width: "100%", height: "100%", display: "block" }} />
    </div>
  );
}
