// The notice for a machine below the requirements: dismissable while the
// hardware is unknown or weak, only acknowledged when no GPU is present.
import { Button, Modal } from "antd";
import { useTranslation } from "react-i18next";
import { opener } from "../platform/plugins";
import { palette } from "../theme/palette";
import { Badge, DialogHeader } from "../widgets";
import { hardwareVerdict, memoryGb, tierLabel, type HardwareCapability } from "./hardware";
import { LINKS, mailTo } from "./links";
import { closingProps } from "./lockedDialog";

export function HardwareNoticeDialog({
  open,
  capability,
  onClose,
}: {
  open: boolean;
  capability: HardwareCapability | null;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const verdict = hardwareVerdict(capability);
  if (verdict === "ok" || capability === null) return null;
  const blocked = verdict === "blocked";
  const tier = (value: string) => t(`app:hardware.tiers.${tierLabel(value)}`);
  const graphics = capability.gpuProbeFailed
    ? t("app:hardware.graphicsProbeFailed")
    : capability.gpuPresent
      ? tier(capability.gpuClassification)
      : t("app:hardware.graphicsNone");
  const memory =
    capability.totalRamBytes > 0 ? t("app:hardware.memoryGb", { size: memoryGb(capability.totalRamBytes) }) : t("app:hardware.memoryUnknown");
  const contact = () =>
    void opener.openUrl(mailTo(LINKS.supportEmail, t("app:hardware.contactSubject"))).catch((reason) => console.error(reason));
  return (
    <Modal
      open={open}
      width={480}
      centered
      {...closingProps(blocked, onClose)}
      title={<DialogHeader caption={t("app:hardware.caption")} title={t(`app:hardware.${verdict}.title`)} />}
      footer={[
        <Button key="contact" onClick={contact}>
          {t("app:hardware.contactSupport")}
        </Button>,
        <Button key="close" type="primary" onClick={onClose}>
          {blocked ? t("app:hardware.understand") : t("app:hardware.continueAnyway")}
        </Button>,
      ]}
    >
      <div data-testid="hardware-notice" style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        <p>{t(`app:hardware.${verdict}.body`)}</p>
        {verdict === "belowMinimum" && (
          <div style={{ display: "flex", gap: 8 }}>
            <Badge color={palette.amber}>{t("app:hardware.graphicsBadge", { tier: tier(capability.gpuClassification) })}</Badge>
            <Badge color={palette.amber}>{t("app:hardware.systemBadge", { tier: tier(capability.hardwareClassification) })}</Badge>
          </div>
        )}
        <dl style={{ display: "grid", gridTemplateColumns: "auto 1fr", gap: "4px 16px", margin: 0 }}>
          <dt>{t("app:hardware.graphics")}</dt>
          <dd style={{ margin: 0 }}>{graphics}</dd>
          <dt>{t("app:hardware.memory")}</dt>
          <dd style={{ margin: 0 }}>{memory}</dd>
        </dl>
        <p style={{ color: palette.textMid }}>{t("app:hardware.minimumNote")}</p>
      </div>
    </Modal>
  );
}
