// The application state and its actions. Every action is a pure function
// of the state and its arguments that answers the changed fields; the
// store (store.ts) applies them whole, one after another.
import type { KeyValueStore } from "../platform/keyValueStore";
import {
  type AppSettings,
  AppSettings as AppSettingsSchema,
  type ChunkReconstructionProgress,
  DEFAULT_PRESET,
  defaultPipelineSchema,
  emptyLoadedProject,
  emptyPipelineSpecific,
  type LoadedProject,
  PROJECT_PRESET_PREFIX,
  type PipelineSchema,
  type PipelineSpecific,
  type ProjectListEntry,
  type ReportBranding,
  type LanguageSetting,
} from "./schemas/app";
import type { GeoidModel, ProjectChunk } from "./schemas/chunk";
import {
  type ApplicationViewerScreen,
  defaultScreenOf,
  hasProduct,
  isProductScreen,
  type ResetAspect,
  resetAspects,
} from "./segments";

// A handle of an open key-value store.
export type StoreHandle = KeyValueStore;

// The answer of "system_info_command" (its GPU and storage records are
// read by the screens that show them).
export interface HardwareInfo {
  osName: string;
  osVersion: string;
  kernelVersion: string;
  cpuName: string;
  cpuCores: number;
  cpuThreads: number;
  cpuFrequency: number;
  cpuArchitecture: string;
  totalRam: number;
  availableRam: number;
  dedicatedConnectedGpu: unknown[];
  connectedStorageDevices: unknown[];
  gpuProbeFailed: boolean;
}
export interface ExportProgress {
  stageKey: string;
  format: string | null;
  percent: number;
  detail: string | null;
}
export interface UpdateInfo {
  version: string;
  notes: string | null;
  pubDateUnixSeconds: number | null;
}
export interface SplatFile {
  filePath: string;
}

export interface AppState {
  loadedProject: LoadedProject;
  projectList: ProjectListEntry[];
  knownTags: string[];
  settings: AppSettings;
  pipelineSchemas: Record<string, PipelineSchema>;
  hardwareInfo: HardwareInfo;
  hardwareCapability: unknown;
  applicationViewerScreen: ApplicationViewerScreen;
  reconstructionRunningChunkId: string | null;
  busyDoingExport: boolean;
  exportProgress: ExportProgress | null;
  projectWideBusyLock: boolean;
  liveSplatPreviewEnabled: boolean;
  livePreviewSplat: SplatFile | null;
  liveTrainingSplat: SplatFile | null;
  splatViewRevision: number;
  georeferenceCardRequest: unknown;
  bootstrapSequenceFinished: boolean;
  startupDataLoaded: boolean;
  loadingScreenFinished: boolean;
  availableUpdate: UpdateInfo | null;
  availableUpdateAutoShownThisSession: boolean;
  hardwareNoticeShownThisSession: boolean;
  updateCheckedThisSession: boolean;
  store: StoreHandle | null;
  loadedProjectStore: StoreHandle | null;
}

export function initialState(): AppState {
  return {
    loadedProject: emptyLoadedProject(),
    projectList: [],
    knownTags: [],
    settings: AppSettingsSchema.parse({ startFullscreen: false, useMultipleGpus: false }),
    pipelineSchemas: { [DEFAULT_PRESET]: defaultPipelineSchema() },
    hardwareInfo: {
      osName: "",
      osVersion: "",
      kernelVersion: "",
      cpuName: "",
      cpuCores: 0,
      cpuThreads: 0,
      cpuFrequency: 0,
      cpuArchitecture: "",
      totalRam: 0,
      availableRam: 0,
      dedicatedConnectedGpu: [],
      connectedStorageDevices: [],
      gpuProbeFailed: false,
    },
    hardwareCapability: null,
    applicationViewerScreen: "SPLATTED_SCREEN",
    reconstructionRunningChunkId: null,
    busyDoingExport: false,
    exportProgress: null,
    projectWideBusyLock: false,
    liveSplatPreviewEnabled: false,
    livePreviewSplat: null,
    liveTrainingSplat: null,
    splatViewRevision: 0,
    georeferenceCardRequest: null,
    bootstrapSequenceFinished: false,
    startupDataLoaded: false,
    loadingScreenFinished: false,
    availableUpdate: null,
    availableUpdateAutoShownThisSession: false,
    hardwareNoticeShownThisSession: false,
    updateCheckedThisSession: false,
    store: null,
    loadedProjectStore: null,
  };
}

