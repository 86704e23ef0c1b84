// The image and camera info panels of the segment viewer.
import { Tag, Tooltip } from "antd";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { formats, MISSING } from "../../i18n/formats";
import { CAMERA_MODEL_PARAMS } from "../../state/schemas/chunk";
import type { ChunkCamera, ImageExtractedInformation } from "../records";
import { palette } from "../../theme/palette";
import { identityHeading, identityText } from "../cameraLabels";
import { formatExposure, formatRange, formatTime, formatValue, frameTimeRange, hasPlaceholderFocal, namedParams } from "./model";

type Row = [label: string, value: ReactNode];

export function InfoSection({ title, rows }: { title: string; rows: Row[] }) {
  return (
    <section style={{ marginBottom: 12 }}>
      <h4 style={{ margin: "0 0 4px", fontSize: 12, color: palette.textMid, textTransform: "uppercase" }}>{title}</h4>
      <table style={{ width: "100%", fontSize: 12, borderCollapse: "collapse" }}>
        <tbody>
          {rows.map(([label, value]) => (
            <tr key={label}>
              <td style={{ color: palette.textLo, padding: "2px 8px 2px 0", whiteSpace: "nowrap" }}>{label}</td>
              <td style={{ textAlign: "right", wordBreak: "break-all" }}>{value}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

const pair = (a: number, b: number, digits: number, unit: string) =>
  a !== 0 || b !== 0 ? `${formats.fixed(a, digits)} / ${formats.fixed(b, digits)}${unit}` : null;
const list = (values: readonly number[]) => values.map((value) => formatValue(value, 6)).join(" / ");

export function ImageInfo({ image }: { image: ImageExtractedInformation | undefined }) {
  const { t } = useTranslation("inspection");
  if (!image) return <div>{t("image.none")}</div>;
  const identity: Row[] = [
    [t("image.name"), formatValue(image.imageName)],
    [t("image.frame"), formatValue(image.frameNumber, 0)],
    [t("image.timestamp"), formatTime(image.timestamp)],
  ];
  const camera: Row[] = [[identityHeading(t), identityText(image, t)]];
  const focal = pair(image.priorFocalLength[0], image.priorFocalLength[1], 2, " px");
  if (focal) camera.push([t("image.focal"), focal]);
  const optical = pair(image.priorOpticalCenter[0], image.priorOpticalCenter[1], 2, " px");
  if (optical) camera.push([t("image.optical"), optical]);
  const exposure: Row[] = [];
  if (image.aperture || image.shutterSpeed || image.iso) {
    exposure.push(
      [t("image.aperture"), image.aperture ? `f/${formats.fixed(image.aperture, 2)}` : MISSING],
      [t("image.shutter"), formatExposure(image.shutterSpeed)],
      [t("image.iso"), formatValue(image.iso || null, 0)],
    );
  }
  const gps: Row[] = image.hasGeoPrior
    ? [
        [t("image.latitude"), `${formats.fixed(image.priorLat, 9)}°`],
        [t("image.longitude"), `${formats.fixed(image.priorLon, 9)}°`],
        [t("image.altitude"), `${formats.fixed(image.priorAlt, 3)} m`],
        ...(image.hasGeoPriorAccuracy
          ? ([
              [t("image.hAccuracy"), `${formats.fixed(image.accuracyHorizontalMeters, 3)} m`],
              [t("image.vAccuracy"), `${formats.fixed(image.accuracyVerticalMeters, 3)} m`],
            ] as Row[])
          : []),
      ]
    : [[t("image.gps"), t("image.noGps")]];
  const shape = image.priorFisheyeShape;
  const distorted =
    image.priorRadialDistortion.some((value) => value !== 0) ||
    image.priorTangentialDistortion.some((value) => value !== 0) ||
    Boolean(shape);
  const distortion: Row[] = [];
  if (distorted) {
    distortion.push([t("image.radial"), list(image.priorRadialDistortion)], [t("image.tangential"), list(image.priorTangentialDistortion)]);
    if (shape) {
      distortion.push([t("image.lensProfile"), list([shape.a2, shape.a3, shape.a4, shape.c])]);
      if (shape.d !== 0 || shape.e !== 0) distortion.push([t("image.skew"), list([shape.d, shape.e])]);
    }
  }
  return (
    <div data-testid="image-info">
      <InfoSection title={t("image.identity")} rows={identity} />
      <InfoSection title={t("image.cameraSection")} rows={camera} />
      {exposure.length > 0 && <InfoSection title={t("image.exposure")} rows={exposure} />}
      <InfoSection title={t("image.gps")} rows={gps} />
      {distortion.length > 0 && <InfoSection title={t("image.distortion")} rows={distortion} />}
    </div>
  );
}

const FAMILY_KEYS = { frame: "camera.family.frame", fisheye: "camera.family.fisheye", sphere: "camera.family.sphere" } as const;
const FOCAL = new Set(["f", "fx", "fy"]);
const TWO_DECIMALS = new Set(["f", "fx", "fy", "cx", "cy"]);

export function CameraInfo({
  camera,
  images,
  readOnly,
  children,
}: {
  camera: ChunkCamera | undefined;
  images: readonly ImageExtractedInformation[];
  readOnly: boolean;
  children?: ReactNode;
}) {
  const { t } = useTranslation("inspection");
  if (!camera) return <div>{t("camera.none")}</div>;
  const optional = (label: string, value: string | null | undefined): Row[] => (value ? [[label, value]] : []);
  const identity: Row[] = [
    [identityHeading(t), identityText(camera, t)],
    [t("camera.configName"), formatValue(camera.cameraName)],
    [t("camera.bodySerial"), formatValue(camera.cameraSerialNumber)],
    [t("camera.lens"), formatValue(camera.lensModel)],
    [t("camera.lensSerial"), formatValue(camera.lensSerialNumber)],
    [t("camera.drone"), formatValue(camera.droneModel)],
    [t("camera.droneSerial"), formatValue(camera.droneSerialNumber)],
    ...optional(t("camera.sourceVideo"), camera.sourceVideoPath),
  ];
  const classification: Row[] = [
    [t("camera.familyLabel"), t(FAMILY_KEYS[camera.family])],
    [t("camera.resolution"), `${camera.width} × ${camera.height} px`],
    [t("camera.images"), formatValue(camera.imageCount, 0)],
  ];
  const named = namedParams(camera);
  const placeholder = hasPlaceholderFocal(camera);
  const parameters: Row[] = (camera.params.length === 0 ? [] : CAMERA_MODEL_PARAMS[camera.model]).map((key) => {
    const value = formats.fixed(named[key] ?? 0, TWO_DECIMALS.has(key) ? 2 : 6);
    return [key, placeholder && FOCAL.has(key) ? t("camera.placeholder", { value }) : value];
  });
  const own = images.filter((image) => image.cameraId === camera.cameraId);
  const aperture = formatRange(
    own.map((image) => image.aperture),
    (value) => formats.fixed(value, 1),
  );
  const times = frameTimeRange(own);
  const fromImages: Row[] = [
    [t("camera.focalExif"), formatRange(own.map((image) => image.priorFocalLength[0]), (value) => formats.fixed(value, 2), " px")],
    [t("camera.gps"), `${own.filter((image) => image.hasGeoPrior).length} / ${own.length}`],
    [t("camera.iso"), formatRange(own.map((image) => image.iso), (value) => formats.fixed(value, 0))],
    [t("camera.aperture"), aperture === MISSING ? MISSING : `f/${aperture}`],
    [t("camera.shutter"), formatRange(own.map((image) => image.shutterSpeed), formatExposure)],
    [t("camera.firstFrame"), times?.first ?? MISSING],
    [t("camera.lastFrame"), times?.last ?? MISSING],
  ];
  return (
    <div data-testid="camera-info">
      {readOnly && (
        <Tooltip title={t("camera.readOnlyTip")}>
          <Tag data-testid="camera-read-only">{t("camera.readOnly")}</Tag>
        </Tooltip>
      )}
      <InfoSection title={t("camera.identitySection")} rows={identity} />
      <InfoSection title={t("camera.classification")} rows={classification} />
      {parameters.length > 0 ? (
        <InfoSection title={t("camera.parameters")} rows={parameters} />
      ) : (
        <div>{t("camera.noParameters")}</div>
      )}
      <InfoSection title={t("camera.fromImages")} rows={fromImages} />
      {camera.videoFrameRate != null && (
        <InfoSection
          title={t("camera.videoTiming")}
          rows={[
            [t("camera.frameRate"), `${formats.fixed(camera.videoFrameRate, 3)} fps`],
            [t("camera.containerStart"), formatTime(camera.videoCreationTimestamp)],
            [t("camera.correctedStart"), formatTime(camera.manualTimestampOverride)],
          ]}
        />
      )}
      {children}
    </div>
  );
}
