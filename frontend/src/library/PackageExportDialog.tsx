// Exporting a project as a package: the segments of one frame, their
// shared products and the image mode.
import { Button, Checkbox, Modal, Radio, Tooltip } from "antd";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../platform/bridge";
import { dialog } from "../platform/plugins";
import { KeyValueStore } from "../platform/keyValueStore";
import { PROJECT_AUTO_SAVE_MS } from "../state/persistence";
import { emptyLoadedProject, LoadedProject, PROJECT_PRESET_PREFIX, type ProjectListEntry } from "../state/schemas/app";
import { frameOf } from "../state/segments";
import { useAppStore } from "../state/store";
import { palette } from "../theme/palette";
import { Badge, Caption, DialogHeader } from "../widgets";
import { useScreenFeedback } from "../workstation/feedback";
import { closingProps } from "../workstation/lockedDialog";
import { PackageProgressPanel } from "./PackageProgressPanel";
import {
  ExportAnswer,
  hasExtractedFrames,
  packageFileName,
  preselectedSegments,
  PRODUCT_LABEL_KEYS,
  productRows,
  segmentRowState,
  type Product,
} from "./packages";

type Read = { kind: "loading" } | { kind: "failed" } | { kind: "ready"; project: LoadedProject };

async function readProject(entry: ProjectListEntry): Promise<LoadedProject | undefined> {
  const open = useAppStore.getState().loadedProject;
  if (open.projectId === entry.projectId) return open;
  const handle = await KeyValueStore.load(entry.projectId, PROJECT_AUTO_SAVE_MS);
  const raw = await handle.get(entry.projectId);
  if (raw === undefined) {
    return { ...emptyLoadedProject(), projectId: entry.projectId, projectName: entry.projectName, projectRootPath: entry.projectRootPath };
  }
  const parsed = LoadedProject.safeParse(raw);
  return parsed.success ? parsed.data : undefined;
}