type Change = Partial<AppState>;

// ---- helpers ---------------------------------------------------------

export function normaliseTag(tag: string): string {
  return tag.trim().toLowerCase();
}
const withOnce = (list: readonly string[], item: string) => (list.includes(item) ? [...list] : [...list, item]);
const without = (list: readonly string[], item: string) => list.filter((entry) => entry !== item);

function updateEntry(state: AppState, id: string, change: (entry: ProjectListEntry) => ProjectListEntry) {
  return state.projectList.map((entry) => (entry.projectId === id ? change(entry) : entry));
}

function imageTotals(chunks: readonly ProjectChunk[]) {
  const makes: string[] = [];
  let totalImages = 0;
  for (const chunk of chunks) {
    totalImages += chunk.imageExtractedInformationList.length;
    for (const image of chunk.imageExtractedInformationList) {
      if (image.cameraMakeModel !== "" && !makes.includes(image.cameraMakeModel)) makes.push(image.cameraMakeModel);
    }
  }
  return { totalImages, totalSizeBytes: 0, imageOriginDeviceTypes: makes };
}

// The open project's list entry recomputed from its segments.
function aggregate(state: AppState, project: LoadedProject): ProjectListEntry[] {
  if (project.projectId === "" || !state.projectList.some((entry) => entry.projectId === project.projectId)) {
    return state.projectList;
  }
  const totals = imageTotals(project.chunkList);
  return updateEntry(state, project.projectId, (entry) => ({
    ...entry,
    ...totals,
    projectLastModifiedUnixTimestamp: Date.now(),
  }));
}

// The open project replaced by `project`, with the aggregates.
function withProject(state: AppState, project: LoadedProject, extra: Change = {}): Change {
  return { loadedProject: project, projectList: aggregate(state, project), ...extra };
}

function chunkById(project: LoadedProject, id: string) {
  return project.chunkList.find((chunk) => chunk.chunkId === id);
}

function replaceChunk(project: LoadedProject, chunk: ProjectChunk): LoadedProject {
  return {
    ...project,
    chunkList: project.chunkList.map((existing) => (existing.chunkId === chunk.chunkId ? chunk : existing)),
  };
}

// The screen when a product screen shows nothing of the selection.
function screenFallback(project: LoadedProject, screen: ApplicationViewerScreen): ApplicationViewerScreen {
  if (!isProductScreen(screen)) return screen;
  const shown = project.selectedChunkIdList.some((id) => {
    const chunk = chunkById(project, id);
    return chunk !== undefined && hasProduct(chunk, screen);
  });
  return shown ? screen : "EMPTY_SCREEN";
}

const UNLOCK: Change = {
  projectWideBusyLock: false,
  reconstructionRunningChunkId: null,
  busyDoingExport: false,
  exportProgress: null,
  livePreviewSplat: null,
  liveTrainingSplat: null,
};

const ZERO_PROGRESS: ChunkReconstructionProgress = {
  currentImageFeatureExtraction: 0,
  currentPairMatching: 0,
  totalImages: 0,
  averageFeaturesPerImage: 0,
  totalMatches: 0,
  totalPairs: 0,
  imagesRegisteredInModel: 0,
};

const MAX_EXPORT_DESTINATIONS = 5;

// ---- project list and tags ------------------------------------------

export interface AddProjectOptions {
  tags?: string[];
  pipelineSchema?: PipelineSchema;
  pipelineSchemaBaseName?: string;
  pipelineSpecific?: PipelineSpecific;
  pipelineEnabled?: boolean;
}

