// The reset dialog (which products a re-run removes) and the resume dialog
// (continue an interrupted run or start fresh). Both only answer their
// caller.
import { Alert, Button, Modal } from "antd";
import { useTranslation } from "react-i18next";
import type { ResetAspect } from "../../state/segments";
import { palette } from "../../theme/palette";
import { Caption, DialogHeader } from "../../widgets";
import { resumeStepKey, type Workflow } from "./model";

export interface ResetDialogProps {
  open: boolean;
  title: string;
  description: string;
  // Only the aspects present on the segment, in list order.
  aspects: readonly ResetAspect[];
  confirmText?: string;
  onConfirm(): void;
  onCancel(): void;
}

export function ResetDialog({ open, title, description, aspects, confirmText, onConfirm, onCancel }: ResetDialogProps) {
  const { t } = useTranslation("processing");
  return (
    <Modal
      open={open}
      width={520}
      centered
      destroyOnHidden
      onCancel={onCancel}
      title={<DialogHeader caption={t("reset.caption")} title={title} />}
      footer={
        <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
          <Caption style={{ marginRight: "auto" }}>{t("reset.footer")}</Caption>
          <Button onClick={onCancel}>{t("reset.cancel")}</Button>
          <Button danger type="primary" data-testid="reset-confirm" onClick={onConfirm}>
            {confirmText ?? t("reset.continue")}
          </Button>
        </div>
      }
    >
      <div data-testid="reset-dialog" style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        <div>{description}</div>
        <Alert type="warning" showIcon title={t("reset.warningTitle")} description={t("reset.warning")} />
        <div data-testid="reset-aspects" style={{ maxHeight: 260, overflowY: "auto" }}>
          {aspects.length === 0 ? (
            <div style={{ color: palette.textMid }}>{t("reset.none")}</div>
          ) : (
            aspects.map((aspect) => (
              <div key={aspect} data-aspect={aspect} style={{ padding: "6px 0", borderBottom: `1px solid ${palette.line}` }}>
                <div style={{ fontWeight: 500 }}>{t(`aspects.${aspect}.label`)}</div>
                <div style={{ color: palette.textMid }}>{t(`aspects.${aspect}.description`)}</div>
              </div>
            ))
          )}
        </div>
      </div>
    </Modal>
  );
}

export interface ResumeDialogProps {
  open: boolean;
  workflow: Workflow;
  // The segment's workflow step at which the run stopped.
  step: string;
  onContinue(): void;
  onStartFresh(): void;
  onCancel(): void;
}

export function ResumeDialog({ open, workflow, step, onContinue, onStartFresh, onCancel }: ResumeDialogProps) {
  const { t } = useTranslation("processing");
  const key = resumeStepKey(workflow, step);
  return (
    <Modal
      open={open}
      width={480}
      centered
      destroyOnHidden
      onCancel={onCancel}
      title={<DialogHeader caption={t("resume.caption")} title={t(`resume.workflow.${workflow}.title`)} />}
      footer={
        <>
          <Button onClick={onCancel}>{t("resume.cancel")}</Button>
          <Button data-testid="resume-fresh" onClick={onStartFresh}>
            {t("resume.fresh")}
          </Button>
          <Button type="primary" data-testid="resume-continue" onClick={onContinue}>
            {t("resume.continue")}
          </Button>
        </>
      }
    >
      <div data-testid="resume-dialog" style={{ display: "flex", flexDirection: "column", gap: 10 }}>
        <div>{t(`resume.workflow.${workflow}.description`)}</div>
        <div>
          <Caption>{t("resume.from")}</Caption>
          <div data-testid="resume-step" style={{ fontWeight: 500 }}>
            {key ? t(key) : ""}
          </div>
        </div>
        <div style={{ color: palette.textMid }}>{t("resume.explain")}</div>
      </div>
    </Modal>
  );
}
