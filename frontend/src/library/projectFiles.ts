// Opening and deleting a listed project's files.
import { invoke, rejectionText } from "../platform/bridge";
import { KeyValueStore } from "../platform/keyValueStore";
import { PROJECT_AUTO_SAVE_MS } from "../state/persistence";
import { LoadedProject, type ProjectListEntry } from "../state/schemas/app";

// The segments' folders of a project's stored record (none when it has no
// record).
async function storedChunkPaths(entry: ProjectListEntry, open: typeof KeyValueStore.load): Promise<string[]> {
  const handle = await open(entry.projectId, PROJECT_AUTO_SAVE_MS);
  try {
    const raw = await handle.get(entry.projectId);
    if (raw === undefined) return [];
    return LoadedProject.parse(raw).chunkList.map((chunk) => chunk.chunkPath);
  } finally {
    await handle.close().catch(() => undefined);
  }
}

// Removes a project's files. An imported project's folder was made by the
// import and goes whole. A project made here lives in the folder the user
// chose (perhaps their photos' folder): only its segments' folders go,
// never the chosen folder. Answers whether everything was removed.
export async function deleteProjectFiles(
  entry: ProjectListEntry,
  open: typeof KeyValueStore.load = KeyValueStore.load,
): Promise<boolean> {
  try {
    if (entry.imported) {
      await invoke("delete_project_files", { projectRootPath: entry.projectRootPath });
      return true;
    }
    let ok = true;
    for (const chunkPath of await storedChunkPaths(entry, open)) {
      try {
        await invoke("delete_chunk_files", { chunkPath });
      } catch (reason) {
        console.error(`deleting the segment folder ${chunkPath} failed:`, rejectionText(reason));
        ok = false;
      }
    }
    return ok;
  } catch (reason) {
    console.error("deleting the project files failed:", rejectionText(reason));
    return false;
  }
}