// Answers the change and the new project's id.
export function addProject(
  state: AppState,
  name: string,
  rootPath: string,
  options: AddProjectOptions = {},
): { change: Change; id: string } {
  const id = crypto.randomUUID();
  const now = Date.now();
  const tags: string[] = [];
  let knownTags = state.knownTags;
  for (const tag of (options.tags ?? []).map(normaliseTag)) {
    if (tag === "" || tags.includes(tag)) continue;
    tags.push(tag);
    knownTags = withOnce(knownTags, tag);
  }
  let pipelineSchemaName = options.pipelineSchemaBaseName || DEFAULT_PRESET;
  let pipelineSchemas = state.pipelineSchemas;
  if (options.pipelineSchema) {
    pipelineSchemaName = PROJECT_PRESET_PREFIX + id;
    pipelineSchemas = { ...pipelineSchemas, [pipelineSchemaName]: options.pipelineSchema };
  }
  const pipelineSpecific = options.pipelineSpecific ?? {
    ...emptyPipelineSpecific(),
    reconstruction: { targetInputPath: rootPath },
  };
  const entry: ProjectListEntry = {
    projectLoaded: false,
    projectName: name,
    projectId: id,
    projectRootPath: rootPath,
    projectCreateUnixTimestamp: now,
    projectLastModifiedUnixTimestamp: now,
    tags,
    totalImages: 0,
    totalSizeBytes: 0,
    imageOriginDeviceTypes: [],
    pipelineSchemaName,
    pipelineSpecific,
    pipelineEnabled: options.pipelineEnabled ?? false,
    imported: false,
  };
  return { change: { projectList: [...state.projectList, entry], knownTags, pipelineSchemas }, id };
}

export interface ImportedProjectOptions {
  tags?: string[];
  pipelineSchemaName?: string;
  pipelineSchema?: PipelineSchema;
  pipelineEnabled?: boolean;
}

export function addImportedProject(state: AppState, project: LoadedProject, options: ImportedProjectOptions = {}): Change {
  if (state.projectList.some((entry) => entry.projectId === project.projectId)) return {};
  let pipelineSchemas = state.pipelineSchemas;
  let pipelineSchemaName = options.pipelineSchemaName ?? DEFAULT_PRESET;
  if (options.pipelineSchema && pipelineSchemaName.startsWith(PROJECT_PRESET_PREFIX)) {
    pipelineSchemas = { ...pipelineSchemas, [pipelineSchemaName]: options.pipelineSchema };
  } else if (!(pipelineSchemaName in pipelineSchemas)) {
    pipelineSchemaName = DEFAULT_PRESET;
  }
  const tags = [...new Set((options.tags ?? []).map(normaliseTag).filter((tag) => tag !== ""))];
  const knownTags = tags.reduce(withOnce, state.knownTags);
  const entry: ProjectListEntry = {
    projectLoaded: false,
    projectName: project.projectName,
    projectId: project.projectId,
    projectRootPath: project.projectRootPath,
    projectCreateUnixTimestamp: project.projectCreateUnixTimestamp,
    projectLastModifiedUnixTimestamp: project.projectLastModifiedUnixTimestamp,
    tags,
    ...imageTotals(project.chunkList),
    pipelineSchemaName,
    pipelineSpecific: emptyPipelineSpecific(),
    pipelineEnabled: options.pipelineEnabled ?? false,
    imported: true,
  };
  return { projectList: [...state.projectList, entry], knownTags, pipelineSchemas };
}

export function deleteProject(state: AppState, id: string): Change {
  const pipelineSchemas = { ...state.pipelineSchemas };
  const own = PROJECT_PRESET_PREFIX + id;
  if (own !== DEFAULT_PRESET) delete pipelineSchemas[own];
  return { projectList: state.projectList.filter((entry) => entry.projectId !== id), pipelineSchemas };
}

export function addTagToProject(state: AppState, id: string, tag: string): Change {
  const normal = normaliseTag(tag);
  if (normal === "") return {};
  return {
    projectList: updateEntry(state, id, (entry) => ({ ...entry, tags: withOnce(entry.tags, normal) })),
    knownTags: withOnce(state.knownTags, normal),
  };
}

