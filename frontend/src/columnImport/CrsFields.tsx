// The CRS choice (preset list, custom code with "Check", the check's state
// and the information line) and the height reference choice, shared by the
// column import and the add-GCP dialogs.
import { Alert, Button, Input, Select, Space, Typography } from "antd";
import { useTranslation } from "react-i18next";
import type { GeoidModel } from "../state/schemas/chunk";
import type { EpsgCheck } from "./epsgCheck";
import { CRS_PRESETS, ELLIPSOIDAL, isValidHeightChoice, parseCustomEpsg, presetLabel } from "./model";

export interface CrsFieldsProps {
  selectedCrs: string;
  customText: string;
  check: EpsgCheck;
  onSelect(value: string): void;
  onCustomText(text: string): void;
  onCheckNow(): void;
}

export function CrsFields({ selectedCrs, customText, check, onSelect, onCustomText, onCheckNow }: CrsFieldsProps) {
  const { t } = useTranslation();
  const info =
    selectedCrs === "LOCAL"
      ? t("import:crs.info.local")
      : check.status === "valid"
        ? t(check.isProjected ? "import:crs.info.projected" : "import:crs.info.geographic")
        : t("import:crs.info.unresolved");
  return (
    <Space direction="vertical" style={{ width: "100%" }}>
      <Select
        data-testid="crs-select"
        style={{ width: "100%" }}
        virtual={false}
        value={selectedCrs}
        onChange={onSelect}
        options={CRS_PRESETS.map((preset) => ({ value: preset.value, label: presetLabel(preset, t) }))}
      />
      {selectedCrs === "CUSTOM" && (
        <Space.Compact style={{ width: "100%" }}>
          <Input
            data-testid="crs-custom"
            value={customText}
            placeholder={t("import:crs.customPlaceholder")}
            onChange={(event) => onCustomText(event.target.value)}
          />
          <Button onClick={onCheckNow} disabled={parseCustomEpsg(customText) === null}>
            {t("import:crs.check")}
          </Button>
        </Space.Compact>
      )}
      <CheckState check={check} />
      <Typography.Text type="secondary" data-testid="crs-info">
        {info}
      </Typography.Text>
    </Space>
  );
}

function CheckState({ check }: { check: EpsgCheck }) {
  const { t } = useTranslation();
  if (check.status === "idle") return null;
  if (check.status === "validating") return <Typography.Text data-testid="crs-check">{t("import:crs.checking")}</Typography.Text>;
  if (check.status === "valid") {
    return (
      <Typography.Text type="success" data-testid="crs-check">
        {check.name}
      </Typography.Text>
    );
  }
  const text = check.failed
    ? t("import:crs.checkFailed")
    : check.rejection === "compound"
      ? t("import:crs.compound", { name: check.name })
      : check.message;
  return <Alert type="error" showIcon data-testid="crs-check" message={text} />;
}

export interface HeightFieldsProps {
  choice: string | null;
  models: readonly GeoidModel[];
  required: boolean;
  onChange(choice: string): void;
}

export function HeightFields({ choice, models, required, onChange }: HeightFieldsProps) {
  const { t } = useTranslation();
  const valid = isValidHeightChoice(choice, models);
  const missing = required && !valid;
  const geoid = valid && choice !== ELLIPSOIDAL;
  return (
    <Space direction="vertical" style={{ width: "100%" }}>
      <Select
        data-testid="height-select"
        style={{ width: "100%" }}
        status={missing ? "warning" : undefined}
        placeholder={t("import:height.placeholder")}
        value={valid ? choice : required ? undefined : ELLIPSOIDAL}
        onChange={onChange}
        options={[
          { value: ELLIPSOIDAL, label: t("import:height.ellipsoidal") },
          ...models.map((model) => ({ value: model.id, label: t("import:height.geoid", { model: model.name }) })),
        ]}
      />
      <Typography.Text type={missing ? "warning" : "secondary"} data-testid="height-info">
        {missing ? t("import:height.missing") : geoid ? t("import:height.geoidInfo") : t("import:height.ellipsoidalInfo")}
      </Typography.Text>
    </Space>
  );
}
