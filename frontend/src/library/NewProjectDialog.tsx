// Creating a project: a name, tags and the project data folder (chosen or
// dropped on the window).
import { App, Button, Input, Modal, Select, Switch } from "antd";
import { useEffect, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { fs } from "../platform/plugins";
import { dialog } from "../platform/plugins";
import { DEFAULT_PRESET, emptyPipelineSpecific } from "../state/schemas/app";
import { useAppStore } from "../state/store";
import { palette } from "../theme/palette";
import { Caption, DialogHeader, useFolderDropHook } from "../widgets";
import { cleanTags, tagOptions } from "./library";

async function isFolder(path: string) {
  try {
    return (await fs.stat(path)).isDirectory;
  } catch {
    return false;
  }
}

export function NewProjectDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const projects = useAppStore((s) => s.projectList);
  const knownTags = useAppStore((s) => s.knownTags);
  const [name, setName] = useState("");
  const [tags, setTags] = useState<string[]>([]);
  const [folder, setFolder] = useState<string | null>(null);
  useEffect(() => {
    setName("");
    setTags([]);
    setFolder(null);
  }, [open]);

  const dragging = useFolderDropHook(open, (paths) => {
    void (async () => {
      for (const path of paths) {
        if (await isFolder(path)) return setFolder(path);
      }
      void message.warning(t("admin:newProject.dropFolder"));
    })();
  });

  const choose = async () => {
    const chosen = await dialog.open({ directory: true, title: t("admin:newProject.folderDialog") });
    if (typeof chosen === "string") setFolder(chosen);
  };
  const create = () => {
    if (!folder || name.trim() === "") return;
    const trimmed = name.trim();
    useAppStore.getState().addProject(trimmed, folder, {
      tags: cleanTags(tags),
      pipelineSchemaBaseName: DEFAULT_PRESET,
      pipelineSpecific: { ...emptyPipelineSpecific(), reconstruction: { targetInputPath: folder } },
      pipelineEnabled: false,
    });
    void message.success(t("admin:messages.created", { name: trimmed }));
    onClose();
  };
  const options = tagOptions(projects, knownTags);
  return (
    <Modal
      open={open}
      width={720}
      centered
      onCancel={onClose}
      title={<DialogHeader caption={t("admin:newProject.caption")} title={t("admin:newProject.title")} />}
      footer={[
        <Button key="cancel" onClick={onClose}>
          {t("common:actions.cancel")}
        </Button>,
        <Button key="continue" type="primary" disabled={!folder || name.trim() === ""} onClick={create}>
          {t("admin:newProject.continue")}
        </Button>,
      ]}
    >
      <div data-testid="new-project-dialog" style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        <label>
          {t("admin:newProject.name")}
          <Input aria-label={t("admin:newProject.name")} value={name} placeholder={t("admin:newProject.namePlaceholder")} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          {t("admin:newProject.tags")}
          <Select
            mode="tags"
            aria-label={t("admin:newProject.tags")}
            style={{ width: "100%" }}
            value={tags}
            tokenSeparators={[",", " "]}
            onChange={(value: string[]) => setTags(cleanTags(value))}
            options={options.map((tag) => ({ value: tag, label: tag }))}
            notFoundContent={options.length === 0 ? t("admin:newProject.noTags") : undefined}
          />
        </label>
        <div>
          <div>{t("admin:newProject.folder")}</div>
          <div
            data-testid="project-folder"
            style={{ border: `1px dashed ${dragging ? palette.cyan : palette.lineHi}`, padding: 12, display: "flex", gap: 8, alignItems: "center" }}
          >
            {folder ? (
              <>
                <span className="mono" style={{ flex: 1 }}>
                  {folder}
                </span>
                <Button size="small" onClick={() => void choose()}>
                  {t("admin:newProject.changeFolder")}
                </Button>
                <Button size="small" onClick={() => setFolder(null)}>
                  {t("admin:newProject.clear")}
                </Button>
              </>
            ) : (
              <>
                <span style={{ flex: 1, color: palette.textLo }}>{t("admin:newProject.folderEmpty")}</span>
                <Button size="small" onClick={() => void choose()}>
                  {t("admin:newProject.selectFolder")}
                </Button>
              </>
            )}
          </div>
        </div>
        <Caption>{t("admin:newProject.pipeline")}</Caption>
        <div style={{ color: palette.textMid }}>
          <Trans i18nKey="admin:newProject.pipelineNote" components={{ preset: <strong>{t("admin:newProject.defaultPreset")}</strong> }} />
        </div>
        <label style={{ display: "flex", gap: 8, alignItems: "center" }}>
          <Switch checked={false} disabled aria-label={t("admin:newProject.enablePipeline")} />
          {t("admin:newProject.enablePipeline")}
        </label>
      </div>
    </Modal>
  );
}