export function removeTagFromProject(state: AppState, id: string, tag: string): Change {
  const normal = normaliseTag(tag);
  return {
    projectList: updateEntry(state, id, (entry) => ({ ...entry, tags: without(entry.tags, normal) })),
    knownTags: normal === "" ? state.knownTags : withOnce(state.knownTags, normal),
  };
}

export function addKnownTag(state: AppState, tag: string): Change {
  const normal = normaliseTag(tag);
  return normal === "" ? {} : { knownTags: withOnce(state.knownTags, normal) };
}

export function removeKnownTag(state: AppState, tag: string): Change {
  const normal = normaliseTag(tag);
  return {
    knownTags: without(state.knownTags, normal),
    projectList: state.projectList.map((entry) => ({ ...entry, tags: without(entry.tags, normal) })),
  };
}

export const setSavedProjects = (_: AppState, projectList: ProjectListEntry[]): Change => ({ projectList });
export const setKnownTags = (_: AppState, knownTags: string[]): Change => ({ knownTags });
export const setSettings = (_: AppState, settings: AppSettings): Change => ({ settings });
export const setPipelineSchemas = (_: AppState, stored: Record<string, PipelineSchema>): Change => ({
  pipelineSchemas: { [DEFAULT_PRESET]: defaultPipelineSchema(), ...stored },
});
export const upsertPipelineSchema = (state: AppState, name: string, preset: PipelineSchema): Change => ({
  pipelineSchemas: { ...state.pipelineSchemas, [name]: preset },
});

// ---- settings ----------------------------------------------------------

const setting =
  <K extends keyof AppSettings>(key: K) =>
  (state: AppState, value: AppSettings[K]): Change => ({ settings: { ...state.settings, [key]: value } });
export const setUseMultipleGpus = setting("useMultipleGpus");
export const setBetaEnrollment = setting("betaEnrollment");
export const setOsNotifications = setting("osNotifications");
export const setReportBranding = setting("reportBranding") as (state: AppState, value: ReportBranding) => Change;
export const setLanguage = setting("language") as (state: AppState, value: LanguageSetting) => Change;
export const addGeoidModel = (state: AppState, model: GeoidModel): Change => ({
  settings: { ...state.settings, geoidModels: [...state.settings.geoidModels, model] },
});
export const removeGeoidModel = (state: AppState, id: string): Change => ({
  settings: { ...state.settings, geoidModels: state.settings.geoidModels.filter((model) => model.id !== id) },
});

// ---- the open project ----------------------------------------------------

export function setLoadedProject(state: AppState, project: LoadedProject, handle: StoreHandle | null): Change {
  let opened = project;
  let screen: ApplicationViewerScreen = "EMPTY_SCREEN";
  const first = project.selectedChunkIdList[0];
  if (first !== undefined) {
    const chunk = chunkById(project, first);
    if (chunk === undefined) opened = { ...project, selectedChunkIdList: [] };
    else screen = defaultScreenOf(chunk) ?? "EMPTY_SCREEN";
  }
  return withProject(state, opened, { applicationViewerScreen: screen, loadedProjectStore: handle });
}

export const unloadProject = (): Change => ({
  applicationViewerScreen: "PROJECT_ADMINISTRATION_SCREEN",
  loadedProject: emptyLoadedProject(),
  loadedProjectStore: null,
});

export function addProjectChunk(state: AppState, chunk: ProjectChunk): Change {
  const project = {
    ...state.loadedProject,
    chunkList: [...state.loadedProject.chunkList, chunk],
    selectedChunkIdList: [chunk.chunkId],
  };
  return withProject(state, project, { projectWideBusyLock: false });
}

export const updateProjectChunk = (state: AppState, chunk: ProjectChunk): Change =>
  withProject(state, replaceChunk(state.loadedProject, chunk));

export function updateProjectChunkName(state: AppState, id: string, name: string): Change {
  const chunk = chunkById(state.loadedProject, id);
  return chunk ? { loadedProject: replaceChunk(state.loadedProject, { ...chunk, chunkName: name }) } : {};
}

