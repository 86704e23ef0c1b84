import { describe, expect, test } from "vitest";
import { plyBytes, splatProperties } from "../testing/plyFixture";
import { FLAT_LOG_SCALE, HEADER_LIMIT, PlyReader, mortonCodes, radixOrder, shBands } from "./plyReader";

const text = (s: string) => new TextEncoder().encode(s);
const v3 = (x: number[]) => [{ name: "x", values: x }, { name: "y", values: x.map(() => 0) }, { name: "z", values: x.map(() => 0) }];

function read(bytes: Uint8Array, options: ConstructorParameters<typeof PlyReader>[0] = {}, slice = 7) {
  const reader = new PlyReader(options);
  for (let at = 0; at < bytes.length; at += slice) reader.push(bytes.subarray(at, at + slice));
  return reader.finish();
}

describe("PLY header refusals", () => {
  const head = (body: string) => text(`${body}\nend_header\n`);
  const cases: { name: string; bytes: Uint8Array; message: string }[] = [
    { name: "no magic", bytes: head("plx\nformat binary_little_endian 1.0\nelement vertex 0\nproperty float x"), message: 'Not a PLY file: missing "ply" magic' },
    { name: "unknown type", bytes: head("ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty half x"), message: 'Unsupported PLY property type "half"' },
    { name: "list", bytes: head("ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty list uchar int idx"), message: 'Unsupported PLY: list property "idx" in element "vertex"' },
    { name: "property first", bytes: head("ply\nformat binary_little_endian 1.0\nproperty float x"), message: "Malformed PLY: property before element" },
    { name: "ascii", bytes: head("ply\nformat ascii 1.0\nelement vertex 0\nproperty float x"), message: "Unsupported PLY: ascii format. Only binary_little_endian is supported." },
    { name: "big endian", bytes: head("ply\nformat binary_big_endian 1.0\nelement vertex 0\nproperty float x"), message: "Unsupported PLY: big-endian format. Only binary_little_endian is supported." },
    { name: "other format", bytes: head("ply\nformat binary_middle 1.0\nelement vertex 0\nproperty float x"), message: 'Unsupported PLY format "binary_middle"' },
    { name: "no format", bytes: head("ply\nelement vertex 0\nproperty float x"), message: 'Unsupported PLY format "unknown"' },
    { name: "chunk", bytes: head("ply\nformat binary_little_endian 1.0\nelement chunk 1\nproperty float a\nelement vertex 0\nproperty float x"), message: "Unsupported PLY: compressed PLY (chunk element) cannot be edited by the viewer." },
    { name: "no vertex", bytes: head("ply\nformat binary_little_endian 1.0\nelement face 0\nproperty float a"), message: "Unsupported PLY: no vertex element" },
    { name: "vertex second", bytes: head("ply\nformat binary_little_endian 1.0\nelement face 0\nproperty float a\nelement vertex 0\nproperty float x"), message: 'Unsupported PLY: element "face" precedes vertex data' },
    { name: "no properties", bytes: head("ply\nformat binary_little_endian 1.0\nelement vertex 0"), message: "Unsupported PLY: vertex element has no properties" },
    { name: "ends in header", bytes: text("ply\nformat binary_little_endian 1.0\nelement vertex 1\n"), message: "Truncated PLY: file ended inside the header" },
    { name: "marker without newline", bytes: text("ply\nformat binary_little_endian 1.0\nelement vertex 0\nproperty float x\nend_header"), message: "Truncated PLY: file ended inside the header" },
    { name: "header beyond 1 MiB", bytes: plyBytes(v3([1]), { headerExtra: `comment ${"a".repeat(HEADER_LIMIT)}\n` }), message: "Not a PLY file: no end_header within 1 MB" },
    { name: "short body", bytes: plyBytes(v3([1, 2, 3, 4, 5, 6, 7, 8, 9]), { count: 10 }), message: "Truncated PLY: header declares 10 splats, found 9" },
  ];
  test.each(cases)("$name", ({ bytes, message }) => {
    expect(() => read(bytes, {}, 4096)).toThrow(message);
  });
});

