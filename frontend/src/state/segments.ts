// Functions of segment records: frames, products per screen, the default
// screen and the reset of product aspects.
import type { ProjectChunk, SplatViewInfo } from "./schemas/chunk";
import { emptySplatView } from "./schemas/chunk";

export const SCREENS = [
  "INIT_LOADING_SCREEN",
  "PROJECT_ADMINISTRATION_SCREEN",
  "EMPTY_SCREEN",
  "VO_SCREEN",
  "GEOREFERENCED_SCREEN",
  "SPLATTED_SCREEN",
  "VO_SCREEN_DENSE",
  "GEOREFERENCED_SCREEN_DENSE",
  "VO_MESH_SCREEN",
  "GEOREFERENCED_MESH_SCREEN",
  "ORTHOMOSAIC_SCREEN",
] as const;
export type ApplicationViewerScreen = (typeof SCREENS)[number];
export const PRODUCT_SCREENS: readonly ApplicationViewerScreen[] = SCREENS.slice(3);
export const isProductScreen = (screen: ApplicationViewerScreen) => PRODUCT_SCREENS.includes(screen);

export const RESET_ASPECTS = [
  "ORTHOPHOTO_DATA",
  "RASTER_DATA",
  "MESH",
  "MESH_GEO",
  "DENSE",
  "DENSE_GEO",
  "SPLAT",
  "SPLAT_GEO",
  "SPARSE",
  "SPARSE_GEO",
] as const;
export type ResetAspect = (typeof RESET_ASPECTS)[number];

export type Frame = "georeferenced" | "standard";
export const frameOf = (chunk: ProjectChunk): Frame =>
  chunk.georeferenceInfo.isGeoreferenced ? "georeferenced" : "standard";

export function splatViewOf(chunk: ProjectChunk): SplatViewInfo {
  const view = frameOf(chunk) === "georeferenced" ? chunk.splatInfo.splatEnuView : chunk.splatInfo.splatView;
  return view ?? emptySplatView();
}

export const isLocalGroundControl = (chunk: ProjectChunk) =>
  chunk.georeferenceInfo.groundControlInfo.originalCrs?.mode === "LOCAL";

export function hasProduct(chunk: ProjectChunk, screen: ApplicationViewerScreen): boolean {
  const { reconstructionInfo: r, georeferenceInfo: g, splatInfo: s, tilingInfo: t } = chunk;
  switch (screen) {
    case "GEOREFERENCED_SCREEN":
      return g.isGeoreferenced;
    case "GEOREFERENCED_SCREEN_DENSE":
      return g.isGeoreferenced && g.isDenseReconstructed;
    case "VO_SCREEN":
      return r.isReconstructed;
    case "VO_SCREEN_DENSE":
      return r.isDenseReconstructed;
    case "SPLATTED_SCREEN":
      return g.isGeoreferenced ? s.isGeoSplatted : s.isSplatted;
    case "ORTHOMOSAIC_SCREEN":
      return t.hasOrthophoto;
    case "VO_MESH_SCREEN":
      return r.isMeshed;
    case "GEOREFERENCED_MESH_SCREEN":
      return g.isMeshed;
    default:
      return false;
  }
}

export function defaultScreenOf(chunk: ProjectChunk): ApplicationViewerScreen | null {
  const g = chunk.georeferenceInfo.isGeoreferenced;
  const { reconstructionInfo: r, georeferenceInfo: geo, splatInfo: s } = chunk;
  if (g ? geo.isMeshed : r.isMeshed) return g ? "GEOREFERENCED_MESH_SCREEN" : "VO_MESH_SCREEN";
  if (chunk.tilingInfo.hasOrthophoto) return "ORTHOMOSAIC_SCREEN";
  if (g ? s.isGeoSplatted : s.isSplatted) return "SPLATTED_SCREEN";
  if (g ? geo.isDenseReconstructed : r.isDenseReconstructed) return g ? "GEOREFERENCED_SCREEN_DENSE" : "VO_SCREEN_DENSE";
  if (g) return "GEOREFERENCED_SCREEN";
  if (r.isReconstructed) return "VO_SCREEN";
  return null;
}

