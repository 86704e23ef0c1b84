// Loading the shown GLB: one path at a time, the previous mesh kept on
// screen until the new one is parsed, and a load whose path was replaced
// meanwhile dropped.
import type { LoadedMesh } from "./glb";

export interface LoadProgress {
  loading: boolean;
  stage: "reading" | "parsing";
  failed: boolean;
}

export const IDLE_LOAD: LoadProgress = { loading: false, stage: "reading", failed: false };

export interface MeshLoaderDeps {
  read(path: string, stage: (stage: "reading" | "parsing") => void): Promise<LoadedMesh>;
  /** The mesh to draw (null: none). */
  show(mesh: LoadedMesh | null): void;
  progress(progress: LoadProgress): void;
}

export function meshLoader(deps: MeshLoaderDeps) {
  let wanted: string | null = null;
  return {
    async request(path: string | null): Promise<void> {
      if (path === wanted) return;
      wanted = path;
      if (!path) {
        deps.show(null);
        deps.progress(IDLE_LOAD);
        return;
      }
      let stage: LoadProgress["stage"] = "reading";
      deps.progress({ loading: true, stage, failed: false });
      try {
        const mesh = await deps.read(path, (next) => {
          stage = next;
          if (wanted === path) deps.progress({ loading: true, stage, failed: false });
        });
        if (wanted !== path) return;
        deps.show(mesh);
        deps.progress(IDLE_LOAD);
      } catch (error) {
        if (wanted !== path) return;
        console.error("Failed to load mesh GLB:", path, error);
        deps.show(null);
        deps.progress({ loading: false, stage, failed: true });
      }
    },
  };
}