function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  const copy = { ...map };
  delete copy[key];
  return copy;
}

export function removeProjectChunk(state: AppState, id: string): Change {
  const old = state.loadedProject;
  const project: LoadedProject = {
    ...old,
    chunkList: old.chunkList.filter((chunk) => chunk.chunkId !== id),
    selectedChunkIdList: without(old.selectedChunkIdList, id),
    chunkReconstructionInfo: withoutKey(old.chunkReconstructionInfo, id),
    previousExportDestinations: withoutKey(old.previousExportDestinations, id),
  };
  return withProject(state, project, {
    applicationViewerScreen: screenFallback(project, state.applicationViewerScreen),
  });
}

export function applyResetAspectsToProjectChunk(state: AppState, id: string, aspects: readonly ResetAspect[]): Change {
  const chunk = chunkById(state.loadedProject, id);
  if (aspects.length === 0 || chunk === undefined) return {};
  let project = replaceChunk(state.loadedProject, resetAspects(chunk, aspects));
  if (aspects.includes("SPARSE")) {
    project = { ...project, chunkReconstructionInfo: withoutKey(project.chunkReconstructionInfo, id) };
  }
  return withProject(state, project, {
    applicationViewerScreen: screenFallback(project, state.applicationViewerScreen),
  });
}

export function setProjectChunkSelected(state: AppState, id: string, selected: boolean): Change {
  const project = state.loadedProject;
  const screen = state.applicationViewerScreen;
  if (!selected) {
    const next = { ...project, selectedChunkIdList: without(project.selectedChunkIdList, id) };
    return { loadedProject: next, applicationViewerScreen: screenFallback(next, screen) };
  }
  const chunk = chunkById(project, id);
  if (chunk === undefined) return {};
  const others = project.selectedChunkIdList.filter((other) => other !== id);
  if (others.length > 0 && isProductScreen(screen) && hasProduct(chunk, screen)) {
    return { loadedProject: { ...project, selectedChunkIdList: withOnce(project.selectedChunkIdList, id) } };
  }
  return {
    loadedProject: { ...project, selectedChunkIdList: [id] },
    applicationViewerScreen: defaultScreenOf(chunk) ?? "EMPTY_SCREEN",
  };
}

export function setProjectChunkView(state: AppState, screen: ApplicationViewerScreen, id: string): Change {
  const project = state.loadedProject;
  const shows = (chunkId: string) => {
    const chunk = chunkById(project, chunkId);
    return chunk !== undefined && hasProduct(chunk, screen);
  };
  let selection = project.selectedChunkIdList.filter(shows);
  if (shows(id)) selection = withOnce(selection, id);
  if (selection.length === 0) return {};
  return { loadedProject: { ...project, selectedChunkIdList: selection }, applicationViewerScreen: screen };
}

export function addExportDestination(state: AppState, chunkId: string, folder: string): Change {
  const project = state.loadedProject;
  const listed = project.previousExportDestinations[chunkId] ?? [];
  if (listed.includes(folder)) return {};
  const destinations = [folder, ...listed].slice(0, MAX_EXPORT_DESTINATIONS);
  return {
    loadedProject: {
      ...project,
      previousExportDestinations: { ...project.previousExportDestinations, [chunkId]: destinations },
    },
  };
}

export function removeExportDestination(state: AppState, chunkId: string, folder: string): Change {
  const project = state.loadedProject;
  const listed = project.previousExportDestinations[chunkId];
  if (listed === undefined) return {};
  return {
    loadedProject: {
      ...project,
      previousExportDestinations: { ...project.previousExportDestinations, [chunkId]: without(listed, folder) },
    },
  };
}

// ---- job locks -------------------------------------------------------------

export const lockProject = (): Change => ({ projectWideBusyLock: true });

export function launchReconstructionProjectChunk(state: AppState, id: string): Change {
  const project = state.loadedProject;
  return {
    projectWideBusyLock: true,
    reconstructionRunningChunkId: id,
    loadedProject: { ...project, chunkReconstructionInfo: { ...project.chunkReconstructionInfo, [id]: { ...ZERO_PROGRESS } } },
  };
}

