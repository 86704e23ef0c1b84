import {
  acquireFeatureDatabase,
  blobBytes,
  cameraParameterValue,
  cameraParameterView,
  pairId,
  readDatabaseCamera,
  readImageKeypoints,
  readKeypointStatistics,
  readMatchedImages,
  readMatchPairs,
  type FeatureDatabase,
} from "./featureDatabase";
import { installMockBridge, uninstallMockBridge, type MockBridge } from "../testing/mockBridge";
import type { SqlRow } from "../platform/plugins";

let bridge: MockBridge;
beforeEach(() => {
  bridge = installMockBridge();
});
afterEach(() => {
  uninstallMockBridge();
  vi.restoreAllMocks();
});

// A connection answering each statement (by its text) with scripted rows;
// `seen` logs the statements and parameters.
function scripted(answers: Record<string, SqlRow[] | ((params: unknown[]) => SqlRow[])>) {
  const seen: { statement: string; params: unknown[] }[] = [];
  const db: FeatureDatabase = {
    select: async (statement, params = []) => {
      seen.push({ statement, params });
      const answer = answers[statement] ?? [];
      return typeof answer === "function" ? answer(params) : answer;
    },
    close: async () => undefined,
  };
  return { db, seen };
}

const base64 = (bytes: ArrayBuffer) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
const floats32 = (values: number[]) => base64(new Float32Array(values).buffer);
const uints32 = (values: number[]) => base64(new Uint32Array(values).buffer);
const KEYPOINTS = "SELECT rows, cols, data FROM keypoints WHERE image_id = $1 LIMIT 1";
const MATCHES = "SELECT rows, cols, data FROM two_view_geometries WHERE pair_id = $1 LIMIT 1";
const CAMERA = "SELECT model, width, height, params FROM cameras WHERE camera_id = $1 LIMIT 1";

describe("blob columns", () => {
  it.each([
    ["bytes", new Uint8Array([1, 2, 3]), [1, 2, 3]],
    ["a number array", [4, 5], [4, 5]],
    ["Base64", "AQID", [1, 2, 3]],
    ["bad Base64", "not base64!", null],
    ["a number", 7, null],
    ["null", null, null],
  ])("%s", (_, value, expected) => {
    const bytes = blobBytes(value);
    expect(bytes === null ? null : [...bytes]).toEqual(expected);
  });

  it.each([
    // rows, cols, stored values, expected x/y list
    ["a short blob gives the complete rows", 3, 6, [1, 2, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0, 5], [1, 2, 3, 4]],
    ["cols below 2", 2, 1, [1, 2], null],
    ["no rows", 0, 6, [1, 2, 3, 4, 5, 6], null],
  ])("keypoints: %s", async (_, rows, cols, values, expected) => {
    const { db } = scripted({ [KEYPOINTS]: [{ rows, cols, data: floats32(values) }] });
    const points = await readImageKeypoints(db, 1);
    expect(points === null ? null : [...points]).toEqual(expected);
  });
});

describe("pairs", () => {
  it("reads the pair of images 7 and 3 with image 7's index first", async () => {
    expect(pairId(7, 3)).toBe(3 * 2147483647 + 7);
    const { db, seen } = scripted({ [MATCHES]: [{ rows: 2, cols: 2, data: uints32([10, 70, 11, 71]) }] });
    expect([...(await readMatchPairs(db, 7, 3))!]).toEqual([70, 10, 71, 11]);
    expect([...(await readMatchPairs(db, 3, 7))!]).toEqual([10, 70, 11, 71]);
    expect(seen[0].params).toEqual([3 * 2147483647 + 7]);
    expect(await readMatchPairs(db, 3, 3)).toBeNull();
  });

  it("lists the partners of an image, most matches first", async () => {
    const { db } = scripted({
      "SELECT pair_id, rows FROM two_view_geometries WHERE rows > 0": [
        { pair_id: pairId(3, 7), rows: 5 },
        { pair_id: pairId(1, 3), rows: 40 },
        { pair_id: pairId(1, 7), rows: 99 },
      ],
    });
    expect(await readMatchedImages(db, 3)).toEqual([
      { imageId: 1, matchCount: 40 },
      { imageId: 7, matchCount: 5 },
    ]);
  });
});

