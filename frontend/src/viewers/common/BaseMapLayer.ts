// The base map under the georeferenced viewers: the raster tiles covering
// the map view, each drawn as an image over its bounds. Tiles are fetched
// at most MAX_TILE_REQUESTS at once, nearest the centre first; a tile that
// fails (no network, say) stays empty and is not asked for again.
//
// Use: new BaseMapLayer({ id: "base-map" }) as the first layer of a
// MapView; `tilesUrl` overrides the build's tile address.
import { CompositeLayer, type Layer, type UpdateParameters } from "@deck.gl/core";
import { BitmapLayer } from "@deck.gl/layers";
import { MAP_TILES_URL, MAX_TILE_REQUESTS, tileUrl, tileZoom, tilesInBounds, type TileRef } from "./mapView";

export interface BaseMapLayerProps {
  tilesUrl?: string;
  devicePixelRatio?: number;
}

interface Tile {
  ref: TileRef;
  url: string;
  image: ImageBitmap | null;
  state: "queued" | "loading" | "done" | "failed";
}

interface BaseMapState {
  tiles: Map<string, Tile>;
  visible: string[];
  inFlight: number;
  revision: number;
  finalized: boolean;
  [key: string]: unknown;
}

export class BaseMapLayer extends CompositeLayer<BaseMapLayerProps> {
  static layerName = "BaseMapLayer";
  static defaultProps = { tilesUrl: MAP_TILES_URL, devicePixelRatio: 1 };
  declare state: BaseMapState;

  initializeState(): void {
    this.setState({ tiles: new Map(), visible: [], inFlight: 0, revision: 0, finalized: false });
  }

  shouldUpdateState({ changeFlags }: UpdateParameters<this>): boolean {
    return Boolean(changeFlags.somethingChanged);
  }

  updateState({ changeFlags }: UpdateParameters<this>): void {
    if (changeFlags.propsChanged || changeFlags.viewportChanged) this.selectTiles();
  }

  finalizeState(): void {
    this.state.finalized = true;
    for (const tile of this.state.tiles.values()) tile.image?.close();
    this.state.tiles.clear();
  }

  private selectTiles(): void {
    const viewport = this.context.viewport;
    const z = tileZoom(viewport.zoom, this.props.devicePixelRatio ?? 1);
    const refs = tilesInBounds(viewport.getBounds() as [number, number, number, number], z);
    const visible: string[] = [];
    for (const ref of refs) {
      const key = `${ref.z}/${ref.x}/${ref.y}`;
      visible.push(key);
      if (!this.state.tiles.has(key)) {
        this.state.tiles.set(key, { ref, url: tileUrl(this.props.tilesUrl ?? MAP_TILES_URL, ref), image: null, state: "queued" });
      }
    }
    this.setState({ visible });
    this.pump();
  }

  // Starts queued visible tiles while fewer than the limit are in flight.
  private pump(): void {
    for (const key of this.state.visible) {
      if (this.state.inFlight >= MAX_TILE_REQUESTS) return;
      const tile = this.state.tiles.get(key);
      if (!tile || tile.state !== "queued") continue;
      tile.state = "loading";
      this.state.inFlight += 1;
      void fetch(tile.url)
        .then((response) => {
          if (!response.ok) throw new Error(`tile ${key}: HTTP ${response.status}`);
          return response.blob();
        })
        .then((blob) => createImageBitmap(blob))
        .then(
          (image) => {
            tile.image = image;
            tile.state = "done";
          },
          () => {
            tile.state = "failed";
          },
        )
        .finally(() => {
          if (this.state.finalized) {
            tile.image?.close();
            return;
          }
          this.state.inFlight -= 1;
          // A new revision draws the tile.
          this.setState({ revision: this.state.revision + 1 });
          this.pump();
        });
    }
  }

  renderLayers(): Layer[] {
    const layers: Layer[] = [];
    for (const key of this.state.visible) {
      const tile = this.state.tiles.get(key);
      if (!tile?.image) continue;
      layers.push(
        new BitmapLayer(this.getSubLayerProps({ id: key }), {
          image: tile.image,
          bounds: tile.ref.bounds,
          pickable: false,
          parameters: { depthWriteEnabled: false, depthCompare: "always" },
        }),
      );
    }
    return layers;
  }
}
