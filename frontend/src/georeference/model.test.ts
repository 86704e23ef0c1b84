import {
  CHUNK_SIZE,
  USE_CHUNK_GCP_LIST,
  buildRequest,
  buildRows,
  cameraRows,
  canSubmit,
  compareRows,
  gcpCounts,
  georeferenceCommand,
  gpsSupportBlock,
  graphData,
  imagePrior,
  imageStats,
  isLocalFrame,
  nmeaBlock,
  parseTime,
  poseRow,
  rate,
  rateAgainstPrior,
  rateGcpResidual,
  referenceGsd,
  type DialogFacts,
  type GeoreferenceRequest,
} from "./model";
import { camera, gcp, image, pose, segment } from "./testing";

const gpsImages = (count: number, total: number) => Array.from({ length: total }, (_, i) => image(i, { hasGeoPrior: i < count }));

function facts(parts: Parameters<typeof segment>[0], assignment: [number, string][] = []): DialogFacts {
  const s = segment(parts);
  return {
    stats: imageStats(s.imageExtractedInformationList),
    rows: cameraRows(s, new Map()),
    assignment: new Map(assignment),
    gcps: s.georeferenceInfo.groundControlInfo.gcpList,
    localFrame: isLocalFrame(s),
    imageOriginPath: s.imageOriginPath,
  };
}

describe("the georeference dialog's facts", () => {
  it("finds four GPS images insufficient for EXIF and for the GPS support", () => {
    const f = facts({ images: gpsImages(4, 6) });
    expect(f.stats).toMatchObject({ total: 6, withGps: 4, coverage: 67, sufficient: false, averageHorizontal: null });
    expect(canSubmit("exif", f)).toBe(false);
    expect(gpsSupportBlock(f)).toBe("fewImages");
    expect(canSubmit("exif", facts({ images: gpsImages(5, 6) }))).toBe(true);
    expect(gpsSupportBlock({ ...facts({ images: gpsImages(5, 6) }), localFrame: true })).toBe("localFrame");
  });

  it("needs a file for every camera of an NMEA run", () => {
    const parts = { cameras: [camera(1), camera(2)], images: [image(0, { cameraId: 2 }), image(1, { cameraId: 1 })] };
    expect(facts(parts).rows.map((row) => row.cameraId)).toEqual([1, 2]);
    expect(canSubmit("nmea", facts(parts, [[1, "/a.nmea"]]))).toBe(false);
    const both = facts(parts, [[1, "/a.nmea"], [2, "/b.nmea"]]);
    expect(canSubmit("nmea", both)).toBe(true);
    expect(buildRequest("nmea", both, false)).toEqual({
      nmea: [{ cameraId: 1, nmeaFilePath: "/a.nmea" }, { cameraId: 2, nmeaFilePath: "/b.nmea" }],
      exif: null,
      gcp: null,
      checkControlGcps: false,
      useImageGpsSupport: false,
    });
  });

  it("blocks NMEA for cameras without a timed image, naming video cameras apart", () => {
    const rows = cameraRows(
      segment({
        cameras: [camera(1), camera(2, { sourceVideoPath: "/v/clip.mp4" })],
        images: [image(0, { cameraId: 1 }), image(1, { cameraId: 2, timestamp: null })],
      }),
      new Map([[2, "Drone"]]),
    );
    expect(rows[1]).toMatchObject({ label: "Drone", videoName: "clip.mp4", timedCount: 0, imageCount: 1 });
    expect(nmeaBlock(rows)).toEqual({ video: true, cameras: ["Drone"] });
    expect(nmeaBlock(rows.slice(0, 1))).toBeNull();
  });

  it("counts an orientation GCP without coordinates and a control GCP only with them", () => {
    const gcps = [gcp("O1", "orientation", 3, false), gcp("O2", "orientation", 2), gcp("C1", "control", 3, false), gcp("C2", "control", 3)];
    expect(gcpCounts(gcps)).toEqual({ orientation: 1, controlCheck: 1 });
  });

  it.each([
    { name: "GCP solve with support", tab: "gcp", gcps: 3, gps: 5, support: true, local: false, want: { gcp: USE_CHUNK_GCP_LIST, useImageGpsSupport: true } },
    { name: "support refused in a local frame", tab: "gcp", gcps: 3, gps: 5, support: true, local: true, want: { gcp: USE_CHUNK_GCP_LIST, useImageGpsSupport: false } },
    { name: "support refused with 4 GPS images", tab: "gcp", gcps: 3, gps: 4, support: true, local: false, want: { gcp: USE_CHUNK_GCP_LIST, useImageGpsSupport: false } },
    { name: "EXIF with the origin folder", tab: "exif", gcps: 0, gps: 5, support: true, local: false, want: { exif: { mode: "loaded", folderPath: "/photos" }, useImageGpsSupport: false } },
  ] as const)("requests $name", ({ tab, gcps, gps, support, local, want }) => {
    const f = facts({ images: gpsImages(gps, 6), gcps: Array.from({ length: gcps }, (_, i) => gcp(`G${i}`, "orientation", 3)), localFrame: local });
    expect(buildRequest(tab, f, support)).toMatchObject(want);
  });

  it("needs three orientation points for a GCP solve and sends the control check", () => {
    const two = facts({ gcps: [gcp("A", "orientation", 3), gcp("B", "orientation", 3), gcp("C", "control", 3)] });
    expect(canSubmit("gcp", two)).toBe(false);
    expect(buildRequest("exif", two, false).checkControlGcps).toBe(true);
    expect(canSubmit("gcp", facts({ gcps: [] }))).toBe(false);
  });
});

