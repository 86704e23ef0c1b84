// The per-export report settings of one segment: title, subtitle, report
// language and cover image, with the stored identity.
import { Button, Input, Modal, Select } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { LANGUAGE_NAMES, LANGUAGES, type Language } from "../i18n/languages";
import { fileUrl } from "../platform/bridge";
import { dialog } from "../platform/plugins";
import { useAppStore } from "../state/store";
import { palette } from "../theme/palette";
import { Caption, DialogHeader } from "../widgets";
import { IdentityDialog } from "./IdentityDialog";
import { IdentityPreview } from "./IdentityPreview";
import { initialReportLanguage, reportSettingsOf, type ReportSettings } from "./report";

export function ReportDialog({
  open,
  segmentName,
  onApply,
  onClose,
}: {
  open: boolean;
  segmentName: string;
  onApply: (settings: ReportSettings) => void;
  onClose: () => void;
}) {
  const { t, i18n } = useTranslation();
  const company = useAppStore((s) => s.settings.reportBranding.company);
  const [title, setTitle] = useState(segmentName);
  const [subtitle, setSubtitle] = useState("");
  const [hero, setHero] = useState<string | null>(null);
  const [language, setLanguage] = useState<Language>("en");
  const [identity, setIdentity] = useState(false);
  useEffect(() => {
    if (!open) return;
    setTitle(segmentName);
    setSubtitle("");
    setHero(null);
    setLanguage(initialReportLanguage(i18n.language));
  }, [open, segmentName, i18n.language]);

  const choose = async () => {
    const chosen = await dialog.open({ filters: [{ name: t("report:dialog.imageFilter"), extensions: ["png", "jpg", "jpeg"] }] });
    if (typeof chosen === "string") setHero(chosen);
  };
  return (
    <>
      <Modal
        open={open}
        width={560}
        centered
        onCancel={onClose}
        title={<DialogHeader caption={t("report:dialog.caption")} title={t("report:dialog.title")} />}
        footer={[
          <Button key="cancel" onClick={onClose}>
            {t("common:actions.cancel")}
          </Button>,
          <Button key="apply" type="primary" onClick={() => onApply(reportSettingsOf({ title, subtitle, heroImagePath: hero, language }, segmentName))}>
            {t("report:dialog.apply")}
          </Button>,
        ]}
      >
        <div data-testid="report-dialog" style={{ display: "flex", flexDirection: "column", gap: 10 }}>
          <div style={{ color: palette.textMid }}>{t("report:dialog.segment", { name: segmentName })}</div>
          <Caption>{t("report:dialog.sections.title")}</Caption>
          <label>
            {t("report:dialog.reportTitle")}
            <Input aria-label={t("report:dialog.reportTitle")} value={title} placeholder={segmentName || t("report:dialog.segmentNamePlaceholder")} onChange={(e) => setTitle(e.target.value)} />
          </label>
          <label>
            {t("report:dialog.subtitle")} <span style={{ color: palette.textLo }}>{t("report:dialog.optional")}</span>
            <Input aria-label={t("report:dialog.subtitle")} value={subtitle} placeholder={t("report:dialog.subtitlePlaceholder")} onChange={(e) => setSubtitle(e.target.value)} />
          </label>
          <label>
            {t("report:dialog.language")}
            <Select<Language>
              aria-label={t("report:dialog.language")}
              value={language}
              onChange={setLanguage}
              options={LANGUAGES.map((value) => ({ value, label: LANGUAGE_NAMES[value] }))}
              style={{ width: "100%" }}
            />
            <div style={{ color: palette.textLo }}>{t("report:dialog.languageHint")}</div>
          </label>
          <Caption>{t("report:dialog.sections.cover")}</Caption>
          <div style={{ display: "flex", gap: 12, alignItems: "center" }}>
            <div style={{ width: 148, height: 88, border: `1px solid ${palette.line}`, display: "flex", alignItems: "center", justifyContent: "center" }}>
              {hero ? <img src={fileUrl(hero)} alt="" style={{ maxWidth: 148, maxHeight: 88 }} /> : <span aria-hidden>▢</span>}
            </div>
            <Button onClick={() => void choose()}>{hero ? t("report:dialog.replace") : t("report:dialog.chooseFile")}</Button>
            {hero && (
              <Button danger title={t("report:dialog.removeCover")} aria-label={t("report:dialog.removeCover")} onClick={() => setHero(null)}>
                ✕
              </Button>
            )}
          </div>
          <div style={{ color: palette.textLo }}>{t("report:dialog.coverHint")}</div>
          <Caption>{t("report:dialog.sections.identity")}</Caption>
          <IdentityPreview company={company} />
          <Button type="link" onClick={() => setIdentity(true)} style={{ alignSelf: "flex-start", padding: 0 }}>
            {t("report:dialog.editIdentity")}
          </Button>
        </div>
      </Modal>
      <IdentityDialog open={identity} onClose={() => setIdentity(false)} />
    </>
  );
}
