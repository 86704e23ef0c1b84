// The segment record (`ProjectChunk`) as the front end reads it: every key
// the back end writes, so that a record sent back to a chunk command is
// whole. Unknown keys are dropped; the keys that older versions did not
// write take their defaults; every other key is required.
import { z } from "zod";

const text = z.string();
const num = z.number();
const bool = z.boolean();
const nullableText = text.nullish();
const nullableNum = num.nullish();
const vec = (size: number) => z.array(num).length(size);

export const DEVICE_TYPES = ["rgbSphere", "rgbDrone", "rgbCamera", "rgbFisheye"] as const;
export const DEVICE_MAKES = [
  "djiDrone",
  "autelDrone",
  "unknownDrone",
  "genericFrameCamera",
  "sphere",
  "fisheye",
] as const;
export const IMAGE_ORDER_TYPES = ["unordered", "videoSequence"] as const;
export const CAMERA_FAMILIES = ["frame", "fisheye", "sphere"] as const;
export const CAMERA_PRIOR_RUNGS = ["c0", "c1", "c2", "c3"] as const;
export const CAMERA_MODELS = [
  "simplePinhole",
  "simpleRadial",
  "radial",
  "radialExtended",
  "frameBrown",
  "frameBrownFull",
  "fullOpencv",
  "sphereCamera",
  "scaramuzza",
] as const;
export const GEO_INFORMATION_ORIGINS = [
  "nmea",
  "imageAnchorExif",
  "reconstructionImageExif",
  "gcpFile",
  "gcpAndExif",
] as const;
export const UNDISTORTION_QUALITIES = ["low", "normal", "high", "ultra", "max"] as const;
export const DENSIFY_MODES = ["normal", "fine"] as const;
export const DENSIFY_REFINEMENTS = ["pixel", "subpixel"] as const;
export const GCP_KINDS = ["control", "orientation"] as const;
export const GCP_AXES = ["level", "north", "east", "up"] as const;
export const GCP_STATUSES = ["unused", "identified", "pending", "used", "failed"] as const;
export const RECONSTRUCTION_STEPS = [
  "none",
  "featureExtraction",
  "featureMatching",
  "reconstruction",
  "finished",
] as const;
export const DENSIFY_STEPS = ["none", "patchMatch", "fusion", "finished"] as const;
export const ORTHOPHOTO_STEPS = ["none", "dsm", "orthorectification", "finished"] as const;
export const MESHIFY_STEPS = [
  "none",
  "delaunayMeshing",
  "meshOptimization",
  "meshDecimation",
  "meshTexturing",
  "meshDecimatedTexturing",
  "finished",
] as const;
export const COMMAND_TARGET_ASPECTS = ["georeferenced", "nonGeoreferenced", "auto"] as const;
export const CommandTargetAspect = z.enum(COMMAND_TARGET_ASPECTS);

// Parameter names per camera model, in parameter order.
export const CAMERA_MODEL_PARAMS: Record<(typeof CAMERA_MODELS)[number], readonly string[]> = {
  simplePinhole: ["f", "cx", "cy"],
  simpleRadial: ["f", "cx", "cy", "k1"],
  radial: ["f", "cx", "cy", "k1", "k2"],
  radialExtended: ["f", "cx", "cy", "k1", "k2", "k3"],
  frameBrown: ["f", "cx", "cy", "k1", "k2", "k3", "p1", "p2"],
  frameBrownFull: ["f", "cx", "cy", "k1", "k2", "k3", "p1", "p2", "k4"],
  fullOpencv: ["fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6"],
  sphereCamera: ["f", "cx", "cy"],
  scaramuzza: ["f", "cx", "cy", "a2", "a3", "a4", "c", "d", "e"],
};

export const CameraIntrinsics = z.object({
  cameraId: num,
  model: z.enum(CAMERA_MODELS),
  width: num,
  height: num,
  params: z.array(num),
});

export const ScaramuzzaShape = z.object({ a2: num, a3: num, a4: num, c: num, d: num, e: num });

export const ChunkCamera = z.object({
  cameraId: num,
  cameraName: text,
  family: z.enum(CAMERA_FAMILIES),
  priorRung: z.enum(CAMERA_PRIOR_RUNGS),
  model: z.enum(CAMERA_MODELS),
  cameraMakeModel: text,
  cameraMake: nullableText,
  cameraModelName: nullableText,
  cameraSerialNumber: nullableText,
  lensModel: nullableText,
  lensSerialNumber: nullableText,
  droneModel: nullableText,
  droneSerialNumber: nullableText,
  width: num,
  height: num,
  params: z.array(num),
  sourceVideoPath: nullableText,
  videoCreationTimestamp: nullableText,
  videoFrameRate: nullableNum,
  manualTimestampOverride: nullableText,
  imageCount: num,
});

