import { CHUNK_BYTES, RangedClient, type Fetcher } from "./rangedSource";

const URL = "asset://raster.tif";

// A host serving a file of `size` bytes (byte i is i mod 251), answering
// each range as the asset route does, unless `quirk` answers instead.
function host(size: number, quirk?: (start: number, end: number) => Response | null) {
  const file = new Uint8Array(size);
  for (let i = 0; i < size; i++) file[i] = i % 251;
  const asked: (string | null)[] = [];
  const fetcher: Fetcher = async (_url, init) => {
    const range = init.headers?.Range ?? null;
    asked.push(range);
    if (range === null) return new Response(file.slice(), { status: 200 });
    const [, a, b] = /^bytes=(\d+)-(\d+)$/.exec(range)!.map(Number);
    const answer = quirk?.(a, b);
    if (answer) return answer;
    if (a >= size) return new Response(null, { status: 416, headers: { "Content-Range": `bytes */${size}` } });
    const end = Math.min(b, size - 1);
    return new Response(file.slice(a, end + 1), { status: 206, headers: { "Content-Range": `bytes ${a}-${end}/${size}` } });
  };
  return { file, asked, client: new RangedClient(URL, fetcher) };
}

// Byte arrays compared whole, without walking them element by element.
const same = (a: ArrayBuffer, b: Uint8Array) => Buffer.from(a).equals(Buffer.from(b.buffer, b.byteOffset, b.byteLength));

const read = (client: RangedClient, first: number, last: number) => client.request({ headers: { Range: `bytes=${first}-${last}` } });

describe("the ranged file source", () => {
  it("splits 2,500,000 bytes into ranged reads of 1,024,000, 1,024,000 and 452,000", async () => {
    const { asked, client, file } = host(3_000_000);
    const response = await read(client, 0, 2_499_999);
    expect(asked).toEqual(["bytes=0-1023999", "bytes=1024000-2047999", "bytes=2048000-2499999"]);
    expect(CHUNK_BYTES).toBe(1_024_000);
    expect(response.status).toBe(206);
    expect(response.getHeader("content-range")).toBe("bytes 0-2499999/3000000");
    expect(same(await response.getData(), file.subarray(0, 2_500_000))).toBe(true);
  });

  it.each([
    { name: "a short chunk at the end of the file is the end", size: 1_500_000, first: 0, last: 2_499_999, range: "bytes 0-1499999/1500000" },
    { name: "a read past the end answers 416", size: 1_000, first: 5_000, last: 6_000, status: 416 },
    { name: "a read inside one chunk", size: 10_000, first: 100, last: 199, range: "bytes 100-199/10000" },
  ])("$name", async ({ size, first, last, range, status }) => {
    const { client, file } = host(size);
    const response = await read(client, first, last);
    expect(response.status).toBe(status ?? 206);
    if (range) {
      expect(response.getHeader("content-range")).toBe(range);
      expect(same(await response.getData(), file.subarray(first, Math.min(last + 1, size)))).toBe(true);
    } else expect((await response.getData()).byteLength).toBe(0);
  });

  it.each([
    {
      name: "a whole file where a range was asked",
      quirk: () => new Response(new Uint8Array(10), { status: 200 }),
      message: `Range read of ${URL} answered 200, not 206`,
    },
    {
      name: "a short chunk that is not the end of the file",
      quirk: (a: number) => (a === 0 ? new Response(new Uint8Array(1000), { status: 206, headers: { "Content-Range": "bytes 0-999/3000000" } }) : null),
      message: `Range read of ${URL} returned 1000 of 1024000 bytes`,
    },
    {
      name: "a short chunk without a total",
      quirk: () => new Response(new Uint8Array(5), { status: 206 }),
      message: `Range read of ${URL} returned 5 of 1024000 bytes`,
    },
  ])("refuses $name", async ({ quirk, message }) => {
    const { client } = host(3_000_000, quirk);
    await expect(read(client, 0, 2_499_999)).rejects.toThrow(message);
  });

  it("reads the whole file without a range header", async () => {
    const { asked, client, file } = host(4_000);
    const response = await client.request({});
    expect(asked).toEqual([null]);
    expect(response.status).toBe(200);
    expect(same(await response.getData(), file)).toBe(true);
  });
});
