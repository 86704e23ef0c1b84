// Help and support: links to the maker's resources and the support case,
// a zip of diagnostics, chosen images and attached files in Downloads.
import { Button, Input, Modal, Radio, Select } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, rejectionText } from "../platform/bridge";
import { appVersion, dialog, folders, opener } from "../platform/plugins";
import { useAppStore } from "../state/store";
import { palette } from "../theme/palette";
import { Badge, Caption, DialogHeader } from "../widgets";
import { useScreenFeedback } from "./feedback";
import { osGpuSummary } from "./hardware";
import { LINKS, mailTo } from "./links";
import { fileName, IMAGE_SCOPES, MAX_DESCRIPTION, pickImages, supportCaseOf, type ImageScope } from "./workstation";

function Card({ title, subtitle, tag, onClick, disabled }: { title: string; subtitle: string; tag: string; onClick?: () => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      disabled={disabled}
      onClick={onClick}
      style={{
        textAlign: "left",
        padding: 12,
        border: `1px solid ${palette.line}`,
        background: palette.ink1,
        cursor: disabled ? "not-allowed" : "pointer",
        opacity: disabled ? 0.5 : 1,
        display: "flex",
        flexDirection: "column",
        gap: 4,
      }}
    >
      <strong>{title}</strong>
      <span style={{ color: palette.textMid }}>{subtitle}</span>
      <Badge>{tag}</Badge>
    </button>
  );
}

