// The raster layer of the orthophoto map: 512-pixel tiles over the
// raster's bounds, each read through the overview that matches its size
// and drawn as an image over the tile's box clipped to the raster. At most
// six tiles are read at once; a tile that leaves the view is cancelled.
// Tiles already read stay drawn under the current ones while those load.
import { CompositeLayer, type Layer, type UpdateParameters } from "@deck.gl/core";
import { BitmapLayer } from "@deck.gl/layers";
import { tilesInBounds } from "../common/mapView";
import type { Bounds, RasterHandle } from "./cogUtils";
import { maxTileZoom, TILE_SIZE, tileWindow } from "./tiling";

export const MAX_TILE_READS = 6;
const CACHED_TILES = 160;

export interface RasterTileLayerProps {
  raster: RasterHandle;
  opacity?: number;
}

interface Tile {
  key: string;
  z: number;
  window: NonNullable<ReturnType<typeof tileWindow>>;
  image: ImageBitmap | null;
  state: "queued" | "loading" | "done" | "failed";
  abort: AbortController | null;
}

interface State {
  tiles: Map<string, Tile>;
  visible: string[];
  reading: number;
  revision: number;
  finalized: boolean;
  [key: string]: unknown;
}

export class RasterTileLayer extends CompositeLayer<RasterTileLayerProps> {
  static layerName = "RasterTileLayer";
  static defaultProps = { opacity: 1 };
  declare state: State;

  initializeState(): void {
    this.setState({ tiles: new Map(), visible: [], reading: 0, revision: 0, finalized: false });
  }

  shouldUpdateState({ changeFlags }: UpdateParameters<this>): boolean {
    return Boolean(changeFlags.somethingChanged);
  }

  updateState({ props, oldProps, changeFlags }: UpdateParameters<this>): void {
    if (props.raster !== oldProps.raster) this.dropAll();
    if (changeFlags.propsChanged || changeFlags.viewportChanged) this.selectTiles();
  }

  finalizeState(): void {
    this.state.finalized = true;
    this.dropAll();
  }

  private dropAll() {
    for (const tile of this.state.tiles.values()) {
      tile.abort?.abort();
      tile.abort = null;
      tile.image?.close();
    }
    this.state.tiles.clear();
    this.state.reading = 0;
  }

  private selectTiles(): void {
    const { raster } = this.props;
    const b = raster.bounds;
    const [w, s, e, n] = this.context.viewport.getBounds() as [number, number, number, number];
    const inView: Bounds = { west: Math.max(w, b.west), south: Math.max(s, b.south), east: Math.min(e, b.east), north: Math.min(n, b.north) };
    const visible: string[] = [];
    if (inView.east > inView.west && inView.north > inView.south) {
      const z = Math.max(0, Math.min(maxTileZoom(b, raster.width, raster.height), Math.round(this.context.viewport.zoom)));
      for (const ref of tilesInBounds([inView.west, inView.south, inView.east, inView.north], z)) {
        const key = `${ref.z}/${ref.x}/${ref.y}`;
        const [west, south, east, north] = ref.bounds;
        const window = tileWindow({ west, south, east, north }, b, raster.width, raster.height);
        if (!window) continue;
        visible.push(key);
        if (!this.state.tiles.has(key)) this.state.tiles.set(key, { key, z, window, image: null, state: "queued", abort: null });
      }
    }
    // Tiles that left the view stop reading; old ones are forgotten beyond the cache size.
    const shown = new Set(visible);
    for (const tile of this.state.tiles.values()) {
      if (!shown.has(tile.key) && tile.state === "loading") {
        tile.abort?.abort();
        tile.abort = null;
        tile.state = "queued";
        this.state.reading -= 1;
      }
    }
    const extra = [...this.state.tiles.values()].filter((t) => !shown.has(t.key));
    for (const tile of extra.slice(0, Math.max(0, this.state.tiles.size - CACHED_TILES))) {
      tile.image?.close();
      this.state.tiles.delete(tile.key);
    }
    this.setState({ visible });
    this.pump();
  }

  private pump(): void {
    for (const key of this.state.visible) {
      if (this.state.reading >= MAX_TILE_READS) return;
      const tile = this.state.tiles.get(key);
      if (!tile || tile.state !== "queued") continue;
      const abort = new AbortController();
      tile.abort = abort;
      tile.state = "loading";
      this.state.reading += 1;
      const { x, y, width, height } = tile.window;
      void this.props.raster
        .readRegion(x, y, width, height, TILE_SIZE, abort.signal)
        .then((data) => createImageBitmap(data))
        .then(
          (image) => {
            if (abort.signal.aborted || this.state.finalized) return image.close();
            tile.image = image;
            tile.state = "done";
          },
          () => {
            if (!abort.signal.aborted) tile.state = "failed";
          },
        )
        .finally(() => {
          // A cancelled read was already counted off.
          if (this.state.finalized || tile.abort !== abort) return;
          tile.abort = null;
          this.state.reading -= 1;
          this.setState({ revision: this.state.revision + 1 });
          this.pump();
        });
    }
  }

  renderLayers(): Layer[] {
    const drawn = [...this.state.tiles.values()].filter((t) => t.image).sort((a, b) => a.z - b.z);
    return drawn.map((tile) => {
      const c = tile.window.clipped;
      return new BitmapLayer(this.getSubLayerProps({ id: tile.key }), {
        image: tile.image!,
        bounds: [c.west, c.south, c.east, c.north],
        opacity: this.props.opacity,
        pickable: false,
        parameters: { depthWriteEnabled: false, depthCompare: "always" },
      });
    });
  }
}
