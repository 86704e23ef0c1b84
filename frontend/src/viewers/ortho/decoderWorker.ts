// A decoding worker of the raster reader's pool: decodes one compressed
// block of a GeoTIFF and hands the bytes back. It is built into the bundle
// with the decoders of the reader library; nothing is loaded at run time.
import { getDecoder } from "geotiff";

self.addEventListener("message", async (event: MessageEvent<{ id: number; fileDirectory: unknown; buffer: ArrayBuffer }>) => {
  const { id, fileDirectory, buffer } = event.data;
  const decoder = await getDecoder(fileDirectory);
  const decoded: ArrayBuffer = await decoder.decode(fileDirectory, buffer);
  (self as unknown as Worker).postMessage({ decoded, id }, [decoded]);
});
