// The about dialog: version, credits, links, legal texts and the update
// check.
import { Button, Modal } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, rejectionText } from "../platform/bridge";
import { appVersion, opener } from "../platform/plugins";
import { useAppStore } from "../state/store";
import { DialogHeader } from "../widgets";
import { useScreenFeedback } from "./feedback";
import { LicenceList } from "./LicenceList";
import { CREDITS, LEGAL_TEXTS, LINKS, mailTo } from "./links";
import { updateInfoOf } from "./workstation";

function LegalDialog({ kind, onClose }: { kind: "eula" | "privacy" | null; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Modal
      open={kind !== null}
      centered
      onCancel={onClose}
      title={kind && t(`legal:${kind}.title`)}
      footer={<Button onClick={onClose}>{t("app:about.close")}</Button>}
    >
      <p style={{ whiteSpace: "pre-wrap" }}>{kind && LEGAL_TEXTS[kind]}</p>
    </Modal>
  );
}

const open = (url: string) => void opener.openUrl(url).catch((reason) => console.error("opening failed:", rejectionText(reason)));

export function AboutDialog({ open: shown, onClose, onUpdate }: { open: boolean; onClose: () => void; onUpdate: () => void }) {
  const { t } = useTranslation();
  const feedback = useScreenFeedback();
  const [version, setVersion] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [licences, setLicences] = useState(false);
  const [legal, setLegal] = useState<"eula" | "privacy" | null>(null);
  useEffect(() => {
    if (!shown) return;
    appVersion().then(setVersion, () => setVersion("1.0.0"));
  }, [shown]);

  const check = async () => {
    setChecking(true);
    try {
      const answer = updateInfoOf(await invoke("check_for_update", { allowPrerelease: useAppStore.getState().settings.betaEnrollment }));
      useAppStore.getState().setAvailableUpdate(answer);
      if (answer) onUpdate();
      else feedback.success(t("app:about.latest"));
    } catch (reason) {
      feedback.errorMessage(t("app:about.checkFailed", { error: rejectionText(reason) }));
    } finally {
      setChecking(false);
    }
  };

  return (
    <>
      <Modal
        open={shown}
        width={580}
        centered
        onCancel={onClose}
        title={<DialogHeader caption={t("app:about.caption")} title={t("app:about.title")} />}
        footer={[
          <Button key="check" loading={checking} onClick={() => void check()}>
            {t("app:about.checkUpdates")}
          </Button>,
          <Button key="close" type="primary" onClick={onClose}>
            {t("app:about.close")}
          </Button>,
        ]}
      >
        <div data-testid="about-dialog" style={{ display: "flex", flexDirection: "column", gap: 10 }}>
          <div>{t("app:about.tagline")}</div>
          <div>
            {t("app:about.version")}: <strong data-testid="about-version">{version ?? t("app:about.loadingVersion")}</strong>
          </div>
          <div>{t("app:about.giants")}</div>
          <div style={{ display: "flex", flexWrap: "wrap", gap: 8 }}>
            {CREDITS.map((credit) => (
              <Button key={credit.name} type="link" size="small" onClick={() => open(credit.url)}>
                {credit.name}
              </Button>
            ))}
          </div>
          <div style={{ display: "flex", flexWrap: "wrap", gap: 8 }}>
            <Button type="link" size="small" onClick={() => setLicences(true)}>
              {t("app:about.licenses")}
            </Button>
            <Button type="link" size="small" onClick={() => setLegal("eula")}>
              {t("app:about.eula")}
            </Button>
            <Button type="link" size="small" onClick={() => setLegal("privacy")}>
              {t("app:about.privacy")}
            </Button>
          </div>
          <div style={{ display: "flex", flexWrap: "wrap", gap: 8 }}>
            <Button type="link" size="small" onClick={() => open(LINKS.homepage)}>
              {t("app:about.website")}
            </Button>
            <Button type="link" size="small" onClick={() => open(mailTo(LINKS.supportEmail))}>
              {t("app:about.email")}
            </Button>
            {LINKS.social.map((site) => (
              <Button key={site.name} type="link" size="small" onClick={() => open(site.url)}>
                {site.name}
              </Button>
            ))}
          </div>
        </div>
      </Modal>
      <LicenceList open={licences} onClose={() => setLicences(false)} />
      <LegalDialog kind={legal} onClose={() => setLegal(null)} />
    </>
  );
}
