// The georeferenced viewers' map view: framing it on longitudes and
// latitudes, and the raster tiles of the base map that lie under it.
//
// The base map is a zoom/x/y PNG tile service of 256-pixel tiles, zoom 0 to
// 19. Its address is a build setting (VITE_MAP_TILES_URL, set by the build
// from the CMake option CORVANE_MAP_TILES_URL, which also admits its origin
// in the host's content security policy); "{z}", "{x}" and "{y}" in it are
// replaced per tile.
import { WebMercatorViewport } from "@deck.gl/core";

export const DEFAULT_MAP_TILES_URL = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
export const MAP_TILES_URL: string = import.meta.env.VITE_MAP_TILES_URL || DEFAULT_MAP_TILES_URL;
/** Where the attribution of the map data links to. */
export const MAP_TERMS_URL = "https://www.openstreetmap.org/copyright";

export const TILE_SIZE = 256;
export const MIN_TILE_ZOOM = 0;
export const MAX_TILE_ZOOM = 19;
/** At most this many tile requests are in flight at once. */
export const MAX_TILE_REQUESTS = 20;

export interface MapViewState {
  longitude: number;
  latitude: number;
  zoom: number;
  pitch: number;
  bearing: number;
  maxZoom?: number;
}

/** The map view before any framing: zoom 11.5, pitch 50, bearing 0. */
export const DEFAULT_MAP_VIEW: MapViewState = { longitude: 0, latitude: 0, zoom: 11.5, pitch: 50, bearing: 0 };

/**
 * The base view moved to show every [longitude, latitude] pair of a
 * width × height viewport, with a padding of min(60, floor(min side / 4))
 * pixels and at most `maxZoom`; null without positions, with an empty
 * viewport, or when the bounds cannot be fitted.
 */
export function frameMap(
  lngLats: readonly (readonly [number, number])[],
  width: number,
  height: number,
  base: MapViewState,
  maxZoom = 23,
): MapViewState | null {
  if (lngLats.length === 0 || !(width > 0) || !(height > 0)) return null;
  let west = Infinity;
  let south = Infinity;
  let east = -Infinity;
  let north = -Infinity;
  for (const [lng, lat] of lngLats) {
    west = Math.min(west, lng);
    east = Math.max(east, lng);
    south = Math.min(south, lat);
    north = Math.max(north, lat);
  }
  try {
    const fitted = new WebMercatorViewport({ width, height }).fitBounds(
      [
        [west, south],
        [east, north],
      ],
      { padding: Math.min(60, Math.floor(Math.min(width, height) / 4)), maxZoom, minExtent: 1e-7 },
    );
    if (![fitted.longitude, fitted.latitude, fitted.zoom].every(Number.isFinite)) return null;
    return { ...base, longitude: fitted.longitude, latitude: fitted.latitude, zoom: fitted.zoom };
  } catch {
    return null;
  }
}

/** One tile: its zoom, column and row, and [west, south, east, north] in degrees. */
export interface TileRef {
  z: number;
  x: number;
  y: number;
  bounds: [number, number, number, number];
}

const lngOfColumn = (x: number, z: number) => (x / 2 ** z) * 360 - 180;
const latOfRow = (y: number, z: number) => (Math.atan(Math.sinh(Math.PI * (1 - (2 * y) / 2 ** z))) * 180) / Math.PI;
const columnOfLng = (lng: number, z: number) => ((lng + 180) / 360) * 2 ** z;
function rowOfLat(lat: number, z: number): number {
  const clamped = Math.max(-85.0511, Math.min(85.0511, lat)) * (Math.PI / 180);
  return ((1 - Math.log(Math.tan(clamped) + 1 / Math.cos(clamped)) / Math.PI) / 2) * 2 ** z;
}

/** The tile zoom for a map zoom: one level coarser at a device pixel ratio of 1. */
export function tileZoom(mapZoom: number, devicePixelRatio: number): number {
  const offset = devicePixelRatio === 1 ? -1 : 0;
  return Math.max(MIN_TILE_ZOOM, Math.min(MAX_TILE_ZOOM, Math.round(mapZoom + offset)));
}

/**
 * The tiles covering [west, south, east, north] at zoom z, nearest the
 * centre first and at most `limit` of them. Columns outside the world repeat
 * it (their bounds stay where they are drawn; `tileUrl` wraps the column).
 */
export function tilesInBounds(bounds: readonly [number, number, number, number], z: number, limit = 256): TileRef[] {
  const [west, south, east, north] = bounds;
  if (![west, south, east, north].every(Number.isFinite)) return [];
  const rows = 2 ** z;
  const x0 = Math.floor(columnOfLng(west, z));
  // East and south edges are exclusive: a bound on a tile edge takes no tile beyond it.
  const x1 = Math.max(x0, Math.ceil(columnOfLng(east, z)) - 1);
  const y0 = Math.max(0, Math.floor(rowOfLat(north, z)));
  const y1 = Math.min(rows - 1, Math.max(y0, Math.ceil(rowOfLat(south, z)) - 1));
  // The bounds' centre in tile units.
  const cx = (columnOfLng(west, z) + columnOfLng(east, z)) / 2;
  const cy = (rowOfLat(north, z) + rowOfLat(south, z)) / 2;
  const tiles: TileRef[] = [];
  for (let x = x0; x <= x1 && x - x0 < 4 * rows; x++) {
    for (let y = y0; y <= y1; y++) {
      tiles.push({ z, x, y, bounds: [lngOfColumn(x, z), latOfRow(y + 1, z), lngOfColumn(x + 1, z), latOfRow(y, z)] });
    }
  }
  const distance = (t: TileRef) => Math.hypot(t.x + 0.5 - cx, t.y + 0.5 - cy);
  return tiles.sort((a, b) => distance(a) - distance(b)).slice(0, limit);
}

/** The address of a tile under the template, its column wrapped into the world. */
export function tileUrl(template: string, tile: Pick<TileRef, "z" | "x" | "y">): string {
  const columns = 2 ** tile.z;
  const x = ((tile.x % columns) + columns) % columns;
  return template.replaceAll("{z}", String(tile.z)).replaceAll("{x}", String(x)).replaceAll("{y}", String(tile.y));
}