export const launchGaussianSplatProjectChunk = (): Change => ({
  projectWideBusyLock: true,
  livePreviewSplat: null,
  liveTrainingSplat: null,
  applicationViewerScreen: "SPLATTED_SCREEN",
});

export const launchExport = (): Change => ({
  projectWideBusyLock: true,
  busyDoingExport: true,
  exportProgress: { stageKey: "export.starting", format: null, percent: 0, detail: null },
});

export const unlockProjectBusylock = (): Change => ({ ...UNLOCK });

// ---- result appliers ---------------------------------------------------

function applyResult(state: AppState, chunk: ProjectChunk, extra: Change = {}): Change {
  return withProject(state, replaceChunk(state.loadedProject, chunk), { projectWideBusyLock: false, ...extra });
}

export function addReconstructionToProjectChunk(state: AppState, chunks: readonly ProjectChunk[]): Change {
  let project = state.loadedProject;
  for (const chunk of chunks) {
    project = chunkById(project, chunk.chunkId)
      ? replaceChunk(project, chunk)
      : { ...project, chunkList: [...project.chunkList, chunk] };
  }
  return withProject(state, project, {
    projectWideBusyLock: false,
    reconstructionRunningChunkId: null,
    applicationViewerScreen: "VO_SCREEN",
  });
}

export const addGaussianSplatToProjectChunk = (state: AppState, chunk: ProjectChunk): Change =>
  applyResult(state, chunk, {
    livePreviewSplat: null,
    liveTrainingSplat: null,
    applicationViewerScreen: "SPLATTED_SCREEN",
    splatViewRevision: state.splatViewRevision + 1,
  });

export const addGeoreferenceToProjectChunk = (state: AppState, chunk: ProjectChunk): Change =>
  applyResult(state, chunk, { applicationViewerScreen: "GEOREFERENCED_SCREEN" });

export const updateProjectChunkTilingInfo = (state: AppState, chunk: ProjectChunk): Change =>
  applyResult(state, chunk, { applicationViewerScreen: "ORTHOMOSAIC_SCREEN" });

function byFrame(
  screen: ApplicationViewerScreen,
  local: ApplicationViewerScreen,
  georeferenced: ApplicationViewerScreen,
): ApplicationViewerScreen {
  if (screen === "VO_SCREEN" || screen === "VO_SCREEN_DENSE") return local;
  if (screen === "GEOREFERENCED_SCREEN" || screen === "GEOREFERENCED_SCREEN_DENSE") return georeferenced;
  return screen;
}

export const updateProjectChunkDenseInfo = (state: AppState, chunk: ProjectChunk): Change =>
  applyResult(state, chunk, {
    applicationViewerScreen: byFrame(state.applicationViewerScreen, "VO_SCREEN_DENSE", "GEOREFERENCED_SCREEN_DENSE"),
  });

export const updateProjectChunkMeshInfo = (state: AppState, chunk: ProjectChunk): Change =>
  applyResult(state, chunk, {
    applicationViewerScreen: byFrame(state.applicationViewerScreen, "VO_MESH_SCREEN", "GEOREFERENCED_MESH_SCREEN"),
  });

export const applySplatViewResult = (state: AppState, chunk: ProjectChunk): Change =>
  applyResult(state, chunk, {
    livePreviewSplat: null,
    liveTrainingSplat: null,
    splatViewRevision: state.splatViewRevision + 1,
  });

// ---- start-up and other setters -----------------------------------------

export const setStartupDataLoaded = (): Change => ({
  applicationViewerScreen: "PROJECT_ADMINISTRATION_SCREEN",
  startupDataLoaded: true,
});

export function setExportProgress(_: AppState, stageKey: string, percent: number, format: string | null): Change {
  return { exportProgress: { stageKey, percent, format, detail: null } };
}

export function setExportProgressDetail(state: AppState, detail: string | null): Change {
  return state.exportProgress ? { exportProgress: { ...state.exportProgress, detail } } : {};
}
