// The splat PLY reader of the loader workers. Bytes arrive in slices
// (push); the header is collected until "end_header" and its newline, the
// vertex rows are decoded into one float32 column per property, and finish
// reorders the splats along a Morton curve and answers the ParsedSplat.
// Everything here is plain code without a worker, so Node runs it.

export interface ParsedSplat {
  count: number;
  props: Record<string, Float32Array>;
  shBands: number;
}

export type LoadPhase = "read" | "parse" | "reorder";
export type ProgressSink = (phase: LoadPhase, loaded: number, total: number) => void;

export interface PlyReaderOptions {
  skipReorder?: boolean;
  // The size of the whole file when known (0 when not).
  total?: number;
  onProgress?: ProgressSink;
  // Milliseconds of a monotonic clock; progress is throttled by it.
  now?: () => number;
}

export const HEADER_LIMIT = 1024 * 1024;
const STAGING_BYTES = 2 * 1024 * 1024;
const PROGRESS_INTERVAL_MS = 100;
const MARKER = "end_header";
// ln(1e-6): the log-scale of a flat splat's missing third axis.
export const FLAT_LOG_SCALE = Math.log(1e-6);

type ScalarType = "char" | "uchar" | "short" | "ushort" | "int" | "uint" | "float" | "double";
const TYPES: Record<string, ScalarType> = {
  char: "char", int8: "char",
  uchar: "uchar", uint8: "uchar",
  short: "short", int16: "short",
  ushort: "ushort", uint16: "ushort",
  int: "int", int32: "int",
  uint: "uint", uint32: "uint",
  float: "float", float32: "float",
  double: "double", float64: "double",
};
const SIZES: Record<ScalarType, number> = { char: 1, uchar: 1, short: 2, ushort: 2, int: 4, uint: 4, float: 4, double: 8 };

interface Property {
  name: string;
  type: ScalarType;
  offset: number;
}
export interface PlyHeader {
  count: number;
  properties: Property[];
  rowSize: number;
}

// Reads the header text (everything before the marker line).
export function parseHeader(text: string): PlyHeader {
  const lines = text.split("\n").map((line) => line.trim()).filter((line) => line !== "");
  if (lines.length === 0 || lines[0].toLowerCase() !== "ply") throw new Error('Not a PLY file: missing "ply" magic');
  let format: string | undefined;
  const elements: { name: string; count: number; properties: Property[] }[] = [];
  for (const line of lines.slice(1)) {
    const words = line.split(/\s+/);
    const [keyword] = words;
    if (keyword === "comment" || keyword === "obj_info" || keyword === MARKER) continue;
    if (keyword === "format") {
      format = words[1];
    } else if (keyword === "element") {
      elements.push({ name: words[1] ?? "", count: Number(words[2] ?? 0), properties: [] });
    } else if (keyword === "property") {
      const element = elements.at(-1);
      if (!element) throw new Error("Malformed PLY: property before element");
      if (words[1] === "list") {
        throw new Error(`Unsupported PLY: list property "${words.at(-1) ?? ""}" in element "${element.name}"`);
      }
      const type = TYPES[words[1] ?? ""];
      if (!type) throw new Error(`Unsupported PLY property type "${words[1] ?? ""}"`);
      element.properties.push({ name: words[2] ?? "", type, offset: 0 });
    }
  }
  if (format === "ascii") throw new Error("Unsupported PLY: ascii format. Only binary_little_endian is supported.");
  if (format === "binary_big_endian") {
    throw new Error("Unsupported PLY: big-endian format. Only binary_little_endian is supported.");
  }
  if (format !== "binary_little_endian") throw new Error(`Unsupported PLY format "${format ?? "unknown"}"`);
  if (elements.some((e) => e.name === "chunk")) {
    throw new Error("Unsupported PLY: compressed PLY (chunk element) cannot be edited by the viewer.");
  }
  const at = elements.findIndex((e) => e.name === "vertex");
  if (at < 0) throw new Error("Unsupported PLY: no vertex element");
  if (at > 0) throw new Error(`Unsupported PLY: element "${elements[0].name}" precedes vertex data`);
  const vertex = elements[0];
  if (vertex.properties.length === 0) throw new Error("Unsupported PLY: vertex element has no properties");
  let offset = 0;
  for (const property of vertex.properties) {
    property.offset = offset;
    offset += SIZES[property.type];
  }
  if (!Number.isInteger(vertex.count) || vertex.count < 0) throw new Error("Malformed PLY: bad vertex count");
  return { count: vertex.count, properties: vertex.properties, rowSize: offset };
}

