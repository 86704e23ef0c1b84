// Keeps a streamed cloud's resident classes at the cloud's class version:
// nodes whose classes belong to another version (or to none) have their
// class streams read again, at most six at once. The version and the file
// addresses are read from `current` whenever they are needed, since loads
// and answers arrive long after the request that caused them.
import { decodeClassStream, nodeFileUrl } from "./formats";
import type { NodeSlab } from "./nodeSlab";

export interface ClassSource {
  classVersion: number | null;
  classPathTemplate: string | null;
  toUrl: (path: string) => string;
}

export const MAX_CLASS_FETCHES = 6;

export class ClassRefresh {
  private queue: string[] = [];
  private fetches = 0;

  /** `current` answers null once the cloud is gone; `redraw` follows every write. */
  constructor(
    private readonly slab: NodeSlab,
    private readonly current: () => ClassSource | null,
    private readonly redraw: () => void,
    private readonly fetchFile: typeof fetch = (...args) => fetch(...args),
  ) {}

  /** The class version changed: every resident node is read again, or zeroed without a version. */
  refresh() {
    const source = this.current();
    this.queue = [];
    if (!source || source.classVersion === null || !source.classPathTemplate) {
      for (const key of this.slab.slots.keys()) this.slab.writeClasses(key, null);
      this.redraw();
      return;
    }
    this.queue = [...this.slab.slots.keys()];
    this.pump();
  }

  /** A node entered the slab with classes of `classVersion` (null: none). */
  inserted(key: string, classVersion: number | null) {
    const source = this.current();
    // Classes of another version stay 0 until they are read again.
    if (!source || source.classVersion === null || classVersion === source.classVersion) return;
    if (!this.queue.includes(key)) this.queue.push(key);
    this.pump();
  }

  private pump() {
    while (this.fetches < MAX_CLASS_FETCHES && this.queue.length > 0) {
      const key = this.queue.shift()!;
      const source = this.current();
      if (!this.slab.slots.has(key) || !source || source.classVersion === null || !source.classPathTemplate) continue;
      const { classVersion } = source;
      this.fetches += 1;
      void this.fetchFile(nodeFileUrl(source.classPathTemplate, key, source.toUrl), { cache: "no-store" })
        .then(async (response) => {
          if (!response.ok) throw new Error(`HTTP ${response.status}`);
          const bytes = await response.arrayBuffer();
          const slot = this.slab.slots.get(key);
          // A newer version, an evicted node or a removed cloud make this answer moot.
          if (this.current()?.classVersion !== classVersion || !slot) return;
          this.slab.writeClasses(key, decodeClassStream(key, bytes, slot.count, classVersion));
          this.redraw();
        })
        .catch((error) => console.warn(`Point cloud class stream ${key} failed to load:`, error))
        .finally(() => {
          this.fetches -= 1;
          this.pump();
        });
    }
  }
}
