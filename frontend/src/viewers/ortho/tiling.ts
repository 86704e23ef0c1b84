// The arithmetic of the raster layer: the zoom range of its 512-pixel
// tiles, the pixel window under a tile, and the view that frames a raster
// when fitting gives nothing.
import type { Bounds } from "./cogUtils";

export const TILE_SIZE = 512;

/** The finest tile zoom that still shows full-resolution pixels: 1 to 22. */
export function maxTileZoom(bounds: Bounds, width: number, height: number): number {
  // Pixel extents run from north 0 down to south = height: spans are taken unsigned.
  const r = Math.min(Math.abs(bounds.east - bounds.west) / width, Math.abs(bounds.north - bounds.south) / height);
  const zoom = Math.ceil(Math.log2(360 / (r * TILE_SIZE)));
  return Math.min(22, Number.isFinite(zoom) ? Math.max(1, zoom) : 1);
}

export interface PixelWindow {
  x: number;
  y: number;
  width: number;
  height: number;
  /** The tile's box clipped to the raster's bounds. */
  clipped: Bounds;
}

/** The raster pixels under a tile's box (x from west, y from north), or null when none are. */
export function tileWindow(tile: Bounds, bounds: Bounds, width: number, height: number): PixelWindow | null {
  const across = bounds.east - bounds.west;
  const down = bounds.north - bounds.south;
  const clamp = (v: number, high: number) => Math.min(high, Math.max(0, v));
  const x0 = clamp(Math.round(((tile.west - bounds.west) / across) * width), width);
  const x1 = clamp(Math.round(((tile.east - bounds.west) / across) * width), width);
  const y0 = clamp(Math.round(((bounds.north - tile.north) / down) * height), height);
  const y1 = clamp(Math.round(((bounds.north - tile.south) / down) * height), height);
  if (x1 <= x0 || y1 <= y0) return null;
  const within = (v: number, a: number, b: number) => Math.min(Math.max(a, b), Math.max(Math.min(a, b), v));
  return {
    x: x0,
    y: y0,
    width: x1 - x0,
    height: y1 - y0,
    clipped: {
      west: within(tile.west, bounds.west, bounds.east),
      east: within(tile.east, bounds.west, bounds.east),
      north: within(tile.north, bounds.north, bounds.south),
      south: within(tile.south, bounds.north, bounds.south),
    },
  };
}

/** The view centred on a raster whose fitting gave nothing: the zoom steps down with its extent in degrees. */
export function fallbackView(bounds: Bounds) {
  const extent = Math.max(Math.abs(bounds.north - bounds.south), Math.abs(bounds.east - bounds.west));
  const zoom = extent > 10 ? 5 : extent > 5 ? 7 : extent > 1 ? 10 : extent > 0.1 ? 13 : extent > 0.01 ? 16 : 18;
  return { longitude: (bounds.west + bounds.east) / 2, latitude: (bounds.south + bounds.north) / 2, zoom, pitch: 0, bearing: 0 };
}
