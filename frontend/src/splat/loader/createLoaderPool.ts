// The application's splat loader pool: module workers under "workers/",
// files opened by their asset URL, and bytes read on the main thread when a
// worker cannot open it.
import { fileUrl } from "../../platform/bridge";
import { SplatLoaderPool, type WorkerLike } from "./SplatLoaderPool";

export const assetUrl = (path: string) => fileUrl(path).replace(/%2F|%5C/gi, "/");

export function createLoaderPool(): SplatLoaderPool {
  return new SplatLoaderPool({
    createWorker: () =>
      new Worker(new URL("./splatLoader.worker.ts", import.meta.url), { type: "module", name: "splat-loader" }) as unknown as WorkerLike,
    urlOf: assetUrl,
    readBytes: async (path) => {
      const response = await fetch(assetUrl(path));
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      return response.arrayBuffer();
    },
    log: (line) => console.warn(line),
  });
}