export function hasAspect(chunk: ProjectChunk, aspect: ResetAspect): boolean {
  const { reconstructionInfo: r, georeferenceInfo: g, splatInfo: s, tilingInfo: t } = chunk;
  const presence: Record<ResetAspect, boolean> = {
    SPARSE: r.isReconstructed,
    SPARSE_GEO: g.isGeoreferenced,
    DENSE: r.isDenseReconstructed,
    DENSE_GEO: g.isDenseReconstructed,
    MESH: r.isMeshed,
    MESH_GEO: g.isMeshed,
    SPLAT: s.isSplatted,
    SPLAT_GEO: s.isGeoSplatted,
    ORTHOPHOTO_DATA: t.hasOrthophoto || t.hasCesiumTiles,
    RASTER_DATA: t.hasDigitalSurfaceModel || t.hasDigitalTerrainModel,
  };
  return presence[aspect];
}

const MESH_PATHS = [
  "meshDirPath",
  "meshReconstructionPlyFilePath",
  "meshTexturedGlbFilePath",
  "meshTexturedObjFilePath",
  "meshDecimatedStrongGlbFilePath",
  "meshDecimatedStrongObjFilePath",
  "meshDecimatedMediumGlbFilePath",
  "meshDecimatedMediumObjFilePath",
  "meshDecimatedLightGlbFilePath",
  "meshDecimatedLightObjFilePath",
] as const;
const enuName = (key: string) => key.replace(/(Glb|Obj|Ply|Dir)/, "Enu$1");
const emptied = (keys: readonly string[]) => Object.fromEntries(keys.map((key) => [key, ""]));

