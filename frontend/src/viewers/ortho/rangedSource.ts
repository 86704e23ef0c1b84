// The byte source of the raster reader: a local file fetched through the
// web view's asset protocol. A read of bytes a–b is split into chunks of
// 1,024,000 bytes fetched in parallel, each with its own "Range" header,
// so that a tile read never asks the host for one large body; a request
// without a range reads the whole file.
//
// The client has the shape of the reader library's client (`url`,
// `request`) and answers its response shape (`ok`, `status`, `getHeader`,
// `getData`); the library's own type declarations of these are too loose
// to extend.

export const CHUNK_BYTES = 1_024_000;

export type Fetcher = (url: string, init: { headers?: Record<string, string>; signal?: AbortSignal }) => Promise<Response>;

export class AnsweredResponse {
  constructor(
    private readonly code: number,
    private readonly headers: Record<string, string>,
    private readonly data: ArrayBuffer,
  ) {}
  get ok() {
    return this.code >= 200 && this.code <= 299;
  }
  get status() {
    return this.code;
  }
  getHeader(name: string) {
    return this.headers[name.toLowerCase()];
  }
  async getData() {
    return this.data;
  }
}

interface Chunk {
  data: Uint8Array;
  total: number | null;
}

const totalOf = (contentRange: string | null) => {
  const match = /\/(\d+)\s*$/.exec(contentRange ?? "");
  return match ? Number(match[1]) : null;
};

export class RangedClient {
  constructor(
    readonly url: string,
    private readonly fetcher: Fetcher = (u, init) => fetch(u, init),
  ) {}

  async request({ headers, signal }: { headers?: HeadersInit; signal?: AbortSignal } = {}): Promise<AnsweredResponse> {
    const range = headers ? new Headers(headers).get("Range") : null;
    if (!range) return this.whole(signal);
    const match = /^bytes=(\d+)-(\d+)$/.exec(range.trim());
    if (!match) throw new Error(`Range read of ${this.url} asked an unsupported range "${range}"`);
    const first = Number(match[1]);
    const last = Number(match[2]);
    const reads: Promise<Chunk>[] = [];
    for (let start = first; start <= last; start += CHUNK_BYTES) {
      reads.push(this.chunk(start, Math.min(last, start + CHUNK_BYTES - 1), signal));
    }
    const chunks = await Promise.all(reads);
    const total = chunks.find((c) => c.total !== null)?.total ?? null;
    if (total === null) return new AnsweredResponse(416, {}, new ArrayBuffer(0));
    const length = chunks.reduce((sum, c) => sum + c.data.byteLength, 0);
    const joined = new Uint8Array(length);
    let at = 0;
    for (const c of chunks) {
      joined.set(c.data, at);
      at += c.data.byteLength;
    }
    return new AnsweredResponse(206, { "content-range": `bytes ${first}-${first + length - 1}/${total}` }, joined.buffer);
  }

  private async whole(signal?: AbortSignal) {
    const response = await this.fetcher(this.url, { signal });
    if (!response.ok) throw new Error(`Read of ${this.url} answered ${response.status}`);
    const data = await response.arrayBuffer();
    return new AnsweredResponse(200, { "content-length": String(data.byteLength) }, data);
  }

  private async chunk(start: number, end: number, signal?: AbortSignal): Promise<Chunk> {
    const response = await this.fetcher(this.url, { headers: { Range: `bytes=${start}-${end}` }, signal });
    if (response.status === 416) return { data: new Uint8Array(0), total: null };
    if (response.status !== 206) throw new Error(`Range read of ${this.url} answered ${response.status}, not 206`);
    const total = totalOf(response.headers.get("content-range"));
    let data = new Uint8Array(await response.arrayBuffer());
    const asked = end - start + 1;
    if (data.byteLength > asked) data = data.subarray(0, asked);
    // A short answer is the end of the file only when the total says so.
    if (data.byteLength < asked && !(total !== null && start + data.byteLength === total)) {
      throw new Error(`Range read of ${this.url} returned ${data.byteLength} of ${asked} bytes`);
    }
    return { data, total };
  }
}
