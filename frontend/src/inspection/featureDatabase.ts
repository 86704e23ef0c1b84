// The reader of the engine's feature and match database ("database.db" of
// a reconstructed segment), read directly and read-only through the SQL
// plug-in: one shared connection per file, the queries the inspection views
// run, and the decoding of the binary columns (little-endian, row-major,
// with the counts in the `rows` and `cols` columns).
import { sql, type SqlRow } from "../platform/plugins";
import { CAMERA_MODEL_PARAMS, type CAMERA_MODELS } from "../state/schemas/chunk";

export type CameraModel = (typeof CAMERA_MODELS)[number];

export interface FeatureDatabase {
  select(statement: string, params?: unknown[]): Promise<SqlRow[]>;
  close(): Promise<void>;
}

export interface FeatureDatabaseLease {
  connection: Promise<FeatureDatabase>;
  release(): void;
}

export interface KeypointStatistics {
  imageCount: number;
  min: number;
  max: number;
  mean: number;
  median: number;
}

export interface CameraParameterView {
  modelLabel: string;
  width: number;
  height: number;
  parameterKeys: readonly string[];
  values: Record<string, number>;
}

export interface ImageNameMaps {
  idToName: Map<number, string>;
  nameToId: Map<string, number>;
}

export interface MatchedImage {
  imageId: number;
  matchCount: number;
}

const STATEMENTS = {
  keypointRows: "SELECT rows FROM keypoints",
  camera: "SELECT model, width, height, params FROM cameras WHERE camera_id = $1 LIMIT 1",
  images: "SELECT image_id, name FROM images",
  keypoints: "SELECT rows, cols, data FROM keypoints WHERE image_id = $1 LIMIT 1",
  matchedPairs: "SELECT pair_id, rows FROM two_view_geometries WHERE rows > 0",
  matches: "SELECT rows, cols, data FROM two_view_geometries WHERE pair_id = $1 LIMIT 1",
} as const;

// The engine's numeric model ids as stored in the database.
const ENGINE_MODELS: Record<number, CameraModel> = {
  0: "simplePinhole",
  2: "simpleRadial",
  3: "radial",
  5: "fullOpencv",
  7: "sphereCamera",
  10: "radialExtended",
  11: "frameBrown",
  12: "frameBrownFull",
  13: "scaramuzza",
};

const MODEL_LABELS: Record<CameraModel, string> = {
  simplePinhole: "SIMPLE_PINHOLE",
  simpleRadial: "SIMPLE_RADIAL",
  radial: "RADIAL",
  radialExtended: "RADIAL_EXTENDED",
  frameBrown: "FRAME_BROWN",
  frameBrownFull: "FRAME_BROWN_FULL",
  fullOpencv: "FULL_OPENCV",
  sphereCamera: "SPHERE_CAMERA",
  scaramuzza: "SCARAMUZZA",
};

// ---- connections ----

interface Entry {
  count: number;
  connection: Promise<FeatureDatabase>;
}
const entries = new Map<string, Entry>();
const pendingCloses = new Map<string, Promise<void>>();

export const databaseUrl = (path: string) => `sqlite:${path}?mode=ro`;

async function openDatabase(path: string): Promise<FeatureDatabase> {
  const db = await sql.load(databaseUrl(path));
  return {
    select: (statement, params = []) => sql.select(db, statement, params),
    close: async () => {
      await sql.close(db);
    },
  };
}

// One connection per path, opened once any close of that path has
// finished; a failed open leaves nothing behind, so a later acquisition
// tries again.
export function acquireFeatureDatabase(path: string): FeatureDatabaseLease {
  let entry = entries.get(path);
  if (!entry) {
    const closing = pendingCloses.get(path) ?? Promise.resolve();
    const created: Entry = { count: 0, connection: closing.then(() => openDatabase(path)) };
    created.connection.catch(() => {
      if (entries.get(path) === created) entries.delete(path);
    });
    entries.set(path, created);
    entry = created;
  }
  const held = entry;
  held.count += 1;
  let released = false;
  return {
    connection: held.connection,
    release: () => {
      if (released) return;
      released = true;
      held.count -= 1;
      if (held.count > 0) return;
      if (entries.get(path) === held) entries.delete(path);
      const close = held.connection.then(
        (connection) => connection.close().catch(() => undefined),
        () => undefined,
      );
      pendingCloses.set(path, close);
      void close.then(() => {
        if (pendingCloses.get(path) === close) pendingCloses.delete(path);
      });
    },
  };
}

// ---- decoding ----

// Bytes of a blob column: a byte array as it is, a number array as bytes,
// a text as Base64; anything else (or bad Base64) gives null.
export function blobBytes(value: unknown): Uint8Array | null {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) {
    return value.every((item) => typeof item === "number") ? Uint8Array.from(value as number[]) : null;
  }
  if (typeof value === "string") {
    try {
      const text = atob(value);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
      return bytes;
    } catch {
      return null;
    }
  }
  return null;
}

const view = (bytes: Uint8Array) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);

export function decodeFloat64List(bytes: Uint8Array): number[] {
  const data = view(bytes);
  const values: number[] = [];
  for (let offset = 0; offset + 8 <= bytes.byteLength; offset += 8) values.push(data.getFloat64(offset, true));
  return values;
}

// The complete rows of a blob of `rows` × `cols` 4-byte values, or null
// when the shape admits none.
function completeRows(row: SqlRow | undefined): { data: DataView; count: number; stride: number } | null {
  if (!row) return null;
  const bytes = blobBytes(row.data);
  const rows = Number(row.rows);
  const cols = Number(row.cols);
  if (!bytes || !(cols >= 2) || !(rows > 0)) return null;
  const stride = cols * 4;
  return { data: view(bytes), count: Math.min(rows, Math.floor(bytes.byteLength / stride)), stride };
}