// The segment without the products of `aspects`; the workflow steps start
// from the segment's own values.
export function resetAspects(chunk: ProjectChunk, aspects: readonly ResetAspect[]): ProjectChunk {
  const has = (aspect: ResetAspect) => aspects.includes(aspect);
  let r = { ...chunk.reconstructionInfo };
  let g = { ...chunk.georeferenceInfo };
  let s = { ...chunk.splatInfo };
  let t = { ...chunk.tilingInfo };
  const steps = {
    reconstructionWorkflowStep: chunk.reconstructionWorkflowStep,
    densifyWorkflowStep: chunk.densifyWorkflowStep,
    orthophotoWorkflowStep: chunk.orthophotoWorkflowStep,
    meshifyWorkflowStep: chunk.meshifyWorkflowStep,
  };
  if (has("SPARSE")) {
    r = {
      ...r,
      isReconstructed: false,
      ...emptied(["dbPath", "sparseDirPath", "sparseReconstructionPlyFilePath", "cubeImageProjectionExportDirPath"]),
      visualOdometryImagePoseList: [],
      reconstructionStepTimings: {
        featureExtractionSeconds: null,
        featureMatchingSeconds: null,
        sparseReconstructionSeconds: null,
        densificationSeconds: r.reconstructionStepTimings?.densificationSeconds ?? null,
      },
    };
    steps.reconstructionWorkflowStep = "none";
  }
  if (has("SPARSE_GEO")) {
    const wasGeoreferenced = g.isGeoreferenced;
    g = {
      ...g,
      isGeoreferenced: false,
      ...emptied(["sparseEnuDirPath", "sparseReconstructionEnuPlyFilePath", "georeferenceAnchorImagesDirPath"]),
      georeferencedImagePoseList: [],
      georeferenceAnchorImagesFileNames: [],
      georeferencedCameraIntrinsicList: [],
      estimatedGsdList: [],
      enuGeoOrigin: [0, 0, 0],
    };
    if (wasGeoreferenced) {
      const gc = g.groundControlInfo;
      g.groundControlInfo = {
        ...gc,
        gcpList: gc.gcpList.map((point) => (point.status === "used" ? { ...point, status: "pending" } : point)),
        lastErrorReportList: [],
        lastErrorReportFilePath: "",
        lastSolveRmseMeters: 0,
        lastSolveRmsePixels: 0,
        triangulationStale: true,
        visibilityStale: true,
        errorEstimationStale: true,
      };
    }
  }
  if (has("DENSE") || has("DENSE_GEO")) {
    const kept = r.reconstructionStepTimings;
    r.reconstructionStepTimings = {
      featureExtractionSeconds: kept?.featureExtractionSeconds ?? null,
      featureMatchingSeconds: kept?.featureMatchingSeconds ?? null,
      sparseReconstructionSeconds: kept?.sparseReconstructionSeconds ?? null,
      densificationSeconds: null,
    };
    steps.densifyWorkflowStep = "none";
  }
  if (has("DENSE")) r = { ...r, isDenseReconstructed: false, ...emptied(["denseDirPath", "denseReconstructionPlyFilePath"]) };
  if (has("DENSE_GEO")) {
    g = { ...g, isDenseReconstructed: false, ...emptied(["denseEnuDirPath", "denseReconstructionEnuPlyFilePath"]) };
  }
  if (has("MESH") || has("MESH_GEO")) {
    r.meshifyStepTimings = {
      delaunayMeshingSeconds: null,
      meshOptimizationSeconds: null,
      meshDecimationSeconds: null,
      meshTexturingSeconds: null,
      meshDecimatedTexturingSeconds: null,
    };
    steps.meshifyWorkflowStep = "none";
  }
  if (has("MESH")) r = { ...r, isMeshed: false, isDecimated: false, ...emptied(MESH_PATHS) };
  if (has("MESH_GEO")) g = { ...g, isMeshed: false, isDecimated: false, ...emptied(MESH_PATHS.map(enuName)) };
  const noSplatTimings = {
    datasetPreparationSeconds: null,
    previewSeconds: null,
    trainingSeconds: null,
    cleaningSeconds: null,
    conversionSeconds: null,
  };
  if (has("SPLAT")) {
    s = {
      ...s,
      isSplatted: false,
      generatedSplatsDirPath: "",
      finalFilteredPlySplat: "",
      generatedPlySplats: [],
      generatedLodPlySplats: [],
      lodLevels: 0,
      currentTrainingIter: 0,
      splatView: emptySplatView(),
      splatStepTimings: noSplatTimings,
    };
  }
  if (has("SPLAT_GEO")) {
    s = {
      ...s,
      isGeoSplatted: false,
      generatedEnuSplatsDirPath: "",
      finalFilteredEnuPlySplat: "",
      generatedEnuPlySplats: [],
      generatedEnuLodPlySplats: [],
      lodLevels: 0,
      currentEnuTrainingIter: 0,
      splatEnuView: emptySplatView(),
      splatEnuStepTimings: noSplatTimings,
    };
  }
  if (has("RASTER_DATA") || has("ORTHOPHOTO_DATA")) {
    t.tilingStepTimings = { cubicProjectionExportSeconds: null, dsmSeconds: null, orthorectificationSeconds: null };
  }
  if (has("RASTER_DATA")) {
    t = {
      ...t,
      hasDigitalSurfaceModel: false,
      hasDigitalTerrainModel: false,
      hasHillshade: false,
      hasContours: false,
      ...emptied([
        "digitalTerrainModelFilePath",
        "coloredDigitalTerrainModelFilePath",
        "digitalSurfaceModelFilePath",
        "coloredDigitalSurfaceModelFilePath",
        "hillshadeFilePath",
        "contoursFilePath",
      ]),
      contourInterval: 0,
    };
    steps.orthophotoWorkflowStep = "none";
  }
  if (has("ORTHOPHOTO_DATA")) {
    t = {
      ...t,
      hasOrthophoto: false,
      hasCesiumTiles: false,
      orthophotoGsd: 0,
      ...emptied(["orthophotoDirPath", "orthophotoTiffFilePath", "cesiumTilesDirPath"]),
    };
    steps.orthophotoWorkflowStep = "none";
  }
  return { ...chunk, ...steps, reconstructionInfo: r, georeferenceInfo: g, splatInfo: s, tilingInfo: t };
}
