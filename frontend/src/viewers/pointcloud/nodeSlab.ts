// The fixed-size store of a streamed cloud's resident nodes. One slab of
// `capacity` points holds four parallel arrays (positions, colours, classes
// on the GPU; source indices on the CPU); nodes get sub-ranges by first fit
// or by bumping the high-water mark, which is the draw count. A removed
// node's colours are zeroed instead of compacting the buffers: the point
// shader drops every point whose alpha is below one half.

/** Where a slab's point attributes live; written by sub-range only. */
export interface SlabBuffers {
  write(start: number, positions: Float32Array, colors: Uint8Array, classes: Uint8Array): void;
  writeClasses(start: number, classes: Uint8Array): void;
  zeroColors(start: number, count: number): void;
  destroy(): void;
}

export interface SlabNode {
  key: string;
  pointCount: number;
  positions: Float32Array;
  colors: Uint8Array;
  sourceIndices: Uint32Array;
  classes: Uint8Array | null;
}

export interface Range {
  start: number;
  count: number;
}

export class NodeSlab {
  readonly sourceIndices: Uint32Array;
  highWaterMark = 0;
  residentPoints = 0;
  readonly slots = new Map<string, Range>();
  /** Sorted by start, never touching one another nor the high-water mark. */
  freeRanges: Range[] = [];
  readonly lastSeen = new Map<string, number>();
  private zeros = new Uint8Array(0);

  constructor(
    readonly capacity: number,
    readonly buffers: SlabBuffers,
  ) {
    this.sourceIndices = new Uint32Array(capacity);
  }

  /** The reusable zero bytes, grown only when a longer run is needed. */
  private zeroBytes(count: number) {
    if (this.zeros.length < count) this.zeros = new Uint8Array(count);
    return this.zeros.subarray(0, count);
  }

  fits(count: number): boolean {
    return this.capacity - this.highWaterMark >= count || this.freeRanges.some((range) => range.count >= count);
  }

  private allocate(count: number): number | null {
    if (count <= 0) return null;
    const i = this.freeRanges.findIndex((range) => range.count >= count);
    if (i >= 0) {
      const range = this.freeRanges[i];
      const start = range.start;
      if (range.count === count) this.freeRanges.splice(i, 1);
      else this.freeRanges[i] = { start: start + count, count: range.count - count };
      return start;
    }
    if (this.capacity - this.highWaterMark < count) return null;
    const start = this.highWaterMark;
    this.highWaterMark += count;
    return start;
  }

  /** Stores a node (or marks a resident one seen); false when it has no points or no room. */
  insert(node: SlabNode, frame: number): boolean {
    if (this.slots.has(node.key)) {
      this.lastSeen.set(node.key, frame);
      return true;
    }
    const start = this.allocate(node.pointCount);
    if (start === null) return false;
    this.buffers.write(start, node.positions, node.colors, node.classes ?? this.zeroBytes(node.pointCount));
    this.sourceIndices.set(node.sourceIndices.subarray(0, node.pointCount), start);
    this.slots.set(node.key, { start, count: node.pointCount });
    this.lastSeen.set(node.key, frame);
    this.residentPoints += node.pointCount;
    return true;
  }

  markSeen(key: string, frame: number) {
    if (this.slots.has(key)) this.lastSeen.set(key, frame);
  }

  remove(key: string) {
    const slot = this.slots.get(key);
    if (!slot) return;
    this.slots.delete(key);
    this.lastSeen.delete(key);
    this.residentPoints -= slot.count;
    this.buffers.zeroColors(slot.start, slot.count);

    const ranges = this.freeRanges;
    let i = ranges.findIndex((range) => range.start > slot.start);
    if (i < 0) i = ranges.length;
    ranges.splice(i, 0, { ...slot });
    const next = ranges[i + 1];
    if (next && ranges[i].start + ranges[i].count === next.start) {
      ranges[i] = { start: ranges[i].start, count: ranges[i].count + next.count };
      ranges.splice(i + 1, 1);
    }
    const previous = ranges[i - 1];
    if (previous && previous.start + previous.count === ranges[i].start) {
      ranges[i - 1] = { start: previous.start, count: previous.count + ranges[i].count };
      ranges.splice(i, 1);
    }
    const last = ranges[ranges.length - 1];
    if (last && last.start + last.count === this.highWaterMark) {
      this.highWaterMark = last.start;
      ranges.pop();
    }
  }

  /** Removes the least recently seen unprotected nodes until `count` points fit. */
  evictUntilFits(count: number, protectedKeys: ReadonlySet<string>): boolean {
    if (this.fits(count)) return true;
    const candidates = [...this.slots.keys()]
      .filter((key) => !protectedKeys.has(key))
      .sort((a, b) => (this.lastSeen.get(a) ?? 0) - (this.lastSeen.get(b) ?? 0));
    for (const key of candidates) {
      this.remove(key);
      if (this.fits(count)) return true;
    }
    return false;
  }

  evictUnseenSince(frame: number) {
    for (const key of [...this.slots.keys()]) if ((this.lastSeen.get(key) ?? 0) < frame) this.remove(key);
  }

  /** Writes a node's classes (zeros for null); false when it is not resident or the length differs. */
  writeClasses(key: string, classes: Uint8Array | null): boolean {
    const slot = this.slots.get(key);
    if (!slot || (classes !== null && classes.length !== slot.count)) return false;
    this.buffers.writeClasses(slot.start, classes ?? this.zeroBytes(slot.count));
    return true;
  }

  /** The source index at a drawn slot, or null outside the draw count. */
  sourceIndexAt(slot: number): number | null {
    return Number.isInteger(slot) && slot >= 0 && slot < this.highWaterMark ? this.sourceIndices[slot] : null;
  }

  destroy() {
    this.buffers.destroy();
  }
}

/** Slab buffers in plain arrays: the reference the GPU buffers follow, and the tests' store. */
export class ArraySlabBuffers implements SlabBuffers {
  readonly positions: Float32Array;
  readonly colors: Uint8Array;
  readonly classes: Uint8Array;
  constructor(capacity: number) {
    this.positions = new Float32Array(capacity * 3);
    this.colors = new Uint8Array(capacity * 4);
    this.classes = new Uint8Array(capacity);
  }
  write(start: number, positions: Float32Array, colors: Uint8Array, classes: Uint8Array) {
    this.positions.set(positions, start * 3);
    this.colors.set(colors, start * 4);
    this.classes.set(classes, start);
  }
  writeClasses(start: number, classes: Uint8Array) {
    this.classes.set(classes, start);
  }
  zeroColors(start: number, count: number) {
    this.colors.fill(0, start * 4, (start + count) * 4);
  }
  destroy() {}
}
