// For the workspace's tests: the application store with a loaded project of
// `chunks`, `selected` of them selected, on the empty screen.
import { initialState } from "../state/actions";
import { LoadedProject } from "../state/schemas/app";
import type { ProjectChunk } from "../state/schemas/chunk";
import { useAppStore } from "../state/store";

export function loadProject(chunks: ProjectChunk[], selected: string[] = []): void {
  useAppStore.setState({
    ...initialState(),
    applicationViewerScreen: "EMPTY_SCREEN",
    loadedProject: LoadedProject.parse({
      projectName: "Fields",
      projectId: "abcdef123456",
      projectRootPath: "/projects/fields",
      projectCreateUnixTimestamp: 1,
      projectLastModifiedUnixTimestamp: 1,
      selectedChunkIdList: selected,
      chunkList: chunks,
      previousExportDestinations: {},
      chunkReconstructionInfo: {},
    }),
  });
}