// Finds the end of the header line "end_header" (past its newline), or -1.
function headerEnd(bytes: Uint8Array, length: number, from: number): number {
  const limit = Math.min(length, HEADER_LIMIT + MARKER.length + 2);
  outer: for (let i = Math.max(0, from - MARKER.length - 2); i + MARKER.length < limit; i++) {
    for (let k = 0; k < MARKER.length; k++) if (bytes[i + k] !== MARKER.charCodeAt(k)) continue outer;
    if (i > 0 && bytes[i - 1] !== 0x0a) continue;
    let end = i + MARKER.length;
    if (bytes[end] === 0x0d) end++;
    if (end >= length) return -1;
    if (bytes[end] !== 0x0a) continue;
    return end + 1;
  }
  return -1;
}

export class PlyReader {
  private headerBytes = new Uint8Array(64 * 1024);
  private headerLength = 0;
  private header: PlyHeader | null = null;
  private columns: Float32Array[] = [];
  private staging = new Uint8Array(0);
  private stagingView = new DataView(new ArrayBuffer(0));
  private staged = 0;
  private rows = 0;
  private bytesRead = 0;
  private lastProgress = -Infinity;
  private readonly now: () => number;

  constructor(private readonly options: PlyReaderOptions = {}) {
    this.now = options.now ?? (() => performance.now());
  }

  push(slice: Uint8Array): void {
    this.bytesRead += slice.length;
    if (!this.header) {
      slice = this.collectHeader(slice);
      if (!this.header) return;
    }
    this.decode(slice);
  }

  finish(): ParsedSplat {
    if (!this.header) {
      this.progress("read", this.bytesRead, this.options.total ?? 0, true);
      throw new Error("Truncated PLY: file ended inside the header");
    }
    const header = this.header;
    if (this.staged >= header.rowSize) this.flush();
    if (this.rows < header.count) {
      throw new Error(`Truncated PLY: header declares ${header.count} splats, found ${this.rows}`);
    }
    const props: Record<string, Float32Array> = {};
    header.properties.forEach((property, i) => {
      props[property.name] = this.columns[i];
      if (property.name === "scale_1" && !header.properties.some((p) => p.name === "scale_2") &&
          header.properties.some((p) => p.name === "scale_0")) {
        props.scale_2 = new Float32Array(header.count).fill(FLAT_LOG_SCALE);
      }
    });
    const count = header.count;
    if (!this.options.skipReorder && props.x && props.y && props.z) {
      this.progress("reorder", 0, count, true);
      permute(props, mortonOrder(props.x, props.y, props.z, count));
      this.progress("reorder", count, count, true);
    }
    return { count, props, shBands: shBands(Object.keys(props)) };
  }

  private collectHeader(slice: Uint8Array): Uint8Array {
    const needed = this.headerLength + slice.length;
    if (needed > this.headerBytes.length) {
      const grown = new Uint8Array(Math.max(needed, this.headerBytes.length * 2));
      grown.set(this.headerBytes.subarray(0, this.headerLength));
      this.headerBytes = grown;
    }
    this.headerBytes.set(slice, this.headerLength);
    const before = this.headerLength;
    this.headerLength = needed;
    const end = headerEnd(this.headerBytes, this.headerLength, before);
    if (end < 0) {
      if (this.headerLength >= HEADER_LIMIT + MARKER.length + 2) throw new Error("Not a PLY file: no end_header within 1 MB");
      this.progress("read", this.bytesRead, this.options.total ?? 0, false);
      return new Uint8Array(0);
    }
    const text = new TextDecoder().decode(this.headerBytes.subarray(0, end));
    this.header = parseHeader(text);
    this.progress("read", this.bytesRead, this.options.total ?? 0, true);
    const { count, rowSize, properties } = this.header;
    this.columns = properties.map(() => new Float32Array(count));
    const rowsPerStage = Math.max(1, Math.floor(STAGING_BYTES / rowSize));
    this.staging = new Uint8Array(Math.min(rowsPerStage, Math.max(count, 1)) * rowSize);
    this.stagingView = new DataView(this.staging.buffer);
    const rest = slice.subarray(end - before);
    this.headerBytes = new Uint8Array(0);
    return rest;
  }

  private decode(slice: Uint8Array): void {
    const header = this.header!;
    let at = 0;
    while (at < slice.length && this.rows + Math.floor(this.staged / header.rowSize) < header.count) {
      const wanted = Math.min(
        this.staging.length - this.staged,
        (header.count - this.rows) * header.rowSize - this.staged,
      );
      const take = Math.min(wanted, slice.length - at);
      this.staging.set(slice.subarray(at, at + take), this.staged);
      this.staged += take;
      at += take;
      if (this.staged === this.staging.length || this.rows + this.staged / header.rowSize === header.count) this.flush();
    }
  }

