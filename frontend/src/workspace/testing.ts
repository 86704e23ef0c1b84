// For the workspace's tests: an open project of `chunks` with `selected` of
// them chosen, in the application store or in a store of its own.
import { recordingFeedback } from "../app/feedback";
import { initI18n } from "../i18n";
import { initialState } from "../state/actions";
import { LoadedProject } from "../state/schemas/app";
import type { ProjectChunk } from "../state/schemas/chunk";
import { createApplicationStore, useAppStore } from "../state/store";
import type { LaunchContext } from "./toolbar/launches";

export function projectOf(chunks: ProjectChunk[], selected: string[]): LoadedProject {
  return LoadedProject.parse({
    projectName: "Fields",
    projectId: "abcdef123456",
    projectRootPath: "/projects/fields",
    projectCreateUnixTimestamp: 1,
    projectLastModifiedUnixTimestamp: 1,
    selectedChunkIdList: selected,
    chunkList: chunks,
    previousExportDestinations: {},
    chunkReconstructionInfo: {},
  });
}

// The application store on the empty screen.
export function loadProject(chunks: ProjectChunk[], selected: string[] = []): void {
  useAppStore.setState({ ...initialState(), applicationViewerScreen: "EMPTY_SCREEN", loadedProject: projectOf(chunks, selected) });
}

// A store of its own on the sparse screen, with the launch context over it.
export function workspace(chunks: ProjectChunk[], selected: string[] = chunks.slice(0, 1).map((c) => c.chunkId)) {
  const store = createApplicationStore();
  store.setState({ loadedProject: projectOf(chunks, selected), applicationViewerScreen: "VO_SCREEN" });
  const feedback = recordingFeedback();
  const context: LaunchContext = { store, feedback, i18n: initI18n() };
  return { store, feedback, context };
}
