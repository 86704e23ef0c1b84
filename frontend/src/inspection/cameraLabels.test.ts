import { initI18n } from "../i18n";
import { cameraLabels, identityText } from "./cameraLabels";

const i18n = initI18n();
const t = i18n.getFixedT("en");

const camera = (cameraId: number, change: Record<string, unknown> = {}) => ({
  cameraId,
  cameraMake: "Acme",
  cameraModelName: "X100",
  cameraMakeModel: "Acme X100",
  cameraSerialNumber: null as string | null,
  lensModel: null as string | null,
  width: 4000,
  height: 3000,
  ...change,
});

describe("camera identity", () => {
  it.each([
    ["make and model", { cameraMake: " Acme ", cameraModelName: "X100" }, "Acme · X100"],
    ["a model naming its make", { cameraMake: "DJI", cameraModelName: "dji Mavic 3" }, "dji Mavic 3"],
    ["only the model", { cameraMake: null, cameraModelName: "X100" }, "X100"],
    ["only the combined field", { cameraMake: "", cameraModelName: null, cameraMakeModel: " Synthetic " }, "Synthetic"],
    ["nothing", { cameraMake: null, cameraModelName: null, cameraMakeModel: "" }, "Unknown"],
  ])("%s", (_, identity, expected) => {
    expect(identityText(identity, t)).toBe(expected);
  });
});

describe("camera labels", () => {
  it.each([
    ["different cameras keep their base labels", [camera(1), camera(2, { cameraModelName: "X200" })], ["Acme X100", "Acme X200"]],
    [
      "serials tell apart",
      [camera(1, { cameraSerialNumber: "A1" }), camera(2, { cameraSerialNumber: "B2" })],
      ["Acme X100 (#A1)", "Acme X100 (#B2)"],
    ],
    [
      "equal serials and lenses differ by size",
      [
        camera(1, { cameraSerialNumber: "A1", lensModel: "L" }),
        camera(2, { cameraSerialNumber: "A1", lensModel: "L", width: 1920, height: 1080 }),
      ],
      ["Acme X100 (#A1, L, 4000 × 3000)", "Acme X100 (#A1, L, 1920 × 1080)"],
    ],
    ["all equal: their ids", [camera(1), camera(2)], ["Acme X100 (4000 × 3000) | Camera 1", "Acme X100 (4000 × 3000) | Camera 2"]],
    [
      "no identity: numbered",
      [camera(5, { cameraMake: null, cameraModelName: null, cameraMakeModel: "" })],
      ["Camera 5"],
    ],
  ])("%s", (_, cameras, expected) => {
    const labels = cameraLabels(cameras, t);
    expect(cameras.map((item) => labels.get(item.cameraId))).toEqual(expected);
  });
});
