// Opening a cloud-optimised GeoTIFF for the orthophoto viewer: its
// projection from the geo keys, its bounds in WGS84 degrees (or pixel
// extents when it is not georeferenced), and reads of a pixel window
// through the coarsest overview that still gives the asked size, turned
// into RGBA. Files are read in byte ranges through the asset protocol and
// decoded in a small shared worker pool.
import { fromCustomClient, Pool, type BaseClient, type GeoTIFFImage } from "geotiff";
import proj4 from "proj4";
import { fileUrl } from "../../platform/bridge";
import { RangedClient } from "./rangedSource";

export interface Bounds {
  west: number;
  south: number;
  east: number;
  north: number;
}

export interface RasterHandle {
  bounds: Bounds;
  sourceBbox: [number, number, number, number] | null;
  width: number;
  height: number;
  isGeoreferenced: boolean;
  readRegion(x: number, y: number, width: number, height: number, target: number, signal?: AbortSignal): Promise<ImageData>;
  close(): void;
}

const WGS84 = "EPSG:4326";

/** The projection name of a raster's geo keys, defining UTM zones on the fly. */
export function projectionFor(geoKeys: Record<string, unknown> | null | undefined): string {
  const code = Number(geoKeys?.ProjectedCSTypeGeoKey ?? geoKeys?.GeographicTypeGeoKey ?? Number.NaN);
  if (!Number.isInteger(code) || code === 4326) return WGS84;
  const name = `EPSG:${code}`;
  const north = code >= 32601 && code <= 32660;
  const south = code >= 32701 && code <= 32760;
  if (north || south) {
    const zone = code - (north ? 32600 : 32700);
    proj4.defs(name, `+proj=utm +zone=${zone} +${north ? "north" : "south"} +datum=WGS84 +units=m +no_defs`);
    return name;
  }
  if (proj4.defs(name)) return name;
  console.warn(`[cogUtils] Unknown EPSG code ${code}, assuming WGS84`);
  return WGS84;
}

export interface Placement {
  bounds: Bounds;
  sourceBbox: [number, number, number, number] | null;
  isGeoreferenced: boolean;
}

/** Where a raster lies: its box turned into WGS84 degrees, or pixel extents when that cannot be done. */
export function placeRaster(box: number[] | null, projection: string, width: number, height: number): Placement {
  const pixels: Placement = { bounds: { west: 0, south: height, east: width, north: 0 }, sourceBbox: null, isGeoreferenced: false };
  if (!box || box.length !== 4 || !box.every(Number.isFinite)) return pixels;
  const [minX, minY, maxX, maxY] = box;
  if (projection === WGS84) {
    const inside = Math.abs(minX) <= 180 && Math.abs(maxX) <= 180 && Math.abs(minY) <= 90 && Math.abs(maxY) <= 90;
    // A box beyond the globe is a projected raster without its CRS.
    if (!inside) return pixels;
    return { bounds: { west: minX, south: minY, east: maxX, north: maxY }, sourceBbox: [minX, minY, maxX, maxY], isGeoreferenced: true };
  }
  const [west, south] = proj4(projection, WGS84, [minX, minY]);
  const [east, north] = proj4(projection, WGS84, [maxX, maxY]);
  return { bounds: { west, south, east, north }, sourceBbox: [minX, minY, maxX, maxY], isGeoreferenced: true };
}

export interface ImageSize {
  width: number;
  height: number;
}

/** The image to read a window of w × h full-resolution pixels from for a target size: the coarsest overview that still gives it. */
export function chooseImage(images: ImageSize[], w: number, h: number, target: number): number {
  if (target > 0) {
    const full = images[0];
    for (let i = images.length - 1; i >= 1; i--) {
      const scale = Math.max(images[i].width / full.width, images[i].height / full.height);
      if (Math.max(w, h) * scale >= target) return i;
    }
  }
  return 0;
}

/** Pixel-interleaved samples as RGBA: colour bands as they are, one or two bands as grey with no-data transparent. */
export function toRgba(samples: ArrayLike<number>, pixels: number, bands: number, noData: number | null): Uint8ClampedArray<ArrayBuffer> {
  const rgba = new Uint8ClampedArray(pixels * 4);
  for (let p = 0; p < pixels; p++) {
    const s = p * bands;
    const o = p * 4;
    if (bands >= 3) {
      rgba[o] = samples[s];
      rgba[o + 1] = samples[s + 1];
      rgba[o + 2] = samples[s + 2];
      rgba[o + 3] = bands >= 4 ? samples[s + 3] : 255;
    } else {
      const grey = samples[s];
      rgba[o] = rgba[o + 1] = rgba[o + 2] = grey;
      rgba[o + 3] = noData !== null && grey === noData ? 0 : 255;
    }
  }
  return rgba;
}

/** The number of decoding workers for the hardware threads (2 when unknown). */
export const poolSize = (threads: number | undefined) => Math.min(4, Math.max(1, (threads || 2) - 1));

let pool: Pool | null = null;
function decoderPool(): Pool {
  pool ??= new Pool(
    poolSize(typeof navigator === "undefined" ? undefined : navigator.hardwareConcurrency),
    () => new Worker(new URL("./decoderWorker.ts", import.meta.url), { type: "module", name: "raster-decoder" }),
  );
  return pool;
}

export async function openRaster(path: string): Promise<RasterHandle> {
  const tiff = await fromCustomClient(new RangedClient(fileUrl(path)) as unknown as BaseClient, { allowFullFile: true });
  const count = await tiff.getImageCount();
  const images: GeoTIFFImage[] = [];
  for (let i = 0; i < count; i++) images.push(await tiff.getImage(i));
  const full = images[0];
  const width = full.getWidth();
  const height = full.getHeight();
  let box: number[] | null = null;
  try {
    box = full.getBoundingBox();
  } catch {
    box = null;
  }
  const placement = placeRaster(box, projectionFor(full.getGeoKeys()), width, height);
  const bands = full.getSamplesPerPixel();
  const noData = bands < 3 ? full.getGDALNoData() : null;
  const sizes = images.map((image) => ({ width: image.getWidth(), height: image.getHeight() }));
  return {
    ...placement,
    width,
    height,
    async readRegion(x, y, w, h, target, signal) {
      const index = chooseImage(sizes, w, h, target);
      const image = images[index];
      const sx = sizes[index].width / width;
      const sy = sizes[index].height / height;
      const left = Math.round(x * sx);
      const top = Math.round(y * sy);
      const across = Math.max(1, Math.round(w * sx));
      const down = Math.max(1, Math.round(h * sy));
      const samples = (await image.readRasters({
        window: [left, top, left + across, top + down],
        interleave: true,
        pool: decoderPool(),
        signal,
      })) as unknown as ArrayLike<number>;
      return new ImageData(toRgba(samples, across * down, bands, noData), across, down);
    },
    close() {},
  };
}
