import { ImagePositionPriorImport } from "../columnImport/model";
import {
  LAST_SOURCE_KEY,
  hasImageExtension,
  importCommand,
  parentFolder,
  readLastSource,
  selectionStats,
  writeLastSource,
} from "./model";

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("selection statistics", () => {
  it.each([
    {
      name: "three files named alike across folders count 2 duplicates",
      paths: ["/a/IMG.jpg", "/b/img.JPG", "/c/Img.jpg", "/a/other.jpg"],
      sizes: [["/a/IMG.jpg", 10], ["/b/img.JPG", 20], ["/c/Img.jpg", 30], ["/a/other.jpg", 40]],
      want: { total: 100, counted: 4, average: 25, duplicates: 2, names: ["img.jpg"] },
    },
    {
      name: "the average waits for every size",
      paths: ["/a/1.jpg", "/a/2.jpg"],
      sizes: [["/a/1.jpg", 10]],
      want: { total: 10, counted: 1, average: null, duplicates: 0, names: [] },
    },
    {
      name: "a failed stat counts 0 and as known",
      paths: ["/a/1.jpg", "/a/2.jpg"],
      sizes: [["/a/1.jpg", 10], ["/a/2.jpg", 0]],
      want: { total: 10, counted: 2, average: 5, duplicates: 0, names: [] },
    },
    { name: "an empty list", paths: [], sizes: [], want: { total: 0, counted: 0, average: null, duplicates: 0, names: [] } },
  ])("$name", ({ paths, sizes, want }) => {
    const stats = selectionStats(paths, new Map(sizes as [string, number][]));
    expect({ total: stats.total, counted: stats.counted, average: stats.average, duplicates: stats.duplicates, names: [...stats.duplicateNames] }).toEqual(want);
  });
});

describe("the remembered source", () => {
  it.each([
    { stored: "fisheyeVideo", want: "fisheyeVideo" },
    { stored: "panorama", want: "sphere" },
    { stored: null, want: "sphere" },
  ])("reads $stored as $want", ({ stored, want }) => {
    if (stored !== null) localStorage.setItem(LAST_SOURCE_KEY, stored);
    expect(readLastSource()).toBe(want);
  });

  it("falls back to sphere and ignores a failing write when storage throws", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readLastSource()).toBe("sphere");
    expect(() => writeLastSource("images")).not.toThrow();
  });
});

describe("the files an image source takes", () => {
  it.each([
    ["a.jpg", true],
    ["a.JPEG", true],
    ["a.Png", true],
    ["a.dng", false],
    ["a.DNG", false],
    ["a.txt", false],
    ["jpg", false],
  ])("%s → %s", (path, want) => {
    expect(hasImageExtension(`/f/${path}`)).toBe(want);
  });

  it.each([
    ["/data/flight/a.jpg", "/data/flight"],
    ["C:\\data\\a.jpg", "C:\\data"],
    ["/a.jpg", "/"],
  ])("the folder of %s is %s", (path, want) => {
    expect(parentFolder(path)).toBe(want);
  });
});

describe("the command of a confirmed selection", () => {
  const priors = ImagePositionPriorImport.parse({
    filePath: "/p.csv",
    config: { sourceCrs: { mode: "WGS84", epsgCode: 4326, label: "WGS84 (EPSG:4326)", heightReference: { kind: "ellipsoidal" } }, separator: { kind: "comma" }, columnRoles: ["image_name", "coord_e", "coord_n"] },
    defaultStdHorizontalMeters: null,
    defaultStdVerticalMeters: 2,
  });

  it.each([
    { key: "images", family: "frame", device: "rgbCamera" },
    { key: "fisheyeImages", family: "fisheye", device: "rgbFisheye" },
    { key: "sphereImages", family: "sphere", device: "rgbSphere" },
  ] as const)("sends the folder of the first path for $key", ({ key, family, device }) => {
    expect(importCommand("/proj", key, ["/a/1.jpg", "/b/2.jpg"], priors, null)).toEqual({
      name: "add_folder_based_chunk_command",
      deviceType: device,
      args: { pathToProjectRoot: "/proj", pathToImageFolder: "/a", cameraFamily: family, userPriors: null, imagePositionPriors: priors },
    });
  });

  it.each([
    { key: "sphere", device: "rgbSphere" },
    { key: "video", device: "rgbCamera" },
    { key: "fisheyeVideo", device: "rgbFisheye" },
  ] as const)("sends the videos for $key", ({ key, device }) => {
    expect(importCommand("/proj", key, ["/v/1.mp4"], null, { isRtk: true, motionProfile: "vehicle" })).toEqual({
      name: "add_video_based_chunk_command",
      deviceType: device,
      args: {
        pathToProjectRoot: "/proj",
        pathToVideoFileList: ["/v/1.mp4"],
        deviceType: device,
        manualTimestamp: null,
        userPriors: null,
        isRtk: true,
        motionProfile: "vehicle",
      },
    });
  });

  it("starts nothing for an empty list and sends null options when none were handed over", () => {
    expect(importCommand("/proj", "images", [], null, null)).toBeNull();
    expect(importCommand("/proj", "video", ["/v.mov"], null, null)!.args).toMatchObject({ isRtk: null, motionProfile: null });
  });
});