export const ImageExtractedInformation = z.object({
  path: text,
  imageName: text,
  cameraId: num,
  imageWidth: num,
  imageHeight: num,
  timestamp: nullableText,
  frameNumber: num,
  hasGeoPrior: bool,
  priorLat: num,
  priorLon: num,
  priorAlt: num,
  hasGeoPriorAccuracy: bool,
  accuracyHorizontalMeters: num,
  accuracyVerticalMeters: num,
  iso: num,
  aperture: num,
  shutterSpeed: num,
  priorFocalLength: vec(2),
  priorOpticalCenter: vec(2),
  priorRadialDistortion: vec(4),
  priorTangentialDistortion: vec(2),
  priorFisheyeShape: ScaramuzzaShape.nullish(),
  cameraMakeModel: text,
  cameraMake: nullableText,
  cameraModelName: nullableText,
  cameraSerialNumber: nullableText,
  lensModel: nullableText,
  lensSerialNumber: nullableText,
  droneModel: nullableText,
  droneSerialNumber: nullableText,
});

export const VisualOdometryImagePose = z.object({
  imageId: num,
  imageName: text,
  cameraId: num,
  quaternion: vec(4),
  cameraCenter: vec(3),
});

export const DistributionStats = z.object({
  count: num,
  min: num,
  q1: num,
  median: num,
  q3: num,
  max: num,
  p95: num,
  p99: num,
  mean: num,
  stdDev: num,
  histogramBinEdges: z.array(num),
  histogramCounts: z.array(num),
});

export const ReconstructionStatistics = z.object({
  numPoints: num,
  numRegisteredImages: num,
  numCameras: num,
  numObservations: num,
  meanTrackLength: num,
  trackLengthDistribution: DistributionStats,
  reprojectionErrorDistribution: DistributionStats,
  meanReprojectionError: num,
  medianReprojectionError: num,
});

export const ReconstructionStepTimings = z.object({
  featureExtractionSeconds: nullableNum,
  featureMatchingSeconds: nullableNum,
  sparseReconstructionSeconds: nullableNum,
  densificationSeconds: nullableNum,
});

export const MeshifyStepTimings = z.object({
  delaunayMeshingSeconds: nullableNum,
  meshOptimizationSeconds: nullableNum,
  meshDecimationSeconds: nullableNum,
  meshTexturingSeconds: nullableNum,
  meshDecimatedTexturingSeconds: nullableNum,
});

export const ReconstructionInfo = z.object({
  isReconstructed: bool,
  isDenseReconstructed: bool,
  isMeshed: bool,
  isDecimated: bool,
  dbPath: text,
  sparseDirPath: text,
  denseDirPath: text,
  meshDirPath: text,
  sparseReconstructionPlyFilePath: text,
  denseReconstructionPlyFilePath: text,
  meshReconstructionPlyFilePath: text,
  meshTexturedGlbFilePath: text,
  meshTexturedObjFilePath: text,
  meshDecimatedStrongGlbFilePath: text,
  meshDecimatedStrongObjFilePath: text,
  meshDecimatedMediumGlbFilePath: text,
  meshDecimatedMediumObjFilePath: text,
  meshDecimatedLightGlbFilePath: text,
  meshDecimatedLightObjFilePath: text,
  cubeImageProjectionExportDirPath: text,
  visualOdometryImagePoseList: z.array(VisualOdometryImagePose),
  reconstructionOptimizedCameraIntrinsicList: z.array(CameraIntrinsics),
  densifyImageUndistortionQuality: z.enum(UNDISTORTION_QUALITIES),
  densifyMode: z.enum(DENSIFY_MODES),
  densifyRefinement: z.enum(DENSIFY_REFINEMENTS),
  reconstructionStepTimings: ReconstructionStepTimings.optional(),
  meshifyStepTimings: MeshifyStepTimings.optional(),
  reconstructionStatistics: ReconstructionStatistics.optional(),
});

export const SplatStepTimings = z.object({
  datasetPreparationSeconds: nullableNum,
  previewSeconds: nullableNum,
  trainingSeconds: nullableNum,
  cleaningSeconds: nullableNum,
  conversionSeconds: nullableNum,
});

export const SplatPartition = z.object({ axes: z.array(vec(3)).length(2), up: vec(3) });

export const SplatTile = z.object({
  index: num,
  ply: text,
  core: z.object({ u: z.array(num.nullable()).length(2), v: z.array(num.nullable()).length(2) }),
  splatCount: num,
  lodStale: bool,
  scale: num.default(0),
});

export const SplatViewInfo = z.object({
  viewPath: text.default(""),
  viewStale: bool.default(false),
  blocksDir: text.default(""),
  blockCount: num.default(0),
  lodLevels: num.default(0),
  partition: SplatPartition.nullable().default(null),
  tiles: z.array(SplatTile).default([]),
  pendingStreamUpdate: z.array(z.object({ block: num, level: num })).default([]),
});
export type SplatViewInfo = z.infer<typeof SplatViewInfo>;

