// Records for tests: the back end's golden chunk, the folder import
// fixture of the browser tests with changes, and project list entries.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ProjectListEntry } from "../schemas/app";
import { ProjectChunk } from "../schemas/chunk";

// Tests run in frontend/.
const readJson = (path: string) => JSON.parse(readFileSync(join(process.cwd(), path), "utf8")) as Record<string, unknown>;
export const goldenChunkJson = () => readJson("../src/common/testdata/chunk_map.json");
export const importedChunkJson = () => readJson("e2e/fixtures/chunk-imported.json");

type DeepPartial<T> = { [K in keyof T]?: T[K] extends object ? DeepPartial<T[K]> : T[K] };

// A freshly imported segment with `id`, changed by `change` (nested
// records are merged).
export function chunk(id: string, change: DeepPartial<ProjectChunk> = {}): ProjectChunk {
  const base = ProjectChunk.parse(importedChunkJson());
  const merge = (target: Record<string, unknown>, source: Record<string, unknown>) => {
    for (const [key, value] of Object.entries(source)) {
      if (value && typeof value === "object" && !Array.isArray(value) && target[key] && typeof target[key] === "object") {
        merge(target[key] as Record<string, unknown>, value as Record<string, unknown>);
      } else {
        target[key] = value;
      }
    }
  };
  merge(base as unknown as Record<string, unknown>, change as Record<string, unknown>);
  return { ...base, chunkId: id, chunkName: `Segment ${id}` };
}

// A stored list entry with only its required keys.
export const storedEntry = (id: string) => ({
  projectLoaded: false,
  projectName: `Project ${id}`,
  projectId: id,
  projectRootPath: `/projects/${id}`,
  projectCreateUnixTimestamp: 1,
  projectLastModifiedUnixTimestamp: 2,
});

export const listEntry = (id: string, tags: string[] = []): ProjectListEntry =>
  ProjectListEntry.parse({ ...storedEntry(id), tags });
