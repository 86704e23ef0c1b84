import { chunk } from "../../state/testing/records";
import type { ChunkCamera } from "../records";
import {
  displayOrder,
  excludedImages,
  formatExposure,
  formatRange,
  initialPriorValues,
  isReconstructing,
  priorInput,
  startTimeIso,
  startTimeText,
  stepThrough,
} from "./model";

// A reconstructed segment of ten images whose poses leave out images 3
// and 7 (1-based).
function tenImages(isReconstructed = true) {
  const base = chunk("s");
  const template = base.imageExtractedInformationList[0];
  const images = Array.from({ length: 10 }, (_, i) => ({
    ...template,
    imageName: `IMG_${i + 1}.JPG`,
    path: `/photos/IMG_${i + 1}.JPG`,
  }));
  const poses = images
    .filter((_, i) => i !== 2 && i !== 6)
    .map((image, i) => ({ imageId: i + 1, imageName: `sub\\${image.imageName.toLowerCase()}`, cameraId: 1, quaternion: [1, 0, 0, 0], cameraCenter: [0, 0, 0] }));
  return {
    ...base,
    imageExtractedInformationList: images,
    reconstructionInfo: { ...base.reconstructionInfo, isReconstructed, visualOdometryImagePoseList: poses },
  };
}

describe("excluded images and display order", () => {
  it("lists the unregistered images first and wraps around", () => {
    const segment = tenImages();
    const excluded = excludedImages(segment, false);
    expect([...excluded]).toEqual([2, 6]);
    const order = displayOrder(10, excluded);
    expect(order).toEqual([2, 6, 0, 1, 3, 4, 5, 7, 8, 9]);
    expect(stepThrough(order, 6, 1)).toBe(0); // "Next" from 7 goes to 1
    expect(stepThrough(order, 2, -1)).toBe(9);
    expect(stepThrough(order, 42, 1)).toBe(2);
  });

  it.each([
    ["while this segment's reconstruction runs", true, true],
    ["before reconstruction", false, false],
  ])("excludes nothing %s", (_, isReconstructed, reconstructing) => {
    expect(excludedImages(tenImages(isReconstructed), reconstructing).size).toBe(0);
  });

  it.each([
    [{ projectWideBusyLock: true, reconstructionRunningChunkId: "s" }, true],
    [{ projectWideBusyLock: true, reconstructionRunningChunkId: "other" }, false],
    [{ projectWideBusyLock: false, reconstructionRunningChunkId: "s" }, false],
  ])("reconstructing %j", (state, expected) => {
    expect(isReconstructing(state, "s")).toBe(expected);
  });
});

describe("value formats", () => {
  it.each([
    [0.002, "1/500s"],
    [2.5, "2.500 s"],
    [0, "—"],
    [null, "—"],
  ])("exposure %s", (value, expected) => {
    expect(formatExposure(value)).toBe(expected);
  });

  it.each([
    [[0, Number.NaN], "—"],
    [[3, 3 + 1e-12, 0], "3.0 px"],
    [[4, 2, 3], "2.0 – 4.0 px"],
  ])("range %j", (values, expected) => {
    expect(formatRange(values, (value) => value.toFixed(1), " px")).toBe(expected);
  });
});

describe("prior editor", () => {
  const frame = (change: Partial<ChunkCamera>): ChunkCamera => ({ ...chunk("s").cameraList[0], ...change });

  it("starts with an empty focal for a placeholder-focal camera and sends fx null", () => {
    const camera = frame({ priorRung: "c0", model: "simplePinhole", params: [160, 160, 120] });
    const values = initialPriorValues(camera);
    expect(values).toEqual({ f: null, cx: 160, cy: 120 });
    expect(priorInput(values)).toMatchObject({ fx: null, cx: 160, cy: 120, k1: null, a2: null });
  });

  it("takes every parameter by name and f from the model's f or fx", () => {
    const fisheye = frame({
      family: "fisheye",
      priorRung: "c1",
      model: "scaramuzza",
      params: [900, 160, 120, -0.3, 0, -0.02, 1, 0.5, 0.25],
    });
    const values = initialPriorValues(fisheye);
    expect(values).toEqual({ f: 900, cx: 160, cy: 120, a2: -0.3, a3: 0, a4: -0.02, c: 1, d: 0.5, e: 0.25 });
    expect(priorInput({ ...values, a2: null })).toMatchObject({ fx: 900, a2: null, c: 1, d: 0.5, e: 0.25 });
    const opencv = frame({ model: "fullOpencv", params: [800, 810, 160, 120, 0.1, 0, 0, 0, 0, 0, 0, 0] });
    expect(initialPriorValues(opencv).f).toBe(800);
  });
});

describe("start time", () => {
  it.each([
    ["15/01/2024 10:30:00", "2024-01-15T10:30:00Z"],
    ["", null],
    ["31/02/2024 10:30:00", undefined],
    ["2024-01-15T10:30:00Z", undefined],
  ])("%j", (text, expected) => {
    expect(startTimeIso(text)).toBe(expected);
  });

  it("shows an override as the input's UTC form", () => {
    expect(startTimeText("2024-01-15T11:30:00+01:00")).toBe("15/01/2024 10:30:00");
    expect(startTimeText(null)).toBe("");
  });
});
