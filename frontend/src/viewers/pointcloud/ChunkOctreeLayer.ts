// The layer of a streamed cloud: each view change selects the octree nodes
// worth drawing within the segment's share of the point budget, loads the
// missing ones through the node pool into the layer's slab, evicts what has
// not been wanted for 120 frames, and draws the slab through one point
// layer with empty-slot culling.
import { CompositeLayer, type CompositeLayerProps, type GetPickingInfoParams, type PickingInfo, type UpdateParameters } from "@deck.gl/core";
import type { Buffer } from "@luma.gl/core";
import type { Vec3 } from "../common/geodesy";
import { ClassRefresh } from "./classRefresh";
import { nodeFileUrl } from "./formats";
import { NodeSlab, type SlabBuffers } from "./nodeSlab";
import { isCancellation, nodePool, type NodeHandle } from "./nodePool";
import { selectNodes, type CameraContext, type OctreeTable } from "./octree";
import type { PointBudget } from "./pointBudget";
import { PointsLayer, type ColourMode } from "./PointsLayer";

export interface CloudStats {
  chunkId: string;
  residentPoints: number;
  residentNodes: number;
  demand: number;
  totalPoints: number;
}

export interface ChunkOctreeLayerProps extends CompositeLayerProps {
  chunkId: string;
  table: OctreeTable;
  nodePathTemplate: string;
  classPathTemplate: string | null;
  classVersion: number | null;
  budget: PointBudget;
  slabCapacity: number;
  sseThreshold?: number;
  pointSize: number;
  colorMode: ColourMode;
  elevationRange: [number, number];
  classPalette: Uint8Array | null;
  highlightClass: number;
  toUrl: (path: string) => string;
  onStats?: (stats: CloudStats) => void;
}

const UNSEEN_FRAMES = 120;

// Slab buffers on the GPU, written by sub-range.
export class GpuSlabBuffers implements SlabBuffers {
  constructor(
    readonly positions: Buffer,
    readonly colors: Buffer,
    readonly classes: Buffer,
  ) {}
  write(start: number, positions: Float32Array, colors: Uint8Array, classes: Uint8Array) {
    this.positions.write(positions, start * 12);
    this.colors.write(colors, start * 4);
    this.classes.write(classes, start);
  }
  writeClasses(start: number, classes: Uint8Array) {
    this.classes.write(classes, start);
  }
  zeroColors(start: number, count: number) {
    this.colors.write(new Uint8Array(count * 4), start * 4);
  }
  destroy() {
    this.positions.destroy();
    this.colors.destroy();
    this.classes.destroy();
  }
}

/** The point layer's binary attributes over a slab's GPU buffers. */
export const slabAttributes = (buffers: GpuSlabBuffers) => ({
  instancePositions: { buffer: buffers.positions, size: 3, type: "float32" },
  instanceColors: { buffer: buffers.colors, size: 4, type: "unorm8" },
  instanceClasses: { buffer: buffers.classes, size: 1, type: "unorm8" },
});

interface State {
  slab: NodeSlab | null;
  buffers: GpuSlabBuffers | null;
  classes: ClassRefresh | null;
  pending: Map<string, NodeHandle>;
  selected: Set<string>;
  demand: number;
  published: string;
  [key: string]: unknown;
}

export class ChunkOctreeLayer extends CompositeLayer<ChunkOctreeLayerProps> {
  static layerName = "ChunkOctreeLayer";
  static defaultProps = { sseThreshold: 1.4 };
  declare state: State;

  initializeState() {
    this.setState({ slab: null, buffers: null, pending: new Map(), selected: new Set(), demand: 0, published: "", classes: null });
  }

  // Loads and class streams answer after newer instances of this layer have
  // taken over its state: they act on the current instance, whose props are
  // the ones drawn (null once the layer is gone).
  private current(): ChunkOctreeLayer | null {
    return this.getCurrentLayer() as ChunkOctreeLayer | null;
  }

  shouldUpdateState({ changeFlags }: UpdateParameters<this>) {
    return changeFlags.somethingChanged;
  }

  updateState({ props, oldProps }: UpdateParameters<this>) {
    if (!this.state.slab || props.slabCapacity !== oldProps.slabCapacity || props.table !== oldProps.table) this.resetSlab();
    else if (props.classVersion !== oldProps.classVersion || props.classPathTemplate !== oldProps.classPathTemplate) this.state.classes!.refresh();
    this.traverse();
  }

  finalizeState(context: Parameters<CompositeLayer["finalizeState"]>[0]) {
    this.releaseSlab();
    this.props.budget.forget(this.props.chunkId);
    super.finalizeState(context);
  }

  private releaseSlab() {
    for (const handle of this.state.pending.values()) handle.cancel();
    this.state.pending.clear();
    this.state.slab?.destroy();
  }

