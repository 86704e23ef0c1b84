// The report identity: the company block and the two logos, saved into the
// settings. Logos are copied into the data folder when chosen and shown
// only as images from their file address.
import { App, Button, Input, Modal } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { fileUrl, rejectionText } from "../platform/bridge";
import { dialog } from "../platform/plugins";
import type { ReportBranding } from "../state/schemas/app";
import { useAppStore } from "../state/store";
import { palette } from "../theme/palette";
import { Caption, DialogHeader } from "../widgets";
import { IdentityPreview } from "./IdentityPreview";
import { companyFormOf, companyOf, storeLogo, type CompanyForm, type LogoField } from "./report";

const FIELDS: { key: keyof CompanyForm; half?: boolean }[] = [
  { key: "name" },
  { key: "street" },
  { key: "postalCode", half: true },
  { key: "city", half: true },
  { key: "country" },
  { key: "email", half: true },
  { key: "web", half: true },
  { key: "vatId" },
];

function LogoSlot({
  field,
  path,
  onChange,
}: {
  field: LogoField;
  path: string | null;
  onChange: (path: string | null) => void;
}) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const slot = field === "titleLogoPath" ? "titlePage" : "pageHeader";
  const choose = async () => {
    try {
      const chosen = await dialog.open({ filters: [{ name: t("report:profile.imageFilter"), extensions: ["png", "jpg", "jpeg", "svg"] }] });
      if (typeof chosen !== "string") return;
      onChange(await storeLogo(field, chosen));
    } catch (reason) {
      void message.error(t("report:profile.logoFailed", { error: rejectionText(reason) }));
    }
  };
  return (
    <div data-testid={`logo-${field}`} style={{ display: "flex", flexDirection: "column", gap: 6 }}>
      <strong>{t(`report:profile.logos.${slot}`)}</strong>
      <span style={{ color: palette.textLo }}>{t(`report:profile.logos.${slot}Hint`)}</span>
      <div style={{ height: 54, display: "flex", alignItems: "center" }}>
        {path ? <img src={fileUrl(path)} alt="" style={{ maxHeight: 54, maxWidth: "100%" }} /> : <span aria-hidden>▢</span>}
      </div>
      <div style={{ display: "flex", gap: 6 }}>
        <Button size="small" onClick={() => void choose()}>
          {path ? t("report:profile.replace") : t("report:profile.chooseFile")}
        </Button>
        {path && (
          <Button size="small" danger title={t("report:profile.removeLogo")} aria-label={t("report:profile.removeLogo")} onClick={() => onChange(null)}>
            ✕
          </Button>
        )}
      </div>
    </div>
  );
}

export function IdentityDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const { message } = App.useApp();
  const [form, setForm] = useState<CompanyForm>(() => companyFormOf(useAppStore.getState().settings.reportBranding.company));
  const [logos, setLogos] = useState<Pick<ReportBranding, LogoField>>({ titleLogoPath: null, headerLogoPath: null });
  useEffect(() => {
    if (!open) return;
    const stored = useAppStore.getState().settings.reportBranding;
    setForm(companyFormOf(stored.company));
    setLogos({ titleLogoPath: stored.titleLogoPath, headerLogoPath: stored.headerLogoPath });
  }, [open]);

  const save = () => {
    useAppStore.getState().setReportBranding({ company: companyOf(form), ...logos });
    void message.success(t("report:profile.saved"));
    onClose();
  };
  return (
    <Modal
      open={open}
      width={560}
      centered
      onCancel={onClose}
      title={<DialogHeader caption={t("report:profile.subtitle")} title={t("report:profile.title")} />}
      footer={[
        <Button key="cancel" onClick={onClose}>
          {t("common:actions.cancel")}
        </Button>,
        <Button key="save" type="primary" onClick={save}>
          {t("report:profile.save")}
        </Button>,
      ]}
    >
      <div data-testid="identity-dialog" style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        <Caption>{t("report:profile.sections.identity")}</Caption>
        <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr", gap: 8 }}>
          {FIELDS.map(({ key, half }) => (
            <label key={key} style={{ gridColumn: half ? undefined : "1 / span 2" }}>
              {t(`report:profile.fields.${key}`)}
              <Input
                aria-label={t(`report:profile.fields.${key}`)}
                value={form[key]}
                placeholder={t(`report:profile.placeholders.${key}`)}
                onChange={(event) => setForm({ ...form, [key]: event.target.value })}
              />
            </label>
          ))}
        </div>
        <Caption>{t("report:profile.sections.preview")}</Caption>
        <IdentityPreview company={companyOf(form)} />
        <Caption>{t("report:profile.sections.logos")}</Caption>
        <div style={{ display: "grid", gridTemplateColumns: "1fr 1fr", gap: 12 }}>
          {(["titleLogoPath", "headerLogoPath"] as const).map((field) => (
            <LogoSlot key={field} field={field} path={logos[field]} onChange={(path) => setLogos({ ...logos, [field]: path })} />
          ))}
        </div>
      </div>
    </Modal>
  );
}
