import { decodeClassStream, decodeNodeBlob, parseSidecar, NODE_MAGIC, CLASS_MAGIC, SIDECAR_MAGIC } from "./formats";

// A node blob of `points` ([qx, qy, qz, r, g, b, source index]) written as
// the back end writes it; `edit` changes its header afterwards.
function nodeBlob(points: number[][], edit: (view: DataView) => void = () => {}) {
  const n = points.length;
  const colourStart = (16 + n * 6 + 3) & ~3;
  const indexStart = (colourStart + n * 3 + 3) & ~3;
  const view = new DataView(new ArrayBuffer(indexStart + n * 4));
  view.setUint32(0, NODE_MAGIC, true);
  view.setUint16(4, 1, true);
  view.setUint32(8, n, true);
  points.forEach((p, i) => {
    for (let axis = 0; axis < 3; axis++) view.setUint16(16 + (i * 3 + axis) * 2, p[axis], true);
    for (let c = 0; c < 3; c++) view.setUint8(colourStart + i * 3 + c, p[3 + c]);
    view.setUint32(indexStart + i * 4, p[6], true);
  });
  edit(view);
  return view.buffer;
}

function header(magic: number, bytes: number, fields: [offset: number, bits: 16 | 32, value: number][]) {
  const view = new DataView(new ArrayBuffer(bytes));
  view.setUint32(0, magic, true);
  for (const [offset, bits, value] of fields) (bits === 16 ? view.setUint16 : view.setUint32).call(view, offset, value, true);
  return view.buffer;
}

describe("node blobs", () => {
  it("places quantised points in the node's cube, with opaque colours and source indices", () => {
    // One point makes the colours start at 24 (22 rounded up) and the
    // indices at 28 (27 rounded up): both offsets need the alignment.
    const one = decodeNodeBlob("r0", nodeBlob([[0, 65535, 32768, 10, 20, 30, 123456]]), [10, -5, 2], 8);
    expect([...one.positions]).toEqual([10, 3, Math.fround(2 + (32768 * 8) / 65535)]);
    expect([...one.colors]).toEqual([10, 20, 30, 255]);
    expect([...one.sourceIndices]).toEqual([123456]);

    const three = decodeNodeBlob("r", nodeBlob([[1, 2, 3, 1, 2, 3, 7], [4, 5, 6, 4, 5, 6, 8], [0, 0, 0, 9, 9, 9, 9]]), [0, 0, 0], 65535);
    expect([...three.positions]).toEqual([1, 2, 3, 4, 5, 6, 0, 0, 0]);
    expect([...three.sourceIndices]).toEqual([7, 8, 9]);
    expect(decodeNodeBlob("r", nodeBlob([]), [0, 0, 0], 1).pointCount).toBe(0);
  });

  it.each([
    { name: "short", blob: new ArrayBuffer(15), message: "Node r7 is not a point-cloud node blob" },
    { name: "wrong magic", blob: nodeBlob([], (v) => v.setUint32(0, CLASS_MAGIC, true)), message: "Node r7 is not a point-cloud node blob" },
    { name: "version 2", blob: nodeBlob([], (v) => v.setUint16(4, 2, true)), message: "Node r7 is blob version 2, expected 1" },
    { name: "count beyond the data", blob: nodeBlob([[0, 0, 0, 0, 0, 0, 0]], (v) => v.setUint32(8, 2, true)), message: "Node r7 is truncated" },
  ])("refuses a $name blob", ({ blob, message }) => {
    expect(() => decodeNodeBlob("r7", blob, [0, 0, 0], 1)).toThrow(message);
  });
});

describe("class streams", () => {
  const stream = (version: number, count: number, classVersion: number, bytes = 16 + count) =>
    header(CLASS_MAGIC, bytes, [[4, 16, version], [8, 32, count], [12, 32, classVersion]]);

  it("gives the class bytes after the header", () => {
    const buffer = stream(1, 3, 5);
    new Uint8Array(buffer).set([2, 6, 9], 16);
    expect([...decodeClassStream("r", buffer, 3, 5)]).toEqual([2, 6, 9]);
  });

  it.each([
    { name: "short", buffer: new ArrayBuffer(12), message: "Class stream r1 is not a class stream" },
    { name: "wrong magic", buffer: header(NODE_MAGIC, 20, [[4, 16, 1]]), message: "Class stream r1 is not a class stream" },
    { name: "version 3", buffer: stream(3, 4, 5), message: "Class stream r1 is version 3, expected 1" },
    { name: "other count", buffer: stream(1, 5, 5), message: "Class stream r1 holds 5 points, its node 4" },
    { name: "other class version", buffer: stream(1, 4, 6), message: "Class stream r1 is class version 6, expected 5" },
    { name: "truncated", buffer: stream(1, 4, 5, 19), message: "Class stream r1 is truncated" },
  ])("refuses a $name stream", ({ buffer, message }) => {
    expect(() => decodeClassStream("r1", buffer, 4, 5)).toThrow(message);
  });
});

describe("classification sidecars", () => {
  const sidecar = (count: number, classVersion: number, bytes = 24 + count, version = 1) =>
    header(SIDECAR_MAGIC, bytes, [[4, 32, version], [8, 32, count], [16, 32, classVersion]]);

  it("reads 24 bytes announcing no point as an empty classification", () => {
    expect(parseSidecar("/c.class", sidecar(0, 2), 0, 2)).toHaveLength(0);
    const two = sidecar(2, 2);
    new Uint8Array(two).set([2, 6], 24);
    expect([...parseSidecar("/c.class", two, 2, 2)]).toEqual([2, 6]);
  });

  it.each([
    { name: "short", buffer: new ArrayBuffer(23), count: 0, message: "/c.class is too short to be a classification file" },
    { name: "wrong magic", buffer: header(CLASS_MAGIC, 24, []), count: 0, message: "/c.class is not a classification file" },
    { name: "version 2", buffer: sidecar(0, 2, 24, 2), count: 0, message: "/c.class is an unsupported classification version" },
    { name: "other count", buffer: sidecar(3, 2), count: 4, message: "/c.class classifies 3 points but the cloud holds 4" },
    { name: "class version changed", buffer: sidecar(4, 3), count: 4, message: "/c.class changed while it was being read" },
    // The header's count matches the caller's; the data lack one point.
    { name: "one point short", buffer: sidecar(4, 2, 27), count: 4, message: "/c.class is truncated" },
    { name: "trailing bytes", buffer: sidecar(4, 2, 29), count: 4, message: "/c.class is truncated" },
  ])("refuses a $name sidecar", ({ buffer, count, message }) => {
    expect(() => parseSidecar("/c.class", buffer, count, 2)).toThrow(message);
  });

  it("reads the 64-bit count from both halves", () => {
    const buffer = header(SIDECAR_MAGIC, 24, [[4, 32, 1], [8, 32, 0], [12, 32, 1], [16, 32, 2]]);
    expect(() => parseSidecar("/c.class", buffer, 0, 2)).toThrow("classifies 4294967296 points but the cloud holds 0");
  });
});
