// The binary files the back end writes for the point-cloud viewer, all
// little-endian:
// - node blob ("PCND"): u16 version 1, u16 0, u32 n, u32 0; n × three u16
//   coordinates quantised over the node's cube; n × (r, g, b) from the next
//   multiple of 4; n × u32 source index from the next multiple of 4;
// - class stream ("PCCL"): u16 version 1, u16 0, u32 n, u32 class version;
//   n class bytes in the blob's point order;
// - classification sidecar ("PCLS"): u32 version 1, u64 point count, u32
//   class version, 4 bytes not read; one class byte per point, and nothing
//   after them.
import type { Vec3 } from "../common/geodesy";

export const NODE_MAGIC = 1145979728; // "PCND"
export const CLASS_MAGIC = 1279476560; // "PCCL"
export const SIDECAR_MAGIC = 0x534c4350; // "PCLS"
export const SIDECAR_HEADER_BYTES = 24;

export interface DecodedNode {
  pointCount: number;
  positions: Float32Array;
  colors: Uint8Array;
  sourceIndices: Uint32Array;
}

const align4 = (offset: number) => (offset + 3) & ~3;

export function decodeNodeBlob(key: string, buffer: ArrayBuffer, nodeMin: Vec3, nodeSize: number): DecodedNode {
  const view = new DataView(buffer);
  if (buffer.byteLength < 16 || view.getUint32(0, true) !== NODE_MAGIC) {
    throw new Error(`Node ${key} is not a point-cloud node blob`);
  }
  const version = view.getUint16(4, true);
  if (version !== 1) throw new Error(`Node ${key} is blob version ${version}, expected 1`);
  const n = view.getUint32(8, true);
  const colourStart = align4(16 + n * 6);
  const indexStart = align4(colourStart + n * 3);
  if (buffer.byteLength < indexStart + n * 4) throw new Error(`Node ${key} is truncated`);

  const positions = new Float32Array(n * 3);
  const step = nodeSize / 65535;
  for (let i = 0; i < n; i++) {
    for (let axis = 0; axis < 3; axis++) {
      positions[i * 3 + axis] = nodeMin[axis] + view.getUint16(16 + (i * 3 + axis) * 2, true) * step;
    }
  }
  const rgb = new Uint8Array(buffer, colourStart, n * 3);
  const colors = new Uint8Array(n * 4);
  for (let i = 0; i < n; i++) {
    colors[i * 4] = rgb[i * 3];
    colors[i * 4 + 1] = rgb[i * 3 + 1];
    colors[i * 4 + 2] = rgb[i * 3 + 2];
    colors[i * 4 + 3] = 255;
  }
  // The start is a multiple of 4, but a copy keeps the result independent
  // of the blob so that only the decoded arrays travel between threads.
  const sourceIndices = new Uint32Array(n);
  for (let i = 0; i < n; i++) sourceIndices[i] = view.getUint32(indexStart + i * 4, true);
  return { pointCount: n, positions, colors, sourceIndices };
}

export function decodeClassStream(key: string, buffer: ArrayBuffer, nodeCount: number, expectedVersion: number): Uint8Array {
  const view = new DataView(buffer);
  if (buffer.byteLength < 16 || view.getUint32(0, true) !== CLASS_MAGIC) throw new Error(`Class stream ${key} is not a class stream`);
  const version = view.getUint16(4, true);
  if (version !== 1) throw new Error(`Class stream ${key} is version ${version}, expected 1`);
  const count = view.getUint32(8, true);
  if (count !== nodeCount) throw new Error(`Class stream ${key} holds ${count} points, its node ${nodeCount}`);
  const classVersion = view.getUint32(12, true);
  if (classVersion !== expectedVersion) {
    throw new Error(`Class stream ${key} is class version ${classVersion}, expected ${expectedVersion}`);
  }
  if (buffer.byteLength < 16 + count) throw new Error(`Class stream ${key} is truncated`);
  return new Uint8Array(buffer, 16, count);
}

/** Checks a classification sidecar against the cloud's point count and class version; returns its class bytes. */
export function parseSidecar(path: string, buffer: ArrayBuffer, pointCount: number, classVersion: number): Uint8Array {
  const view = new DataView(buffer);
  if (buffer.byteLength < SIDECAR_HEADER_BYTES) throw new Error(`${path} is too short to be a classification file`);
  if (view.getUint32(0, true) !== SIDECAR_MAGIC) throw new Error(`${path} is not a classification file`);
  if (view.getUint32(4, true) !== 1) throw new Error(`${path} is an unsupported classification version`);
  const count = view.getUint32(8, true) + view.getUint32(12, true) * 2 ** 32;
  if (count !== pointCount) throw new Error(`${path} classifies ${count} points but the cloud holds ${pointCount}`);
  if (view.getUint32(16, true) !== classVersion) throw new Error(`${path} changed while it was being read`);
  if (buffer.byteLength !== SIDECAR_HEADER_BYTES + count) throw new Error(`${path} is truncated`);
  return new Uint8Array(buffer, SIDECAR_HEADER_BYTES, count);
}

/** The address of a node's file: the first "{key}" of the template replaced, through the asset protocol. */
export const nodeFileUrl = (template: string, key: string, toUrl: (path: string) => string) => toUrl(template.replace("{key}", key));

/** Fetches a file of the back end without caching; a response that is not OK fails with its status. */
export async function fetchBytes(url: string, path: string, signal?: AbortSignal): Promise<ArrayBuffer> {
  const response = await fetch(url, { cache: "no-store", signal });
  if (!response.ok) throw new Error(`Failed to read ${path}: HTTP ${response.status}`);
  return response.arrayBuffer();
}

export async function readSidecar(path: string, pointCount: number, classVersion: number, toUrl: (path: string) => string) {
  return parseSidecar(path, await fetchBytes(toUrl(path), path), pointCount, classVersion);
}