  private resetSlab() {
    this.releaseSlab();
    const capacity = Math.max(1, Math.floor(this.props.slabCapacity));
    const device = this.context.device;
    const buffers = new GpuSlabBuffers(
      device.createBuffer({ byteLength: capacity * 12 }),
      device.createBuffer({ byteLength: capacity * 4 }),
      device.createBuffer({ byteLength: capacity }),
    );
    const slab = new NodeSlab(capacity, buffers);
    const classes = new ClassRefresh(
      slab,
      () => {
        const layer = this.current();
        return layer && layer.state.slab === slab ? layer.props : null;
      },
      () => this.current()?.setNeedsRedraw(),
    );
    this.setState({ slab, buffers, classes, pending: new Map(), selected: new Set() });
  }

  private cameraContext(): CameraContext {
    const viewport = this.context.viewport;
    const planes = Object.values(viewport.getFrustumPlanes()).map((plane) => ({
      normal: [plane.normal[0], plane.normal[1], plane.normal[2]] as Vec3,
      distance: plane.distance,
    }));
    const focal = viewport.projectionMatrix[5];
    const scale = Number.isFinite(focal) && focal > 0 ? focal : 2.1445;
    const [x, y, z] = viewport.cameraPosition;
    return { origin: [0, 0, 0], unitsPerMetre: [1, 1, 1], cameraPosition: [x, y, z], frustumPlanes: planes, pixelScale: (viewport.height / 2) * scale };
  }

  private traverse() {
    const { slab, pending } = this.state;
    const { table, budget, chunkId, slabCapacity } = this.props;
    if (!slab) return;
    const limit = Math.min(budget.shareFor(chunkId), slabCapacity);
    const selection = selectNodes(table, this.cameraContext(), limit, this.props.sseThreshold ?? 1.4);
    budget.reportDemand(chunkId, selection.demand);
    const selected = new Set(selection.selected.map((node) => node.key));
    for (const node of selection.selected) {
      const priority = selection.priorities.get(node.key)!;
      if (slab.slots.has(node.key)) slab.markSeen(node.key, budget.frame);
      else if (pending.has(node.key)) pending.get(node.key)!.setPriority(priority);
      else this.request(node.key, priority, selected);
    }
    for (const [key, handle] of pending) {
      if (!selected.has(key)) {
        handle.cancel();
        pending.delete(key);
      }
    }
    slab.evictUnseenSince(budget.frame - UNSEEN_FRAMES);
    this.setState({ selected, demand: selection.demand });
    this.publish();
  }

  private request(key: string, priority: number, selected: ReadonlySet<string>) {
    const { table, nodePathTemplate, classPathTemplate, classVersion, toUrl } = this.props;
    const node = table.nodes.get(key)!;
    const withClasses = classPathTemplate && classVersion !== null;
    const handle = nodePool().load({
      key,
      url: nodeFileUrl(nodePathTemplate, key, toUrl),
      nodeMin: node.min,
      nodeSize: node.size,
      priority,
      classUrl: withClasses ? nodeFileUrl(classPathTemplate, key, toUrl) : null,
      classVersion: withClasses ? classVersion : null,
    });
    const slab = this.state.slab!;
    this.state.pending.set(key, handle);
    handle.promise.then(
      (loaded) => {
        const layer = this.current();
        if (!layer || layer.state.slab !== slab) return;
        layer.state.pending.delete(key);
        if (!slab.evictUntilFits(loaded.pointCount, selected)) return;
        if (!slab.insert(loaded, layer.props.budget.frame)) return;
        layer.state.classes!.inserted(key, loaded.classVersion);
        layer.publish();
        layer.setNeedsUpdate();
      },
      (error) => {
        if (this.state.slab === slab) this.state.pending.delete(key);
        if (!isCancellation(error)) console.warn(`Point cloud node ${key} failed to load:`, error);
      },
    );
  }

  private publish() {
    const slab = this.state.slab!;
    const key = `${slab.highWaterMark}/${slab.residentPoints}/${slab.slots.size}`;
    if (key === this.state.published) return;
    this.state.published = key;
    this.props.onStats?.({
      chunkId: this.props.chunkId,
      residentPoints: slab.residentPoints,
      residentNodes: slab.slots.size,
      demand: this.state.demand,
      totalPoints: this.props.table.totalPoints,
    });
  }

  getPickingInfo({ info }: GetPickingInfoParams): PickingInfo {
    const sourceIndex = this.state.slab?.sourceIndexAt(info.index) ?? null;
    return Object.assign(info, { sourceIndex, chunkId: this.props.chunkId });
  }

  renderLayers() {
    const { slab, buffers } = this.state;
    if (!slab || !buffers) return [];
    return new PointsLayer(
      this.getSubLayerProps({
        id: "points",
        data: {
          length: slab.capacity,
          attributes: slabAttributes(buffers),
        },
        vertexCount: slab.highWaterMark,
        cullEmptySlots: true,
        pointSize: this.props.pointSize,
        colorMode: this.props.colorMode,
        elevationRange: this.props.elevationRange,
        classPalette: this.props.classPalette,
        highlightClass: this.props.highlightClass,
        pickable: true,
      }),
    );
  }
}