export function HelpSupportDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const feedback = useScreenFeedback();
  const project = useAppStore((s) => s.loadedProject);
  const hardware = useAppStore((s) => s.hardwareInfo);
  const [description, setDescription] = useState("");
  const [scope, setScope] = useState<ImageScope>("none");
  const [segmentIds, setSegmentIds] = useState<string[]>([]);
  const [attachments, setAttachments] = useState<string[]>([]);
  const [result, setResult] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (open) setSegmentIds(useAppStore.getState().loadedProject.selectedChunkIdList);
    else {
      setDescription("");
      setScope("none");
      setAttachments([]);
      setResult(null);
    }
  }, [open]);

  const visit = (url: string) => void opener.openUrl(url).catch((reason) => console.error("opening failed:", rejectionText(reason)));
  const imageCount = project.chunkList
    .filter((chunk) => segmentIds.includes(chunk.chunkId))
    .reduce((sum, chunk) => sum + pickImages(chunk.imageExtractedInformationList.map((image) => image.path), scope).length, 0);

  const attach = async () => {
    try {
      const chosen = await dialog.open({ multiple: true });
      const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      setAttachments((current) => [...current, ...paths.filter((path, i) => !current.includes(path) && paths.indexOf(path) === i)]);
    } catch (reason) {
      feedback.errorMessage(t("help:supportCase.attachFailed", { error: rejectionText(reason) }));
    }
  };

  const generate = async () => {
    setBusy(true);
    try {
      const version = await appVersion().catch(() => "");
      const request = { description, segmentIds, scope, attachments };
      const { diagnosticsJson, imagePaths } = supportCaseOf(request, project, hardware, version, new Date());
      const path = await invoke<string>("generate_support_case_command", { diagnosticsJson, imagePaths, attachmentPaths: attachments });
      setResult(path);
      feedback.success(t("help:supportCase.saved"));
    } catch (reason) {
      feedback.errorMessage(t("help:supportCase.failed", { error: rejectionText(reason) }));
    } finally {
      setBusy(false);
    }
  };

  const openDownloads = async () => {
    try {
      await opener.openPath((await folders()).downloads);
    } catch (reason) {
      feedback.errorMessage(t("help:supportCase.openDownloadsFailed", { error: rejectionText(reason) }));
    }
  };

  return (
    <Modal
      open={open}
      width={1080}
      centered
      onCancel={onClose}
      footer={null}
      title={<DialogHeader caption={t("help:modal.caption")} title={t("help:modal.title")} />}
    >
      <div data-testid="help-dialog" style={{ display: "flex", flexDirection: "column", gap: 16 }}>
        <p>{t("help:modal.intro")}</p>
        <div style={{ display: "grid", gridTemplateColumns: "repeat(5, 1fr)", gap: 8 }}>
          <Card title={t("help:resources.documentation.title")} subtitle={t("help:resources.documentation.subtitle")} tag={t("help:resources.documentation.tag")} onClick={() => visit(LINKS.documentation)} />
          <Card title={t("help:resources.homepage.title")} subtitle={t("help:resources.homepage.subtitle")} tag={t("help:resources.homepage.tag")} onClick={() => visit(LINKS.homepage)} />
          <Card title={t("help:resources.forum.title")} subtitle={t("help:resources.forum.subtitle")} tag={t("help:resources.forum.tag")} disabled />
          <Card title={t("help:resources.portal.title")} subtitle={t("help:resources.portal.subtitle")} tag={t("help:resources.portal.tag")} onClick={() => visit(LINKS.supportPortal)} />
          <Card title={t("help:resources.email.title")} subtitle={LINKS.supportEmail} tag={t("help:resources.email.tag")} onClick={() => visit(mailTo(LINKS.supportEmail))} />
        </div>
        <Caption>{t("help:supportCase.title")}</Caption>
        <label>
          {t("help:supportCase.describe")}
          <Input.TextArea
            rows={4}
            maxLength={MAX_DESCRIPTION}
            showCount
            value={description}
            aria-label={t("help:supportCase.describe")}
            onChange={(event) => setDescription(event.target.value)}
          />
        </label>
        <Caption>{t("help:diagnostics.title")}</Caption>
        <div style={{ display: "grid", gridTemplateColumns: "160px 1fr", gap: 8 }}>
          <span>{t("help:diagnostics.osGpu")}</span>
          <span>{osGpuSummary(hardware) ?? "—"}</span>
          <span>{t("help:diagnostics.project")}</span>
          <span>{project.projectName || "—"}</span>
          <span>{t("help:diagnostics.segments")}</span>
          <Select
            mode="multiple"
            value={segmentIds}
            onChange={setSegmentIds}
            aria-label={t("help:diagnostics.segments")}
            options={project.chunkList.map((chunk) => ({ value: chunk.chunkId, label: chunk.chunkName }))}
          />
          <span>{t("help:diagnostics.logTrail")}</span>
          <span>{t("help:diagnostics.logTrailValue")}</span>
          <span>{t("help:diagnostics.images")}</span>
          <span>
            <Radio.Group value={scope} onChange={(event) => setScope(event.target.value)}>
              {IMAGE_SCOPES.map((value) => (
                <Radio.Button key={value} value={value}>
                  {t(`help:diagnostics.scope.${value}`)}
                </Radio.Button>
              ))}
            </Radio.Group>{" "}
            {scope !== "none" && t("help:diagnostics.imageCount", { count: imageCount })}
            {(scope === "half" || scope === "all") && <div style={{ color: palette.amber }}>{t("help:diagnostics.imagesWarning")}</div>}
          </span>
        </div>
        <div>
          <Button title={t("help:supportCase.attachTooltip")} onClick={() => void attach()}>
            {t("help:supportCase.attach")}
          </Button>
          {attachments.map((path) => (
            <div key={path} data-testid="attachment">
              {fileName(path)}{" "}
              <Button size="small" type="link" onClick={() => setAttachments((current) => current.filter((entry) => entry !== path))}>
                {t("common:actions.remove")}
              </Button>
            </div>
          ))}
        </div>
        <div style={{ display: "flex", gap: 8, alignItems: "center" }}>
          <Button type="primary" loading={busy} title={t("help:supportCase.generateTooltip")} onClick={() => void generate()}>
            {result ? t("help:supportCase.regenerate") : t("help:supportCase.generate")}
          </Button>
          {result && (
            <span data-testid="support-case-result">
              {t("help:supportCase.bundleSaved")} <span className="mono">{result}</span>{" "}
              <Button size="small" onClick={() => void openDownloads()}>
                {t("help:supportCase.openDownloads")}
              </Button>
            </span>
          )}
        </div>
      </div>
    </Modal>
  );
}
