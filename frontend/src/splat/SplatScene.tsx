// The scene of the splat screen: mounts the splat viewer on its canvas
// and keeps it in line with the store's segments, selection, live training
// splats and view revision through the scene plan and its sync; the
// editing controller adds edit mode, the open block and the saving of
// edits, with its controls over the scene.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useFeedback } from "../app/AppRoot";
import { invoke } from "../platform/bridge";
import { fs } from "../platform/plugins";
import { useAppStore } from "../state/store";
import { EditingController } from "./editing/editingController";
import { EditingPanel } from "./editing/EditingPanel";
import type { SplatViewer } from "./viewer/createSplatViewer";
import { scenePlan } from "./viewer/scenePlan";
import { SceneSync } from "./viewer/sceneSync";

// `onViewer` hands the viewer to a caller that inspects it (browser tests).
export function SplatScene({ warn, onViewer }: { warn: (text: string) => void; onViewer?: (viewer: SplatViewer) => void }) {
  const { t, i18n } = useTranslation();
  const feedback = useFeedback();
  const container = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const warnRef = useRef(warn);
  warnRef.current = warn;
  const tRef = useRef(t);
  tRef.current = t;
  const onViewerRef = useRef(onViewer);
  onViewerRef.current = onViewer;
  const feedbackRef = useRef(feedback);
  feedbackRef.current = feedback;
  const [editing, setEditing] = useState<{ controller: EditingController; viewer: SplatViewer } | null>(null);

  useEffect(() => {
    let viewer: SplatViewer | null = null;
    let controller: EditingController | null = null;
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
        const shown = viewer;
        onViewerRef.current?.(shown);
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
            ...edits.planInputs(),
          });
        };
        const sync: SceneSync = new SceneSync(shown, {
          warn: (key) => warnRef.current(tRef.current(`splat:${key}`)),
          onFallback: () => void edits.requestSync(),
        });
        const edits: EditingController = new EditingController({
          store: useAppStore,
          feedback: {
            loading: (key, text) => feedbackRef.current.loading(key, text),
            success: (text) => feedbackRef.current.success(text),
            removeMessage: (key) => feedbackRef.current.removeMessage(key),
            error: (title, description) => feedbackRef.current.error(title, description),
            warning: (title, description) => feedbackRef.current.warning(title, description),
            info: (title, description, seconds) => feedbackRef.current.info(title, description, seconds),
          },
          t: ((key: string, options?: object) => tRef.current(key, options as never)) as never,
          language: () => i18n.language,
          invoke: (command, args) => invoke(command, args),
          writeFile: (path, bytes) => fs.writeFileInParts(path, bytes),
          sync: () => sync.sync(plan()),
          loadedKeys: () => shown.getLoadedSplatKeys(),
          forgetSplat: (key) => sync.forget(key),
          serializeSplat: (key) => shown.serializeSplat(key),
          markSaved: (key) => shown.editor.markSaved(key),
          setEditing: (on) => shown.setEditing(on),
          deactivateTool: () => shown.editor.activate(null),
          selectNone: () => shown.editor.selectNone(),
        });
        controller = edits;
        shown.events.on("splat.dirtyChanged", (key, dirty) => edits.setDirty(String(key), Boolean(dirty)));
        setEditing({ controller: edits, viewer: shown });
        void edits.requestSync().then(() => edits.finishInterruptedUpdate());
        unsubscribe = useAppStore.subscribe((state, before) => {
          if (
            state.loadedProject !== before.loadedProject ||
            state.splatViewRevision !== before.splatViewRevision ||
            state.livePreviewSplat !== before.livePreviewSplat ||
            state.liveTrainingSplat !== before.liveTrainingSplat ||
            state.liveSplatPreviewEnabled !== before.liveSplatPreviewEnabled
          ) {
            void edits.requestSync();
          }
        });
      } catch (error) {
        console.error("The splat viewer could not start:", error);
      }
    })();
    return () => {
      stopped = true;
      unsubscribe();
      controller?.dispose();
      viewer?.destroy();
    };
  }, [i18n]);

  return (
    <div ref={container} data-testid="splat-viewer" style={{ position: "absolute", inset: 0 }}>
      <canvas ref={canvas} style={{ width: "100%", height: "100%", display: "block" }} />
      {editing && <EditingPanel controller={editing.controller} events={editing.viewer.events} options={editing.viewer.options} />}
    </div>
  );
}
