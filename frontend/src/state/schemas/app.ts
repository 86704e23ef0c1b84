// The records of the application store file and of a project store file.
import { z } from "zod";
import { LANGUAGES, type LanguageSetting } from "../../i18n/languages";
import { GeoidModel, ProjectChunk } from "./chunk";

const text = z.string();
const num = z.number();
const bool = z.boolean();

const PathGroup = z.object({ targetInputPath: text.default("") });
export const PipelineSpecific = z.object({
  reconstruction: PathGroup.default({ targetInputPath: "" }),
  georeference: PathGroup.default({ targetInputPath: "" }),
  output: z.object({ targetOutputPath: text.default("") }).default({ targetOutputPath: "" }),
});
export type PipelineSpecific = z.infer<typeof PipelineSpecific>;
export function emptyPipelineSpecific(): PipelineSpecific {
  return PipelineSpecific.parse({});
}

export const ProjectListEntry = z.object({
  projectLoaded: bool,
  projectName: text,
  projectId: text,
  projectRootPath: text,
  projectCreateUnixTimestamp: num,
  projectLastModifiedUnixTimestamp: num,
  tags: z.array(text).default([]),
  totalImages: num.default(0),
  totalSizeBytes: num.default(0),
  imageOriginDeviceTypes: z.array(text).default([]),
  pipelineSchemaName: text.default("Default"),
  pipelineSpecific: PipelineSpecific.default(emptyPipelineSpecific),
  pipelineEnabled: bool.default(false),
  imported: bool.default(false),
});
export type ProjectListEntry = z.infer<typeof ProjectListEntry>;

export const LANGUAGE_SETTINGS = ["system", ...LANGUAGES, "en-XA"] as const satisfies readonly LanguageSetting[];
export type { LanguageSetting };

const nullableText = text.nullable().default(null);
export const ReportBranding = z.object({
  company: z
    .object({
      name: text.default(""),
      street: text.default(""),
      postalCode: text.default(""),
      city: text.default(""),
      country: text.default(""),
      email: nullableText,
      web: nullableText,
      vatId: nullableText,
    })
    .default(() => ({ name: "", street: "", postalCode: "", city: "", country: "", email: null, web: null, vatId: null })),
  titleLogoPath: nullableText,
  headerLogoPath: nullableText,
});
export type ReportBranding = z.infer<typeof ReportBranding>;

export const AppSettings = z.object({
  startFullscreen: bool,
  useMultipleGpus: bool,
  betaEnrollment: bool.default(false),
  osNotifications: bool.default(false),
  reportBranding: ReportBranding.default(() => ReportBranding.parse({})),
  geoidModels: z.array(GeoidModel).default([]),
  // Any other stored value reads as "system", keeping the other settings.
  language: z.enum(LANGUAGE_SETTINGS).catch("system").default("system"),
});
export type AppSettings = z.infer<typeof AppSettings>;

export const BUILTIN_GEOID: GeoidModel = {
  id: "builtin-egm96-15",
  name: "EGM96",
  fileName: "us_nga_egm96_15.tif",
  verticalEpsg: 5773,
  builtin: true,
};

export const PipelineSchema = z.object({
  reconstruction: z.object({ type: z.enum(["rgbSphere", "rgbDrone", "rgbCamera", "rgbFisheye"]) }),
  georeference: z.object({ type: z.enum(["exif", "nmea", "gcp"]), active: bool }),
  splat: z.object({ maxTrainingSteps: num, active: bool }),
  densify: z.object({ fineDetail: bool, resolution: z.enum(["normal", "high", "ultra"]), active: bool }),
  ortho: z.object({ targetGsd: num, targetDirection: z.enum(["down", "left", "right", "all"]), active: bool }),
  meshify: z.object({ active: bool }),
  output: z.object({ active: bool }),
});
export type PipelineSchema = z.infer<typeof PipelineSchema>;
export const PipelineSchemas = z.record(text, PipelineSchema);

export const DEFAULT_PRESET = "Default";
export const PROJECT_PRESET_PREFIX = "project:";

export function defaultPipelineSchema(): PipelineSchema {
  return {
    reconstruction: { type: "rgbCamera" },
    georeference: { type: "exif", active: true },
    splat: { maxTrainingSteps: 30000, active: true },
    densify: { fineDetail: false, resolution: "normal", active: false },
    ortho: { targetGsd: 2, targetDirection: "down", active: false },
    meshify: { active: false },
    output: { active: true },
  };
}

export const ChunkReconstructionProgress = z.object({
  currentImageFeatureExtraction: num,
  currentPairMatching: num,
  totalImages: num,
  averageFeaturesPerImage: num,
  totalMatches: num,
  totalPairs: num,
  imagesRegisteredInModel: num,
});
export type ChunkReconstructionProgress = z.infer<typeof ChunkReconstructionProgress>;

export const LoadedProject = z.object({
  projectName: text,
  projectId: text,
  projectRootPath: text,
  projectCreateUnixTimestamp: num,
  projectLastModifiedUnixTimestamp: num,
  selectedChunkIdList: z.array(text),
  chunkList: z.array(ProjectChunk),
  previousExportDestinations: z.record(text, z.array(text)),
  chunkReconstructionInfo: z.record(text, ChunkReconstructionProgress),
});
export type LoadedProject = z.infer<typeof LoadedProject>;

export function emptyLoadedProject(): LoadedProject {
  return {
    projectName: "",
    projectId: "",
    projectRootPath: "",
    projectCreateUnixTimestamp: 0,
    projectLastModifiedUnixTimestamp: 0,
    selectedChunkIdList: [],
    chunkList: [],
    previousExportDestinations: {},
    chunkReconstructionInfo: {},
  };
}

export const KnownTags = z.array(text);