describe("ratings", () => {
  it.each([
    { name: "0.3 m without prior", rating: rateAgainstPrior(0.3, null), want: "good" },
    { name: "0.3 m against 0.1 m", rating: rateAgainstPrior(-0.3, 0.1), want: "marginal" },
    { name: "0.05 m without prior", rating: rateAgainstPrior(0.05, 0), want: "excellent" },
    { name: "3 m without prior", rating: rateAgainstPrior(3, Number.NaN), want: "poor" },
    { name: "a non-finite residual", rating: rate(Number.NaN, 1, 2, 3), want: "unrated" },
    { name: "an independent GCP at 0.05 m with GSD 0.01", rating: rateGcpResidual(0.05, "independent", null, 0.01), want: "good" },
    { name: "an independent GCP with a prior", rating: rateGcpResidual(0.05, "independent", 0.01, 0.01), want: "poor" },
    { name: "an independent GCP without GSD", rating: rateGcpResidual(0.05, "independent", null, null), want: "unrated" },
    { name: "an in-sample GCP", rating: rateGcpResidual(0.01, "inSample", 1, 0.01), want: "unrated" },
  ])("$name rates $want", ({ rating, want }) => {
    expect(rating).toBe(want);
  });

  it("takes the smallest usable GSD as reference and reads an image's prior as north, east, up", () => {
    const estimate = (metersPerPixel: number) => ({ cameraId: 1, metersPerPixel, p10MetersPerPixel: 0, p90MetersPerPixel: 0, observationCount: 1, imageCount: 1 });
    expect(referenceGsd([estimate(0.03), estimate(0.0001), estimate(0.01), estimate(Number.NaN)])).toBe(0.01);
    expect(referenceGsd([estimate(0.0001)])).toBeNull();
    expect(imagePrior([0.2, 0.1, -1])).toEqual({ east: 0.1, north: 0.2, up: null, mean: 0.15000000000000002 });
  });
});

describe("the card's data", () => {
  it("builds 4,500 poses in three chunks with yields and subsamples the graph", async () => {
    const poses = Array.from({ length: 4500 }, (_, i) => pose(i, [3, 4, 0]));
    const chunks: number[] = [];
    const rows = await buildRows(poses, () => false, (done) => chunks.push(done));
    expect(chunks).toEqual([CHUNK_SIZE, 2 * CHUNK_SIZE, 4500]);
    expect(rows).toHaveLength(4500);
    expect(rows![0].total).toBe(5);
    const graph = graphData(rows!);
    expect(graph.series.map((series) => series.data.length)).toEqual([2250, 2250, 2250]);
    expect(graph.names.get(graph.series[0].data[1].x)).toBe("IMG_0002.JPG");
  });

  it("abandons the build when cancelled between chunks", async () => {
    let cancelled = false;
    const rows = buildRows(Array.from({ length: 4500 }, (_, i) => pose(i, [1, 1, 1])), () => cancelled, () => (cancelled = true));
    expect(await rows).toBeNull();
  });

  it("sorts rows without a time last in either direction", () => {
    const rows = [pose(2, [0, 0, 2]), pose(1, [0, 0, 1], { adjustedTimestamp: "not a time" }), pose(0, [0, 0, 3])].map(poseRow);
    expect([...rows].sort(compareRows("timestamp", false)).map((row) => row.filename)).toEqual(["IMG_0000.JPG", "IMG_0002.JPG", "IMG_0001.JPG"]);
    expect([...rows].sort(compareRows("timestamp", true)).map((row) => row.filename)).toEqual(["IMG_0002.JPG", "IMG_0000.JPG", "IMG_0001.JPG"]);
    expect([...rows].sort(compareRows("total", true)).map((row) => row.total)).toEqual([3, 2, 1]);
  });

  it.each([
    ["2024-05-01T10:00:00Z", Date.UTC(2024, 4, 1, 10)],
    ["2024:05:01 10:00:00Z", Date.UTC(2024, 4, 1, 10)],
    ["yesterday", null],
    [null, null],
  ])("reads the time %j", (text, want) => {
    expect(parseTime(text)).toBe(want);
  });
});

describe("the command of a request", () => {
  const s = segment({});
  const none = { nmea: null, exif: null, gcp: null, checkControlGcps: true, useImageGpsSupport: true };
  it.each([
    { name: "NMEA", request: { ...none, nmea: [{ cameraId: 1, nmeaFilePath: "/a.nmea" }] }, want: { name: "georeference_chunk_based_on_nmea_command", args: { projectChunk: s, nmeaAssignments: [{ cameraId: 1, nmeaFilePath: "/a.nmea" }], checkControlGcps: true } } },
    { name: "EXIF", request: { ...none, exif: { mode: "loaded" as const, folderPath: "/photos" } }, want: { name: "georeference_chunk_based_on_exif_command", args: { projectChunk: s, folderPath: "/photos", checkControlGcps: true } } },
    { name: "GCP", request: { ...none, gcp: USE_CHUNK_GCP_LIST }, want: { name: "gcp_georegistration_command", args: { projectChunk: s, minTriangulationAngleDeg: 2, skipAlignment: false, useImageGpsSupport: true } } },
    { name: "nothing", request: none, want: null },
  ])("$name", ({ request, want }) => {
    expect(georeferenceCommand(s, request as GeoreferenceRequest)).toEqual(want);
  });
});