export function emptySplatView(): SplatViewInfo {
  return SplatViewInfo.parse({});
}

export const SplatInfo = z.object({
  isSplatted: bool,
  isGeoSplatted: bool,
  generatedSplatsDirPath: text,
  generatedEnuSplatsDirPath: text,
  generatedPlySplats: z.array(text),
  generatedEnuPlySplats: z.array(text),
  finalFilteredPlySplat: text,
  finalFilteredEnuPlySplat: text,
  shDegree: num,
  lodLevels: num.default(0),
  generatedLodPlySplats: z.array(text).default([]),
  generatedEnuLodPlySplats: z.array(text).default([]),
  currentTrainingIter: num.default(0),
  currentEnuTrainingIter: num.default(0),
  splatStepTimings: SplatStepTimings.optional(),
  splatEnuStepTimings: SplatStepTimings.optional(),
  splatView: SplatViewInfo.default(emptySplatView),
  splatEnuView: SplatViewInfo.default(emptySplatView),
});

export const GeoidModel = z.object({
  id: text,
  name: text,
  fileName: text,
  verticalEpsg: num.int().nullable().default(null),
  builtin: bool.default(false),
});
export type GeoidModel = z.infer<typeof GeoidModel>;

const HeightReference = z.union([
  z.object({ kind: z.literal("ellipsoidal") }),
  z.object({ kind: z.literal("geoid"), model: GeoidModel }),
]);

export const GcpOriginalCrs = z.object({
  mode: text,
  epsgCode: nullableNum,
  label: text,
  heightReference: HeightReference.nullable().default(null),
});

export const GroundControlPoint = z.object({
  id: text,
  name: text,
  kind: z.enum(GCP_KINDS),
  axis: z.enum(GCP_AXES).nullish(),
  lat: nullableNum,
  lon: nullableNum,
  alt: nullableNum,
  stdEast: nullableNum,
  stdNorth: nullableNum,
  stdUp: nullableNum,
  sourceX: nullableNum,
  sourceY: nullableNum,
  sourceZ: nullableNum,
  observationList: z.array(z.object({ imageName: text, pixelX: num, pixelY: num })),
  status: z.enum(GCP_STATUSES),
  colorHex: text,
});

export const GcpTriangulationReportRow = z.object({
  gcpId: text,
  numObs: num,
  maxAngleDeg: num,
  minAngleDeg: num,
  meanAngleDeg: num,
  xRecon: num,
  yRecon: num,
  zRecon: num,
  reprojRmsePx: num,
  reprojMaxPx: num,
  numValid: num,
  status: text,
});

export const GcpErrorReportRow = z.object({
  gcpId: text,
  role: text.default(""),
  inSample: bool.default(false),
  numObs: num,
  eastErrorMeters: num,
  northErrorMeters: num,
  upErrorMeters: num,
  totalErrorMeters: num,
  triangulationAngleMaxDeg: num,
  reprojRmsePx: num,
  reprojMaxPx: num,
  status: text,
});

export const GcpVisibility = z.object({
  gcpId: text,
  enu: vec(3),
  rankedImages: z.array(
    z.object({
      imageName: text,
      predictedPixelX: num,
      predictedPixelY: num,
      depthM: num,
      centrality: num,
      score: num,
    }),
  ),
});

export const GroundControlInfo = z.object({
  gcpList: z.array(GroundControlPoint).default([]),
  lastTriangulationReportList: z.array(GcpTriangulationReportRow).default([]),
  lastErrorReportList: z.array(GcpErrorReportRow).default([]),
  lastTriangulationReportFilePath: text.default(""),
  lastErrorReportFilePath: text.default(""),
  lastSolveRmseMeters: num.default(0),
  lastSolveRmsePixels: num.default(0),
  visibilityList: z.array(GcpVisibility).default([]),
  lastVisibilityReportFilePath: text.default(""),
  triangulationStale: bool.default(false),
  visibilityStale: bool.default(false),
  errorEstimationStale: bool.default(false),
  originalCrs: GcpOriginalCrs.nullable().default(null),
});
// Present records need every key but the defaulted ones above that older
// versions did not write.
const StoredGroundControlInfo = GroundControlInfo.extend({
  gcpList: z.array(GroundControlPoint),
  lastTriangulationReportList: z.array(GcpTriangulationReportRow),
  lastErrorReportList: z.array(GcpErrorReportRow),
  lastTriangulationReportFilePath: text,
  lastErrorReportFilePath: text,
  lastSolveRmseMeters: num,
  lastSolveRmsePixels: num,
});
export type GroundControlInfo = z.infer<typeof GroundControlInfo>;
export function emptyGroundControl(): GroundControlInfo {
  return GroundControlInfo.parse({});
}