  // Decodes the whole rows of the staging buffer.
  private flush(): void {
    const { rowSize, properties, count } = this.header!;
    const rows = Math.floor(this.staged / rowSize);
    const view = this.stagingView;
    const columns = this.columns;
    const base = this.rows;
    if (properties.every((p) => p.type === "float")) {
      const words = rowSize / 4;
      for (let r = 0; r < rows; r++) {
        const row = r * rowSize;
        for (let c = 0; c < words; c++) columns[c][base + r] = view.getFloat32(row + c * 4, true);
      }
    } else {
      properties.forEach((property, c) => {
        const column = columns[c];
        const read = reader(view, property.type);
        for (let r = 0; r < rows; r++) column[base + r] = read(r * rowSize + property.offset);
      });
    }
    const left = this.staged - rows * rowSize;
    this.staging.copyWithin(0, rows * rowSize, this.staged);
    this.staged = left;
    this.rows += rows;
    this.progress("parse", this.rows, count, this.rows === count);
  }

  private progress(phase: LoadPhase, loaded: number, total: number, phaseEnd: boolean): void {
    const sink = this.options.onProgress;
    if (!sink) return;
    const now = this.now();
    if (!phaseEnd && now - this.lastProgress < PROGRESS_INTERVAL_MS) return;
    this.lastProgress = now;
    sink(phase, loaded, total);
  }
}

function reader(view: DataView, type: ScalarType): (at: number) => number {
  switch (type) {
    case "char": return (at) => view.getInt8(at);
    case "uchar": return (at) => view.getUint8(at);
    case "short": return (at) => view.getInt16(at, true);
    case "ushort": return (at) => view.getUint16(at, true);
    case "int": return (at) => view.getInt32(at, true);
    case "uint": return (at) => view.getUint32(at, true);
    case "float": return (at) => view.getFloat32(at, true);
    case "double": return (at) => view.getFloat64(at, true);
  }
}

export function shBands(names: string[]): number {
  const rest = names.filter((name) => name.startsWith("f_rest_")).length;
  return rest >= 45 ? 3 : rest >= 24 ? 2 : rest >= 9 ? 1 : 0;
}

// Spreads the low 10 bits of v to every third bit.
function spread(v: number): number {
  v &= 0x3ff;
  v = (v | (v << 16)) & 0x030000ff;
  v = (v | (v << 8)) & 0x0300f00f;
  v = (v | (v << 4)) & 0x030c30c3;
  v = (v | (v << 2)) & 0x09249249;
  return v;
}

// The Morton codes of the splats (x highest in each bit triple).
export function mortonCodes(x: Float32Array, y: Float32Array, z: Float32Array, count: number): Uint32Array {
  const axes = [x, y, z];
  const lows = [Infinity, Infinity, Infinity];
  const highs = [-Infinity, -Infinity, -Infinity];
  for (let a = 0; a < 3; a++) {
    const column = axes[a];
    for (let i = 0; i < count; i++) {
      const v = column[i];
      if (!Number.isFinite(v)) continue;
      if (v < lows[a]) lows[a] = v;
      if (v > highs[a]) highs[a] = v;
    }
  }
  const factors = lows.map((low, a) => (highs[a] > low ? 1023 / (highs[a] - low) : 0));
  const codes = new Uint32Array(count);
  for (let i = 0; i < count; i++) {
    let code = 0;
    for (let a = 0; a < 3; a++) {
      const v = axes[a][i];
      const q = Number.isFinite(v) && factors[a] > 0 ? Math.min(1023, Math.max(0, Math.floor((v - lows[a]) * factors[a]))) : 0;
      code |= spread(q) << (2 - a);
    }
    codes[i] = code >>> 0;
  }
  return codes;
}

// Stable least-significant-digit radix sort of indices by code; a pass whose
// digits are all equal is skipped. The number of passes run is reported for
// tests.
export function radixOrder(codes: Uint32Array): { order: Uint32Array; passes: number } {
  const n = codes.length;
  let order = new Uint32Array(n);
  for (let i = 0; i < n; i++) order[i] = i;
  let spare = new Uint32Array(n);
  const counts = new Uint32Array(256);
  let passes = 0;
  for (let shift = 0; shift < 32; shift += 8) {
    counts.fill(0);
    for (let i = 0; i < n; i++) counts[(codes[i] >>> shift) & 0xff]++;
    if (n === 0 || counts.some((c) => c === n)) continue;
    passes++;
    let sum = 0;
    for (let d = 0; d < 256; d++) {
      const c = counts[d];
      counts[d] = sum;
      sum += c;
    }
    for (let i = 0; i < n; i++) {
      const index = order[i];
      spare[counts[(codes[index] >>> shift) & 0xff]++] = index;
    }
    [order, spare] = [spare, order];
  }
  return { order, passes };
}

export function mortonOrder(x: Float32Array, y: Float32Array, z: Float32Array, count: number): Uint32Array {
  return radixOrder(mortonCodes(x, y, z, count)).order;
}

// Puts every column into the given order (one scratch array shared).
export function permute(props: Record<string, Float32Array>, order: Uint32Array): void {
  const scratch = new Float32Array(order.length);
  for (const column of Object.values(props)) {
    for (let i = 0; i < order.length; i++) scratch[i] = column[order[i]];
    column.set(scratch);
  }
}
