// The application store: the state of actions.ts in a zustand container.
// Every action applies its pure function whole and notifies subscribers.
import { create } from "zustand";
import * as A from "./actions";
import type { AppState, ExportProgress, HardwareInfo, SplatFile, StoreHandle, UpdateInfo } from "./actions";

type Tail<F> = F extends (state: AppState, ...rest: infer R) => unknown ? R : never;

export interface AppActions {
  addProject(...args: Tail<typeof A.addProject>): string;
  addImportedProject(...args: Tail<typeof A.addImportedProject>): void;
  deleteProject(id: string): void;
  addTagToProject(id: string, tag: string): void;
  removeTagFromProject(id: string, tag: string): void;
  addKnownTag(tag: string): void;
  removeKnownTag(tag: string): void;
  setSavedProjects(...args: Tail<typeof A.setSavedProjects>): void;
  setKnownTags(tags: string[]): void;
  setSettings(...args: Tail<typeof A.setSettings>): void;
  setPipelineSchemas(...args: Tail<typeof A.setPipelineSchemas>): void;
  upsertPipelineSchema(...args: Tail<typeof A.upsertPipelineSchema>): void;
  setUseMultipleGpus(value: boolean): void;
  setBetaEnrollment(value: boolean): void;
  setOsNotifications(value: boolean): void;
  setReportBranding(...args: Tail<typeof A.setReportBranding>): void;
  setLanguage(...args: Tail<typeof A.setLanguage>): void;
  addGeoidModel(...args: Tail<typeof A.addGeoidModel>): void;
  removeGeoidModel(id: string): void;
  setLoadedProject(...args: Tail<typeof A.setLoadedProject>): void;
  unloadProject(): void;
  addProjectChunk(...args: Tail<typeof A.addProjectChunk>): void;
  updateProjectChunk(...args: Tail<typeof A.updateProjectChunk>): void;
  updateProjectChunkName(id: string, name: string): void;
  removeProjectChunk(id: string): void;
  applyResetAspectsToProjectChunk(...args: Tail<typeof A.applyResetAspectsToProjectChunk>): void;
  setProjectChunkSelected(id: string, selected: boolean): void;
  setProjectChunkView(...args: Tail<typeof A.setProjectChunkView>): void;
  addExportDestination(chunkId: string, folder: string): void;
  removeExportDestination(chunkId: string, folder: string): void;
  launchAddProjectChunkFolder(): void;
  launchAddProjectChunkVideo(): void;
  launchGeoreferenceProjectChunkWithNmea(): void;
  launchTilingProjectChunk(): void;
  launchDensifyProjectChunk(): void;
  launchMeshifyProjectChunk(): void;
  launchPointCloudClassification(): void;
  launchSplatViewJob(): void;
  launchReconstructionProjectChunk(id: string): void;
  launchGaussianSplatProjectChunk(): void;
  launchExport(): void;
  unlockProjectBusylock(): void;
  addReconstructionToProjectChunk(...args: Tail<typeof A.addReconstructionToProjectChunk>): void;
  addGaussianSplatToProjectChunk(...args: Tail<typeof A.addGaussianSplatToProjectChunk>): void;
  addGeoreferenceToProjectChunk(...args: Tail<typeof A.addGeoreferenceToProjectChunk>): void;
  updateProjectChunkTilingInfo(...args: Tail<typeof A.updateProjectChunkTilingInfo>): void;
  updateProjectChunkDenseInfo(...args: Tail<typeof A.updateProjectChunkDenseInfo>): void;
  updateProjectChunkMeshInfo(...args: Tail<typeof A.updateProjectChunkMeshInfo>): void;
  applySplatViewResult(...args: Tail<typeof A.applySplatViewResult>): void;
  setStartupDataLoaded(): void;
  setHardwareInfo(info: HardwareInfo): void;
  setHardwareCapability(capability: unknown): void;
  setBootstrapFinished(): void;
  setLoadingScreenFinished(): void;
  setAvailableUpdate(update: UpdateInfo | null): void;
  markHardwareNoticeShown(): void;
  markUpdateChecked(): void;
  markAvailableUpdateAutoShown(): void;
  setLiveSplatPreviewEnabled(value: boolean): void;
  setLivePreviewSplat(splat: SplatFile | null): void;
  setLiveTrainingSplat(splat: SplatFile | null): void;
  requestGeoreferenceCard(request: unknown): void;
  clearGeoreferenceCardRequest(): void;
  setExportProgress(stageKey: string, percent: number, format: string | null): void;
  setExportProgressDetail(detail: string | null): void;
  setApplicationStore(handle: StoreHandle | null): void;
}

export type ApplicationStore = AppState & AppActions;

