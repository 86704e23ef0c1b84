// The splat viewer on the real bridge. With ?ply= it shows that PLY under
// the key "a"; with ?segment= (a segment record file) it shows what the
// scene plan asks for that segment at ?revision=, through the scene sync.
// ?open= opens that tile of a large segment. It reports in
// window.__splatResult; window.__splatRevision(n) syncs the
// segment again at revision n.
import { initI18n } from "../../src/i18n";
import { fileUrl } from "../../src/platform/bridge";
import { ProjectChunk } from "../../src/state/schemas/chunk";
import { createSplatViewer } from "../../src/splat/viewer/createSplatViewer";
import { scenePlan } from "../../src/splat/viewer/scenePlan";
import { SceneSync } from "../../src/splat/viewer/sceneSync";

declare global {
  interface Window {
    __splatResult?: { ok: boolean; keys?: string[]; warnings?: string[]; error?: string };
    __splatRevision?: (revision: number) => Promise<void>;
    __splatViewer?: Awaited<ReturnType<typeof createSplatViewer>>;
  }
}

const i18n = initI18n();

async function start() {
  const params = new URLSearchParams(location.search);
  const canvas = document.getElementById("canvas") as HTMLCanvasElement;
  const viewer = await createSplatViewer(canvas, document.getElementById("scene")!);
  window.__splatViewer = viewer;
  try {
    const segmentPath = params.get("segment");
    if (!segmentPath) {
      await viewer.loadSplat(params.get("ply") ?? "", "a");
      window.__splatResult = { ok: viewer.frameOverview(), keys: viewer.getLoadedSplatKeys() };
      return;
    }
    const segment = ProjectChunk.parse(await (await fetch(fileUrl(segmentPath))).json());
    const warnings: string[] = [];
    let revision = Number(params.get("revision") ?? 1);
    const open = params.get("open");
    const openTiles = new Map(open === null ? [] : [[segment.chunkId, new Set([Number(open)])]]);
    const plan = () =>
      scenePlan({
        chunks: [segment], selected: [segment.chunkId], revision, liveSplatPreviewEnabled: false, livePreviewSplat: null,
        liveTrainingSplat: null, failedViews: sync.failedViews, editing: new Set(), openTiles, hoveredTile: null,
      });
    const sync: SceneSync = new SceneSync(viewer, {
      warn: (key) => warnings.push(i18n.t(`splat:${key}`)),
      onFallback: () => void sync.sync(plan()),
    });
    const report = async () => {
      await sync.sync(plan());
      await sync.sync(plan()); // after any fallback the plan asked for
      window.__splatResult = { ok: true, keys: viewer.getLoadedSplatKeys(), warnings };
    };
    window.__splatRevision = async (next) => {
      revision = next;
      window.__splatResult = undefined;
      await report();
    };
    await report();
  } catch (error) {
    window.__splatResult = { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
}
void start();