// ---- names and pairs ----

export function normaliseImageName(name: string): string {
  const slashed = name.replace(/\\/g, "/");
  return slashed.slice(slashed.lastIndexOf("/") + 1).toLowerCase();
}

const PAIR_FACTOR = 2147483647;

export function pairId(a: number, b: number): number {
  return a < b ? a * PAIR_FACTOR + b : b * PAIR_FACTOR + a;
}

export function splitPairId(pair: number): [number, number] {
  const larger = pair % PAIR_FACTOR;
  return [(pair - larger) / PAIR_FACTOR, larger];
}

// ---- cameras ----

export function cameraParameterView(camera: {
  model: CameraModel;
  width: number;
  height: number;
  params: readonly number[];
}): CameraParameterView {
  const parameterKeys = CAMERA_MODEL_PARAMS[camera.model];
  const values: Record<string, number> = {};
  parameterKeys.forEach((key, index) => {
    values[key] = camera.params[index] ?? 0;
  });
  return { modelLabel: MODEL_LABELS[camera.model], width: camera.width, height: camera.height, parameterKeys, values };
}

// The value of `name`; "fx" and "fy" fall back to "f", "f" to "fx".
export function cameraParameterValue(camera: CameraParameterView, name: string): number | undefined {
  const own = camera.values[name];
  if (own !== undefined) return own;
  if (name === "fx" || name === "fy") return camera.values.f;
  if (name === "f") return camera.values.fx;
  return undefined;
}

export const isSphereModel = (model: CameraModel) => model === "sphereCamera";

// ---- queries ----

export async function readKeypointStatistics(db: FeatureDatabase): Promise<KeypointStatistics | null> {
  const counts = (await db.select(STATEMENTS.keypointRows))
    .map((row) => Number(row.rows))
    .filter((count) => Number.isFinite(count))
    .sort((a, b) => a - b);
  const n = counts.length;
  if (n === 0) return null;
  const middle = Math.floor(n / 2);
  return {
    imageCount: n,
    min: counts[0],
    max: counts[n - 1],
    mean: counts.reduce((sum, count) => sum + count, 0) / n,
    median: n % 2 === 1 ? counts[middle] : (counts[middle - 1] + counts[middle]) / 2,
  };
}

export async function readDatabaseCamera(db: FeatureDatabase, cameraId: number): Promise<CameraParameterView | null> {
  const [row] = await db.select(STATEMENTS.camera, [cameraId]);
  if (!row) return null;
  const model = ENGINE_MODELS[Number(row.model)];
  if (!model) {
    console.warn(`Unsupported SFMKIT camera model id ${String(row.model)}`);
    return null;
  }
  const bytes = blobBytes(row.params);
  return cameraParameterView({
    model,
    width: Number(row.width),
    height: Number(row.height),
    params: bytes ? decodeFloat64List(bytes) : [],
  });
}

export async function readImageNameMaps(db: FeatureDatabase): Promise<ImageNameMaps> {
  const maps: ImageNameMaps = { idToName: new Map(), nameToId: new Map() };
  for (const row of await db.select(STATEMENTS.images)) {
    const id = Number(row.image_id);
    const name = String(row.name ?? "");
    maps.idToName.set(id, name);
    maps.nameToId.set(normaliseImageName(name), id);
  }
  return maps;
}

// x0, y0, x1, y1, … of the image's keypoints, or null.
export async function readImageKeypoints(db: FeatureDatabase, imageId: number): Promise<Float32Array | null> {
  const [row] = await db.select(STATEMENTS.keypoints, [imageId]);
  const rows = completeRows(row);
  if (!rows) return null;
  const points = new Float32Array(rows.count * 2);
  for (let i = 0; i < rows.count; i += 1) {
    points[2 * i] = rows.data.getFloat32(i * rows.stride, true);
    points[2 * i + 1] = rows.data.getFloat32(i * rows.stride + 4, true);
  }
  return points;
}

// The images verified against `imageId`, most matches first.
export async function readMatchedImages(db: FeatureDatabase, imageId: number): Promise<MatchedImage[]> {
  const matched: MatchedImage[] = [];
  for (const row of await db.select(STATEMENTS.matchedPairs)) {
    const [smaller, larger] = splitPairId(Number(row.pair_id));
    const partner = smaller === imageId ? larger : larger === imageId ? smaller : undefined;
    if (partner !== undefined) matched.push({ imageId: partner, matchCount: Number(row.rows) });
  }
  return matched.sort((a, b) => b.matchCount - a.matchCount);
}

// (index in A, index in B), … of the verified matches, or null.
export async function readMatchPairs(db: FeatureDatabase, imageA: number, imageB: number): Promise<Uint32Array | null> {
  if (imageA === imageB) return null;
  const [row] = await db.select(STATEMENTS.matches, [pairId(imageA, imageB)]);
  const rows = completeRows(row);
  if (!rows) return null;
  // Stored with the smaller image id's index first.
  const swap = imageA > imageB;
  const pairs = new Uint32Array(rows.count * 2);
  for (let i = 0; i < rows.count; i += 1) {
    const first = rows.data.getUint32(i * rows.stride, true);
    const second = rows.data.getUint32(i * rows.stride + 4, true);
    pairs[2 * i] = swap ? second : first;
    pairs[2 * i + 1] = swap ? first : second;
  }
  return pairs;
}