export const GeoreferenceImagePose = z.object({
  filename: text,
  cameraId: num,
  originalTimestamp: nullableText,
  adjustedTimestamp: nullableText,
  taggedQuaternion: vec(4),
  taggedGeoPosition: vec(3),
  taggedGeoAccuracyMeters: vec(3),
  taggingConfidence: num,
  taggingBasedOnDegnerateTrajectory: bool,
  taggingFailedReason: nullableText,
  timeOffsetApplied: num,
  gpsInterpolated: bool,
  gpsQuality: nullableNum,
  finalGeoPosition: vec(3),
  finalGeoPositionEnu: vec(3),
  finalQuaternion: vec(4),
  finalGeoPositionEnuError: vec(3),
});

export const GsdEstimate = z.object({
  cameraId: num,
  metersPerPixel: num,
  p10MetersPerPixel: num,
  p90MetersPerPixel: num,
  observationCount: num,
  imageCount: num,
});

export const GeoreferenceInfo = z.object({
  isGeoreferenced: bool,
  isDenseReconstructed: bool,
  isMeshed: bool,
  isDecimated: bool,
  geoInformationOrigin: z.enum(GEO_INFORMATION_ORIGINS),
  enuGeoOrigin: vec(3),
  georeferencedImagePoseList: z.array(GeoreferenceImagePose),
  sparseReconstructionEnuPlyFilePath: text,
  denseReconstructionEnuPlyFilePath: text,
  meshReconstructionEnuPlyFilePath: text,
  meshTexturedEnuGlbFilePath: text,
  meshTexturedEnuObjFilePath: text,
  meshDecimatedStrongEnuGlbFilePath: text,
  meshDecimatedStrongEnuObjFilePath: text,
  meshDecimatedMediumEnuGlbFilePath: text,
  meshDecimatedMediumEnuObjFilePath: text,
  meshDecimatedLightEnuGlbFilePath: text,
  meshDecimatedLightEnuObjFilePath: text,
  georeferenceAnchorImagesDirPath: text,
  georeferenceAnchorImagesFileNames: z.array(text),
  sparseEnuDirPath: text,
  denseEnuDirPath: text,
  meshEnuDirPath: text,
  groundControlInfo: StoredGroundControlInfo.default(emptyGroundControl),
  estimatedGsdList: z.array(GsdEstimate),
  georeferencedCameraIntrinsicList: z.array(CameraIntrinsics).default([]),
});

export const TilingStepTimings = z.object({
  cubicProjectionExportSeconds: nullableNum,
  dsmSeconds: nullableNum,
  orthorectificationSeconds: nullableNum,
});

export const TilingInfo = z.object({
  hasOrthophoto: bool,
  hasDigitalTerrainModel: bool,
  hasDigitalSurfaceModel: bool,
  hasCesiumTiles: bool,
  orthophotoGsd: num,
  orthophotoDirPath: text,
  orthophotoTiffFilePath: text,
  digitalTerrainModelFilePath: text,
  coloredDigitalTerrainModelFilePath: text,
  digitalSurfaceModelFilePath: text,
  coloredDigitalSurfaceModelFilePath: text,
  hasHillshade: bool.default(false),
  hillshadeFilePath: text.default(""),
  hasContours: bool.default(false),
  contoursFilePath: text.default(""),
  contourInterval: num.default(0),
  cesiumTilesDirPath: text,
  tilingStepTimings: TilingStepTimings.optional(),
});

export const ProjectChunk = z.object({
  chunkFormatVersion: num,
  chunkName: text,
  chunkId: text,
  chunkCreationUnixTimestamp: num,
  chunkLastModificationUnixTimestamp: num,
  chunkPath: text,
  imageOriginPath: text,
  imageOriginDeviceType: z.enum(DEVICE_TYPES),
  imageOriginMake: z.enum(DEVICE_MAKES).default("genericFrameCamera"),
  imageOrderType: z.enum(IMAGE_ORDER_TYPES),
  cameraList: z.array(ChunkCamera),
  imageExtractedInformationList: z.array(ImageExtractedInformation),
  reconstructionInfo: ReconstructionInfo,
  splatInfo: SplatInfo,
  georeferenceInfo: GeoreferenceInfo,
  tilingInfo: TilingInfo,
  reconstructionWorkflowStep: z.enum(RECONSTRUCTION_STEPS),
  densifyWorkflowStep: z.enum(DENSIFY_STEPS),
  orthophotoWorkflowStep: z.enum(ORTHOPHOTO_STEPS),
  meshifyWorkflowStep: z.enum(MESHIFY_STEPS),
  isMergedChunk: bool,
  mergedChunkParentIdList: z.array(text),
});
export type ProjectChunk = z.infer<typeof ProjectChunk>;