describe("PLY columns", () => {
  test("the type aliases and a mixed-type file read like an all-float one", () => {
    const values = [0, 1, 2, 100, 7];
    const types = ["char", "uchar", "uint8", "short", "int16", "ushort", "int", "uint", "float32", "double", "float64"];
    const mixed = types.map((type, i) => ({ name: `p${i}`, type, values }));
    const floats = types.map((_, i) => ({ name: `p${i}`, values }));
    const a = read(plyBytes(mixed), { skipReorder: true });
    const b = read(plyBytes(floats), { skipReorder: true });
    expect(a.count).toBe(5);
    expect(a.props).toEqual(b.props);
    expect(Array.from(a.props.p3)).toEqual(values);
  });

  test("blank, comment and obj_info lines and CRLF are ignored", () => {
    const bytes = plyBytes(v3([3, 4]), { headerExtra: "comment hi\n\n  obj_info x\n" });
    expect(Array.from(read(bytes, { skipReorder: true }).props.x)).toEqual([3, 4]);
  });

  test("a missing scale_2 is filled with ln(1e-6) after scale_1", () => {
    const props = splatProperties(3).filter((p) => p.name !== "scale_2");
    const parsed = read(plyBytes(props), { skipReorder: true });
    const names = Object.keys(parsed.props);
    expect(names.indexOf("scale_2")).toBe(names.indexOf("scale_1") + 1);
    expect(Array.from(parsed.props.scale_2)).toEqual([0, 1, 2].map(() => Math.fround(FLAT_LOG_SCALE)));
  });

  test.each([
    [8, 0], [9, 1], [24, 2], [45, 3],
  ])("%i f_rest_ properties give %i SH bands", (rest, bands) => {
    expect(shBands(Array.from({ length: rest }, (_, i) => `f_rest_${i}`).concat(["x"]))).toBe(bands);
    expect(read(plyBytes(splatProperties(2, rest)), {}, 1 << 20).shBands).toBe(bands);
  });
});

describe("Morton order", () => {
  test("a known order, stable for equal codes, with every column permuted alike", () => {
    // Along x only: 1, 0, 1 (equal codes keep their order), 0.5.
    const parsed = read(plyBytes([...v3([1, 0, 1, 0.5]), { name: "id", values: [0, 1, 2, 3] }]));
    expect(Array.from(parsed.props.id)).toEqual([1, 3, 0, 2]);
    expect(Array.from(parsed.props.x)).toEqual([0, 0.5, 1, 1]);
  });

  test("x is the highest bit of each triple and non-finite coordinates count as 0", () => {
    const col = (v: number[]) => Float32Array.from(v);
    const codes = mortonCodes(col([0, 1, 0, 0, NaN]), col([0, 0, 1, 0, 1]), col([0, 0, 0, 1, Infinity]), 5);
    // 1023 = ten one bits spread to every third bit, shifted by 2, 1, 0.
    const spreadAll = 0x09249249;
    expect(Array.from(codes)).toEqual([0, spreadAll << 2, spreadAll << 1, spreadAll, spreadAll << 1].map((c) => c >>> 0));
  });

  test("a pass whose digits are all equal is skipped", () => {
    expect(radixOrder(Uint32Array.from([3, 1, 2])).passes).toBe(1);
    expect(radixOrder(Uint32Array.from([0x300, 0x100, 0x200])).passes).toBe(1);
    expect(radixOrder(Uint32Array.from([0x301, 0x100])).passes).toBe(2);
    expect(Array.from(radixOrder(Uint32Array.from([0x301, 0x100, 0x201])).order)).toEqual([1, 2, 0]);
  });
});

test("progress at most every 100 ms except at phase ends", () => {
  let clock = 0;
  const seen: string[] = [];
  const bytes = plyBytes(v3(Array.from({ length: 5 }, (_, i) => i)));
  const reader = new PlyReader({ total: bytes.length, now: () => clock, onProgress: (phase, loaded, total) => seen.push(`${phase} ${loaded}/${total}`) });
  const headerLength = bytes.indexOf(0x0a, bytes.length - 5 * 12 - 2) + 1;
  reader.push(bytes.subarray(0, 10)); // first message
  clock = 50;
  reader.push(bytes.subarray(10, 20)); // throttled
  clock = 150;
  reader.push(bytes.subarray(20, headerLength)); // header complete: a phase end
  reader.push(bytes.subarray(headerLength));
  reader.finish();
  expect(seen).toEqual([
    `read 10/${bytes.length}`,
    `read ${headerLength}/${bytes.length}`,
    "parse 5/5",
    "reorder 0/5",
    "reorder 5/5",
  ]);
});
