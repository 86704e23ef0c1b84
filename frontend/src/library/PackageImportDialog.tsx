// Importing a package as a new project: its summary, a folder for each
// segment whose images were linked, and the import itself.
import { Button, Modal } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, rejectionText } from "../platform/bridge";
import { dialog } from "../platform/plugins";
import { KeyValueStore } from "../platform/keyValueStore";
import { PROJECT_AUTO_SAVE_MS } from "../state/persistence";
import { LoadedProject, PipelineSchema } from "../state/schemas/app";
import { ProjectChunk } from "../state/schemas/chunk";
import { useAppStore } from "../state/store";
import { palette } from "../theme/palette";
import { Caption, DialogHeader } from "../widgets";
import { useScreenFeedback } from "../workstation/feedback";
import { PackageProgressPanel } from "./PackageProgressPanel";
import { FolderCheck, folderPasses, ImportAnswer, PRODUCT_LABEL_KEYS, type BundleSegment, type PackageSummary } from "./packages";
import { closingProps } from "../workstation/lockedDialog";

type FolderState = { folder: string; check: FolderCheck | null };

async function checkFolder(folder: string, segment: BundleSegment): Promise<FolderCheck> {
  return FolderCheck.parse(
    await invoke("check_package_image_folder_command", { folder, images: segment.linkedImages?.images ?? [] }),
  );
}

