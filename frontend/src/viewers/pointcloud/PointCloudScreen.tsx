// The point-cloud screens of the workspace: the selected reconstructed
// segments of the open project (georeferenced ones only on the
// georeferenced screens; on dense screens only those with a dense cloud).
import { useMemo } from "react";
import type { Feedback } from "../../app/feedback";
import type { ProjectChunk } from "../../state/schemas/chunk";
import type { ApplicationViewerScreen } from "../../state/segments";
import { useAppStore } from "../../state/store";
import { PointCloudViewer } from "./PointCloudViewer";

export type PointCloudScreenValue = "VO_SCREEN" | "VO_SCREEN_DENSE" | "GEOREFERENCED_SCREEN" | "GEOREFERENCED_SCREEN_DENSE";

export const isPointCloudScreen = (screen: ApplicationViewerScreen): screen is PointCloudScreenValue =>
  screen === "VO_SCREEN" || screen === "VO_SCREEN_DENSE" || screen === "GEOREFERENCED_SCREEN" || screen === "GEOREFERENCED_SCREEN_DENSE";

/** The segments a point-cloud screen shows. */
export function shownSegments(chunks: readonly ProjectChunk[], selected: readonly string[], georeferenced: boolean, dense: boolean): ProjectChunk[] {
  return chunks.filter(
    (c) =>
      selected.includes(c.chunkId) &&
      c.reconstructionInfo.isReconstructed &&
      (!georeferenced || c.georeferenceInfo.isGeoreferenced) &&
      (!dense || (georeferenced ? c.georeferenceInfo.isDenseReconstructed : c.reconstructionInfo.isDenseReconstructed)),
  );
}

export function PointCloudScreen({ screen, feedback }: { screen: PointCloudScreenValue; feedback: Feedback }) {
  const project = useAppStore((s) => s.loadedProject);
  const georeferenced = screen.startsWith("GEOREFERENCED");
  const dense = screen.endsWith("DENSE");
  const segments = useMemo(
    () => shownSegments(project.chunkList, project.selectedChunkIdList, georeferenced, dense),
    [project.chunkList, project.selectedChunkIdList, georeferenced, dense],
  );
  // A new screen value is a new screen: its settings and framing start afresh.
  return <PointCloudViewer key={screen} segments={segments} georeferenced={georeferenced} dense={dense} feedback={feedback} />;
}