export function PackageExportDialog({ entry, onClose }: { entry: ProjectListEntry | null; onClose: () => void }) {
  const { t } = useTranslation();
  const feedback = useScreenFeedback();
  const [read, setRead] = useState<Read>({ kind: "loading" });
  const [selected, setSelected] = useState<string[]>([]);
  const [ticks, setTicks] = useState<Product[]>([]);
  const [imageMode, setImageMode] = useState<"copy" | "link">("copy");
  const [running, setRunning] = useState(false);

  useEffect(() => {
    setRead({ kind: "loading" });
    setTicks([]);
    setImageMode("copy");
    setRunning(false);
    if (!entry) return;
    let live = true;
    readProject(entry).then(
      (project) => {
        if (!live) return;
        if (!project) return setRead({ kind: "failed" });
        setRead({ kind: "ready", project });
        setSelected(preselectedSegments(project.chunkList));
      },
      () => live && setRead({ kind: "failed" }),
    );
    return () => {
      live = false;
    };
  }, [entry]);

  const chunks = read.kind === "ready" ? read.project.chunkList : [];
  const chosenChunks = useMemo(() => chunks.filter((chunk) => selected.includes(chunk.chunkId)), [chunks, selected]);
  const { rows, chosen, someNotShared } = productRows(chosenChunks, ticks);
  const pipelines = useAppStore((s) => s.pipelineSchemas);

  const start = async () => {
    if (read.kind !== "ready" || !entry) return;
    const project = read.project;
    const destination = await dialog.save({
      title: t("admin:package.export.saveTitle"),
      defaultPath: packageFileName(project.projectName),
      filters: [{ name: t("admin:package.filter"), extensions: ["zip"] }],
    });
    if (typeof destination !== "string") return;
    const preset = entry.pipelineSchemaName;
    const request = {
      project: {
        projectId: project.projectId,
        projectName: project.projectName,
        projectCreateUnixTimestamp: Math.round(project.projectCreateUnixTimestamp),
        projectLastModifiedUnixTimestamp: Math.round(project.projectLastModifiedUnixTimestamp),
        tags: entry.tags,
        chunkIdList: [],
        selectedChunkIdList: project.selectedChunkIdList,
        chunkReconstructionInfo: project.chunkReconstructionInfo,
        pipelineSchemaName: preset,
        pipelineEnabled: entry.pipelineEnabled,
        pipelineSchema: preset.startsWith(PROJECT_PRESET_PREFIX) ? (pipelines[preset] ?? null) : null,
      },
      projectChunks: chosenChunks,
      products: chosen,
      imageMode,
      destination,
    };
    setRunning(true);
    try {
      const answer = ExportAnswer.parse(await invoke("export_project_package_command", { request }));
      if (answer.status === "done") {
        feedback.success(t("admin:package.export.done", { path: answer.packagePath }));
        onClose();
      }
    } catch (reason) {
      feedback.failure(reason, t("admin:package.export.failed"), "[ProjectPackage]");
    } finally {
      setRunning(false);
    }
  };

  const toggleSegment = (id: string, on: boolean) =>
    setSelected((current) => (on ? [...current, id] : current.filter((other) => other !== id)));
  const toggleProduct = (product: Product, on: boolean) =>
    setTicks((current) => (on ? [...current, product] : current.filter((other) => other !== product)));
  const reconstructed = chunks.some((chunk) => chunk.reconstructionInfo.isReconstructed);

  return (
    <Modal
      open={entry !== null}
      width={560}
      centered
      {...closingProps(running, onClose)}
      title={<DialogHeader caption={t("admin:package.caption")} title={t("admin:package.export.title")} />}
      footer={[
        <Button key="cancel" disabled={running} onClick={onClose}>
          {t("common:actions.cancel")}
        </Button>,
        <Button key="export" type="primary" disabled={read.kind !== "ready" || selected.length === 0 || running} onClick={() => void start()}>
          {t("admin:package.export.start")}
        </Button>,
      ]}
    >
      <div data-testid="package-export-dialog" style={{ display: "flex", flexDirection: "column", gap: 10 }}>
        <div style={{ color: palette.textMid }}>{entry?.projectName}</div>
        {read.kind === "loading" && <div>{t("admin:package.export.loading")}</div>}
        {read.kind === "failed" && <div role="alert">{t("admin:package.export.unreadable", { name: entry?.projectName })}</div>}
        {read.kind === "ready" && !reconstructed && <div>{t("admin:package.export.nothing")}</div>}
        {read.kind === "ready" && reconstructed && (
          <>
            <Caption>{t("admin:package.export.segments")}</Caption>
            {chunks.map((chunk) => {
              const state = segmentRowState(chunk, chosenChunks);
              const tip = state === "notReconstructed" ? t("admin:package.export.notReconstructed") : state === "otherFrame" ? t("admin:package.export.mixedFrames") : undefined;
              return (
                <Tooltip key={chunk.chunkId} title={tip}>
                  <Checkbox
                    checked={selected.includes(chunk.chunkId)}
                    disabled={running || state !== "selectable"}
                    onChange={(event) => toggleSegment(chunk.chunkId, event.target.checked)}
                  >
                    {chunk.chunkName} {frameOf(chunk) === "georeferenced" && <Badge>{t("admin:package.export.georeferenced")}</Badge>}
                    {state === "notReconstructed" && <span style={{ color: palette.textLo }}> {t("admin:package.export.notReconstructed")}</span>}
                  </Checkbox>
                </Tooltip>
              );
            })}
            <Caption>{t("admin:package.export.products")}</Caption>
            {rows.map((row) => (
              <Tooltip
                key={row.product}
                title={!row.shared ? t("admin:package.export.notShared") : row.implied ? t("admin:package.export.implied") : undefined}
              >
                <Checkbox
                  data-product={row.product}
                  checked={row.ticked}
                  disabled={running || !row.shared || row.implied}
                  onChange={(event) => toggleProduct(row.product, event.target.checked)}
                >
                  {t(PRODUCT_LABEL_KEYS[row.product])}
                </Checkbox>
              </Tooltip>
            ))}
            {someNotShared && <div style={{ color: palette.textLo }}>{t("admin:package.export.notShared")}</div>}
            <Caption>{t("admin:package.export.images")}</Caption>
            <Radio.Group value={imageMode} disabled={running} onChange={(event) => setImageMode(event.target.value)}>
              <Radio value="copy">
                {t("admin:package.export.copy")}
                <div style={{ color: palette.textLo }}>{t("admin:package.export.copyHint")}</div>
              </Radio>
              <Radio value="link">
                {t("admin:package.export.link")}
                <div style={{ color: palette.textLo }}>{t("admin:package.export.linkHint")}</div>
              </Radio>
            </Radio.Group>
            {chosenChunks.some(hasExtractedFrames) && <div>{t("admin:package.export.framesIncluded")}</div>}
          </>
        )}
        {running && <PackageProgressPanel operation="export" />}
      </div>
    </Modal>
  );
}