export function PackageImportDialog({
  packagePath,
  summary,
  onClose,
}: {
  packagePath: string;
  summary: PackageSummary | null;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const feedback = useScreenFeedback();
  const [folders, setFolders] = useState<Record<string, FolderState>>({});
  const [running, setRunning] = useState(false);
  const linked = (summary?.manifest.segments ?? []).filter((segment) => segment.linkedImages);

  const runCheck = async (segment: BundleSegment, folder: string) => {
    setFolders((now) => ({ ...now, [segment.chunkId]: { folder, check: null } }));
    try {
      const check = await checkFolder(folder, segment);
      setFolders((now) => ({ ...now, [segment.chunkId]: { folder, check } }));
      return folderPasses(check);
    } catch (reason) {
      console.error("[ProjectPackage] folder check failed:", rejectionText(reason));
      setFolders((now) => {
        const next = { ...now };
        delete next[segment.chunkId];
        return next;
      });
      return false;
    }
  };

  useEffect(() => {
    setFolders({});
    setRunning(false);
    for (const segment of linked) void runCheck(segment, segment.linkedImages!.originalFolderPath);
    // Checks once per package.
  }, [summary]);

  const passing = (id: string) => {
    const state = folders[id];
    return state?.check ? folderPasses(state.check) : false;
  };
  const choose = async (segment: BundleSegment) => {
    const chosen = await dialog.open({ directory: true, title: t("admin:package.import.folderDialog", { segment: segment.chunkName }) });
    if (typeof chosen !== "string") return;
    if (!(await runCheck(segment, chosen))) return;
    for (const other of linked) if (other.chunkId !== segment.chunkId && !passing(other.chunkId)) void runCheck(other, chosen);
  };

  const start = async () => {
    if (!summary) return;
    setRunning(true);
    try {
      const imageFolders = Object.fromEntries(linked.map((segment) => [segment.chunkId, folders[segment.chunkId]?.folder ?? ""]));
      const answer = ImportAnswer.parse(await invoke("import_project_package_command", { packagePath, imageFolders }));
      if (answer.status === "cancelled") return;
      const built = LoadedProject.safeParse({
        projectId: answer.project.projectId,
        projectName: answer.project.projectName,
        projectRootPath: answer.projectRootPath,
        projectCreateUnixTimestamp: answer.project.projectCreateUnixTimestamp,
        projectLastModifiedUnixTimestamp: answer.project.projectLastModifiedUnixTimestamp,
        selectedChunkIdList: answer.project.selectedChunkIdList,
        chunkList: answer.chunks.map((chunk) => ProjectChunk.parse(chunk)),
        previousExportDestinations: {},
        chunkReconstructionInfo: answer.project.chunkReconstructionInfo,
      });
      if (!built.success) {
        console.error("[ProjectPackage] the imported project is not valid:", built.error.message);
        await invoke("delete_project_files", { projectRootPath: answer.projectRootPath }).catch(() => undefined);
        feedback.error(t("admin:package.import.invalid"));
        return;
      }
      const project = built.data;
      const handle = await KeyValueStore.load(project.projectId, PROJECT_AUTO_SAVE_MS);
      await handle.set(project.projectId, project);
      await handle.save();
      const schema = PipelineSchema.safeParse(answer.project.pipelineSchema);
      useAppStore.getState().addImportedProject(project, {
        tags: answer.project.tags,
        pipelineSchemaName: answer.project.pipelineSchemaName ?? "Default",
        pipelineSchema: schema.success ? schema.data : undefined,
        pipelineEnabled: answer.project.pipelineEnabled,
      });
      feedback.success(t("admin:package.import.done", { name: project.projectName }));
      onClose();
    } catch (reason) {
      feedback.failure(reason, t("admin:package.import.failed"), "[ProjectPackage]");
    } finally {
      setRunning(false);
    }
  };

  const ready = linked.every((segment) => passing(segment.chunkId));
  const status = (segment: BundleSegment) => {
    const state = folders[segment.chunkId];
    if (!state) return t("admin:package.import.noFolder");
    if (!state.check) return t("admin:package.import.checking");
    if (folderPasses(state.check)) return t("admin:package.import.allFound", { count: state.check.imageCount });
    return t("admin:package.import.missing", { missing: state.check.missingCount + state.check.mismatchedCount, total: state.check.imageCount });
  };
  const first = summary?.manifest.segments[0];
  return (
    <Modal
      open={summary !== null}
      width={560}
      centered
      {...closingProps(running, onClose)}
      title={<DialogHeader caption={t("admin:package.caption")} title={t("admin:package.import.title")} />}
      footer={[
        <Button key="cancel" disabled={running} onClick={onClose}>
          {t("common:actions.cancel")}
        </Button>,
        <Button key="import" type="primary" disabled={!ready || running} onClick={() => void start()}>
          {t("admin:package.import.start")}
        </Button>,
      ]}
    >
      {summary && (
        <div data-testid="package-import-dialog" style={{ display: "flex", flexDirection: "column", gap: 8 }}>
          <div style={{ display: "grid", gridTemplateColumns: "120px 1fr", gap: 6 }}>
            <span>{t("admin:package.import.project")}</span>
            <span>{summary.manifest.projectName}</span>
            <span>{t("admin:package.import.segments")}</span>
            <span>{summary.manifest.segments.map((segment) => segment.chunkName).join(", ")}</span>
            <span>{t("admin:package.import.products")}</span>
            <span>{(first?.exportedProducts ?? []).map((product) => t(PRODUCT_LABEL_KEYS[product])).join(", ")}</span>
            <span>{t("admin:package.import.madeWith")}</span>
            <span>{t("admin:package.import.madeWithValue", { version: summary.manifest.appVersion })}</span>
          </div>
          {linked.length > 0 && (
            <>
              <Caption>{t("admin:package.import.imageFolders")}</Caption>
              <div style={{ color: palette.textMid }}>{t("admin:package.import.imageFoldersHint")}</div>
              {linked.map((segment) => {
                const images = segment.linkedImages!;
                const chosen = folders[segment.chunkId]?.folder;
                return (
                  <div key={segment.chunkId} data-testid="linked-segment" style={{ borderTop: `1px solid ${palette.line}`, paddingTop: 6 }}>
                    <strong>{segment.chunkName}</strong>
                    <div>{t("admin:package.import.originally", { name: images.originalFolderName })}</div>
                    <div className="mono">{images.originalFolderPath}</div>
                    {chosen && chosen !== images.originalFolderPath && <div className="mono">→ {chosen}</div>}
                    <div data-testid="folder-status">{status(segment)}</div>
                    <Button size="small" disabled={running} onClick={() => void choose(segment)}>
                      {t("admin:package.import.chooseFolder")}
                    </Button>
                  </div>
                );
              })}
            </>
          )}
          {running && <PackageProgressPanel operation="import" />}
        </div>
      )}
    </Modal>
  );
}