export function createApplicationStore() {
  return create<ApplicationStore>()((set, get) => {
    // Binds a pure action: (state, ...args) => change.
    const bind =
      <R extends unknown[]>(action: (state: AppState, ...args: R) => Partial<AppState>) =>
      (...args: R) =>
        set(action(get(), ...args));
    const put = (change: Partial<AppState>) => () => set(change);
    const field =
      <K extends keyof AppState>(key: K) =>
      (value: AppState[K]) =>
        set({ [key]: value } as Partial<AppState>);
    return {
      ...A.initialState(),
      addProject: (...args) => {
        const { change, id } = A.addProject(get(), ...args);
        set(change);
        return id;
      },
      addImportedProject: bind(A.addImportedProject),
      deleteProject: bind(A.deleteProject),
      addTagToProject: bind(A.addTagToProject),
      removeTagFromProject: bind(A.removeTagFromProject),
      addKnownTag: bind(A.addKnownTag),
      removeKnownTag: bind(A.removeKnownTag),
      setSavedProjects: bind(A.setSavedProjects),
      setKnownTags: bind(A.setKnownTags),
      setSettings: bind(A.setSettings),
      setPipelineSchemas: bind(A.setPipelineSchemas),
      upsertPipelineSchema: bind(A.upsertPipelineSchema),
      setUseMultipleGpus: bind(A.setUseMultipleGpus),
      setBetaEnrollment: bind(A.setBetaEnrollment),
      setOsNotifications: bind(A.setOsNotifications),
      setReportBranding: bind(A.setReportBranding),
      setLanguage: bind(A.setLanguage),
      addGeoidModel: bind(A.addGeoidModel),
      removeGeoidModel: bind(A.removeGeoidModel),
      setLoadedProject: bind(A.setLoadedProject),
      unloadProject: bind(A.unloadProject),
      addProjectChunk: bind(A.addProjectChunk),
      updateProjectChunk: bind(A.updateProjectChunk),
      updateProjectChunkName: bind(A.updateProjectChunkName),
      removeProjectChunk: bind(A.removeProjectChunk),
      applyResetAspectsToProjectChunk: bind(A.applyResetAspectsToProjectChunk),
      setProjectChunkSelected: bind(A.setProjectChunkSelected),
      setProjectChunkView: bind(A.setProjectChunkView),
      addExportDestination: bind(A.addExportDestination),
      removeExportDestination: bind(A.removeExportDestination),
      launchAddProjectChunkFolder: bind(A.lockProject),
      launchAddProjectChunkVideo: bind(A.lockProject),
      launchGeoreferenceProjectChunkWithNmea: bind(A.lockProject),
      launchTilingProjectChunk: bind(A.lockProject),
      launchDensifyProjectChunk: bind(A.lockProject),
      launchMeshifyProjectChunk: bind(A.lockProject),
      launchPointCloudClassification: bind(A.lockProject),
      launchSplatViewJob: bind(A.lockProject),
      launchReconstructionProjectChunk: bind(A.launchReconstructionProjectChunk),
      launchGaussianSplatProjectChunk: bind(A.launchGaussianSplatProjectChunk),
      launchExport: bind(A.launchExport),
      unlockProjectBusylock: bind(A.unlockProjectBusylock),
      addReconstructionToProjectChunk: bind(A.addReconstructionToProjectChunk),
      addGaussianSplatToProjectChunk: bind(A.addGaussianSplatToProjectChunk),
      addGeoreferenceToProjectChunk: bind(A.addGeoreferenceToProjectChunk),
      updateProjectChunkTilingInfo: bind(A.updateProjectChunkTilingInfo),
      updateProjectChunkDenseInfo: bind(A.updateProjectChunkDenseInfo),
      updateProjectChunkMeshInfo: bind(A.updateProjectChunkMeshInfo),
      applySplatViewResult: bind(A.applySplatViewResult),
      setStartupDataLoaded: bind(A.setStartupDataLoaded),
      setHardwareInfo: field("hardwareInfo"),
      setHardwareCapability: field("hardwareCapability"),
      setBootstrapFinished: put({ bootstrapSequenceFinished: true }),
      setLoadingScreenFinished: put({ loadingScreenFinished: true }),
      setAvailableUpdate: field("availableUpdate"),
      markHardwareNoticeShown: put({ hardwareNoticeShownThisSession: true }),
      markUpdateChecked: put({ updateCheckedThisSession: true }),
      markAvailableUpdateAutoShown: put({ availableUpdateAutoShownThisSession: true }),
      setLiveSplatPreviewEnabled: field("liveSplatPreviewEnabled"),
      setLivePreviewSplat: field("livePreviewSplat"),
      setLiveTrainingSplat: field("liveTrainingSplat"),
      requestGeoreferenceCard: field("georeferenceCardRequest"),
      clearGeoreferenceCardRequest: put({ georeferenceCardRequest: null }),
      setExportProgress: bind(A.setExportProgress),
      setExportProgressDetail: bind(A.setExportProgressDetail),
      setApplicationStore: field("store"),
    };
  });
}

export const useAppStore = createApplicationStore();
export type { ExportProgress };