describe("statistics and cameras", () => {
  it.each([
    [[], null],
    [[100, 200, 300, 1000], { imageCount: 4, min: 100, max: 1000, mean: 400, median: 250 }],
    [[5, "x", 1, 3], { imageCount: 3, min: 1, max: 5, mean: 3, median: 3 }],
  ])("keypoint counts %j", async (counts, expected) => {
    const { db } = scripted({ "SELECT rows FROM keypoints": counts.map((rows) => ({ rows })) });
    expect(await readKeypointStatistics(db)).toEqual(expected);
  });

  it("reads a supported camera and logs an unsupported model once", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const params = base64(new Float64Array([1200, 320, 240, 0.01]).buffer);
    const { db } = scripted({
      [CAMERA]: (ids) => [{ model: ids[0] === 1 ? 2 : 4, width: 640, height: 480, params }],
    });
    expect(await readDatabaseCamera(db, 1)).toEqual({
      modelLabel: "SIMPLE_RADIAL",
      width: 640,
      height: 480,
      parameterKeys: ["f", "cx", "cy", "k1"],
      values: { f: 1200, cx: 320, cy: 240, k1: 0.01 },
    });
    expect(await readDatabaseCamera(db, 2)).toBeNull();
    expect(warn.mock.calls).toEqual([["Unsupported SFMKIT camera model id 4"]]);
  });

  it("falls back between f and fx/fy", () => {
    const simple = cameraParameterView({ model: "simplePinhole", width: 4, height: 3, params: [900] });
    const full = cameraParameterView({ model: "fullOpencv", width: 4, height: 3, params: [800, 810] });
    expect(simple.values).toEqual({ f: 900, cx: 0, cy: 0 });
    expect([cameraParameterValue(simple, "fx"), cameraParameterValue(simple, "fy")]).toEqual([900, 900]);
    expect([cameraParameterValue(full, "f"), cameraParameterValue(full, "fy")]).toEqual([800, 810]);
    expect(cameraParameterValue(simple, "k1")).toBeUndefined();
  });
});

describe("shared connections", () => {
  const PATH = "/p/recon/database.db";
  const closes = () => bridge.callsOf("plugin:sql|close").length;
  const loads = () => bridge.callsOf("plugin:sql|load").length;

  it("shares one connection, closes with the last release and reopens after the close", async () => {
    let nextDb = 1;
    let finishClose: () => void = () => undefined;
    bridge.answer("plugin:sql|load", () => nextDb++);
    bridge.answer("plugin:sql|close", () => new Promise<null>((done) => (finishClose = () => done(null))));
    const first = acquireFeatureDatabase(PATH);
    const second = acquireFeatureDatabase(PATH);
    expect(await first.connection).toBe(await second.connection);
    expect(bridge.callsOf("plugin:sql|load")[0].args).toEqual({ url: `sqlite:${PATH}?mode=ro` });
    first.release();
    first.release(); // a second call does nothing
    expect(closes()).toBe(0);
    second.release();
    await vi.waitFor(() => expect(closes()).toBe(1));

    const third = acquireFeatureDatabase(PATH);
    await Promise.resolve();
    await Promise.resolve();
    expect(loads()).toBe(1); // waits for the close
    finishClose();
    await third.connection;
    expect(loads()).toBe(2);
    expect(bridge.callsOf("plugin:sql|close")[0].args).toEqual({ db: 1 });
    third.release();
    finishClose();
  });

  it("does not keep a failed open", async () => {
    bridge.reject("plugin:sql|load", "no such file");
    const failed = acquireFeatureDatabase("/q/database.db");
    await expect(failed.connection).rejects.toBe("no such file");
    uninstallMockBridge();
    bridge = installMockBridge();
    bridge.answer("plugin:sql|load", 9).answer("plugin:sql|close", null);
    const again = acquireFeatureDatabase("/q/database.db");
    await expect(again.connection).resolves.toBeDefined();
    again.release();
    failed.release();
  });
});
