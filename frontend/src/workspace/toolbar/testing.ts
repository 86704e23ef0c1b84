// For the toolbar's tests: a store holding an open project of `chunks`
// with `selected` chosen, and the launch context over it.
import { recordingFeedback } from "../../app/feedback";
import { initI18n } from "../../i18n";
import type { ProjectChunk } from "../../state/schemas/chunk";
import { createApplicationStore } from "../../state/store";
import type { LaunchContext } from "./launches";

export function workspace(chunks: ProjectChunk[], selected: string[] = chunks.slice(0, 1).map((c) => c.chunkId)) {
  const store = createApplicationStore();
  store.setState({
    loadedProject: {
      projectName: "Project p",
      projectId: "p",
      projectRootPath: "/projects/p",
      projectCreateUnixTimestamp: 1,
      projectLastModifiedUnixTimestamp: 1,
      selectedChunkIdList: selected,
      chunkList: chunks,
      previousExportDestinations: {},
      chunkReconstructionInfo: {},
    },
    applicationViewerScreen: "VO_SCREEN",
  });
  const feedback = recordingFeedback();
  const context: LaunchContext = { store, feedback, i18n: initI18n() };
  return { store, feedback, context };
}
