// Generating a hillshade or contour lines from the orthophoto viewer. Both
// need exactly one selected segment; the run takes the project-wide busy
// lock through the store's tiling launch, and the answered segment goes
// back through the store's tiling update, which releases it. A failure
// releases the lock and is shown until closed.
import { rejectionText } from "../../platform/bridge";
import { ProjectChunk } from "../../state/schemas/chunk";

export const HILLSHADE_LOADING_KEY = "ORTHO_HILLSHADE_LOADING_KEY";
export const CONTOURS_LOADING_KEY = "ORTHO_CONTOURS_LOADING_KEY";

export interface GenerationDeps {
  busy(): boolean;
  launch(): void;
  store(chunk: ProjectChunk): void;
  unlock(): void;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** The one-segment warning. */
  warnOneSegment(): void;
  loading(key: string, text: string): void;
  removeLoading(key: string): void;
  success(text: string): void;
  /** Shows a failure: the back end's error record with its catalogue texts, anything else under the fall-back title. */
  failure(reason: unknown, fallbackTitle: string): void;
  t(key: string): string;
}

/** The one segment a generation runs on, or null after the one-segment warning. */
export function oneSegment(selected: ProjectChunk[], deps: Pick<GenerationDeps, "warnOneSegment">): ProjectChunk | null {
  if (selected.length === 1) return selected[0];
  deps.warnOneSegment();
  return null;
}

interface Run {
  command: string;
  args: Record<string, unknown>;
  loadingKey: string;
  loadingText: string;
  successText: string;
  failureTitle: string;
  logPrefix: string;
}

async function run(deps: GenerationDeps, r: Run): Promise<ProjectChunk | null> {
  deps.loading(r.loadingKey, deps.t(r.loadingText));
  deps.launch();
  try {
    const answer = ProjectChunk.parse(await deps.invoke(r.command, r.args));
    deps.store(answer);
    deps.success(deps.t(r.successText));
    return answer;
  } catch (error) {
    deps.unlock();
    console.error(r.logPrefix, rejectionText(error));
    deps.failure(error, deps.t(r.failureTitle));
    return null;
  } finally {
    deps.removeLoading(r.loadingKey);
  }
}

/** Generates the hillshade of the one selected segment; resolves to the answered segment, or null when nothing was stored. */
export async function generateHillshade(selected: ProjectChunk[], deps: GenerationDeps): Promise<ProjectChunk | null> {
  const segment = oneSegment(selected, deps);
  if (!segment || !segment.tilingInfo.hasDigitalSurfaceModel || deps.busy()) return null;
  return run(deps, {
    command: "generate_hillshade_command",
    args: { projectChunk: segment },
    loadingKey: HILLSHADE_LOADING_KEY,
    loadingText: "ortho:hillshade.generating",
    successText: "ortho:hillshade.generated",
    failureTitle: "ortho:hillshade.failed",
    logPrefix: "[Orthomosaic] Hillshade generation failed:",
  });
}

/** Generates contour lines at the interval (metres) for the one selected segment. */
export async function generateContours(selected: ProjectChunk[], interval: number, deps: GenerationDeps): Promise<ProjectChunk | null> {
  const segment = oneSegment(selected, deps);
  if (!segment || !segment.tilingInfo.hasDigitalTerrainModel || deps.busy()) return null;
  return run(deps, {
    command: "generate_contours_command",
    args: { projectChunk: segment, interval },
    loadingKey: CONTOURS_LOADING_KEY,
    loadingText: "ortho:contours.generating",
    successText: "ortho:contours.generated",
    failureTitle: "ortho:contours.failed",
    logPrefix: "[Orthomosaic] Contour line generation failed:",
  });
}
