// The column import dialog: the user describes a delimited point file
// (source CRS, height reference, separator, the role of each column) over a
// live preview of its first rows. The dialog reads the file only for the
// preview and returns the layout; the back end parses the file with it.
import { Alert, Button, Collapse, Input, InputNumber, Modal, Select, Space, Typography } from "antd";
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useTranslation } from "react-i18next";
import { formats } from "../i18n";
import { dialog } from "../platform/plugins";
import { rejectionText } from "../platform/bridge";
import { useAppStore } from "../state/store";
import { CrsFields, HeightFields } from "./CrsFields";
import { useEpsgCheck } from "./epsgCheck";
import {
  MAX_COLUMNS,
  ROLE_COLOURS,
  SEPARATOR_KINDS,
  SIGMA_ROLES,
  addSlot,
  buildSourceCrs,
  DRAG_THRESHOLD_PX,
  effectiveSeparator,
  geoidChoices,
  isValidHeightChoice,
  missingRoles,
  moveSlot,
  parseAccuracy,
  parseCustomEpsg,
  preview,
  readLayout,
  removeSlot,
  roleLabelKey,
  writeLayout,
  type ColumnImportConfig,
  type ColumnRole,
  type ImagePositionPriorImport,
  type ImportLayout,
  type ImportStatistics,
  type ImportVariant,
  type SeparatorKind,
  GCP_VARIANT,
  POSITION_PRIOR_VARIANT,
} from "./model";
import { readTextFile } from "./readText";

export interface ColumnImportDialogProps {
  visible: boolean;
  variant: ImportVariant;
  onCancel(): void;
  onImport(config: ColumnImportConfig, filePath: string, statistics: ImportStatistics): void;
  // Position-prior variant: the accuracy fields, pre-filled.
  accuracy?: { horizontal: number | null; vertical: number | null };
  onAccuracy?(value: { horizontal: string; vertical: string; valid: boolean }): void;
  readText?: (path: string) => Promise<string>;
}

export function ColumnImportDialog(props: ColumnImportDialogProps) {
  const { visible, variant, onCancel, onImport, readText = readTextFile } = props;
  const { t, i18n } = useTranslation();
  const imported = useAppStore((s) => s.settings.geoidModels);
  const models = useMemo(() => geoidChoices(imported), [imported]);

  const [layout, setLayout] = useState<ImportLayout>(() => readLayout(variant));
  const [customText, setCustomText] = useState("");
  const [file, setFile] = useState<{ path: string; text: string } | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [crsOpen, setCrsOpen] = useState(true);
  const [refusal, setRefusal] = useState(false);
  const [horizontal, setHorizontal] = useState("");
  const [vertical, setVertical] = useState("");

  useEffect(() => {
    if (!visible) return;
    const next = readLayout(variant);
    setLayout(next);
    setCustomText(next.customEpsg !== null ? String(next.customEpsg) : "");
    setFile(null);
    setReadError(null);
    setLoading(false);
    setCrsOpen(true);
    setRefusal(false);
    setHorizontal(props.accuracy?.horizontal != null ? String(props.accuracy.horizontal) : "");
    setVertical(props.accuracy?.vertical != null ? String(props.accuracy.vertical) : "");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible, variant]);

  const { check, checkNow, resolved, projected } = useEpsgCheck(visible, layout.selectedCrs, layout.customEpsg);
  const local = layout.selectedCrs === "LOCAL";
  const heightValid = isValidHeightChoice(layout.heightChoice, models);
  const heightMatters = variant.requiresHeight && !local && layout.columnRoles.includes("coord_h");
  const heightMissing = heightMatters && !heightValid;
  const separator = effectiveSeparator(layout.separator, layout.customSeparator);
  const shown = useMemo(
    () => (file ? preview(file.text, separator, layout.columnRoles.length) : null),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [file, separator.kind, layout.customSeparator, layout.columnRoles.length],
  );
  const missing = missingRoles(variant, layout.columnRoles);
  const isPrior = variant.id === POSITION_PRIOR_VARIANT.id;
  const h = parseAccuracy(horizontal);
  const v = parseAccuracy(vertical);
  const accuracyValid = !isPrior || (h.valid && v.valid);

  const canImport =
    file !== null &&
    (local || check.status === "valid") &&
    readError === null &&
    shown !== null &&
    shown.rowCount > 0 &&
    missing.length === 0 &&
    !heightMissing &&
    accuracyValid;

  const update = (change: Partial<ImportLayout>) => setLayout((current) => ({ ...current, ...change }));

  const setRoles = (roles: ColumnRole[]) => {
    const addsHeight = roles.includes("coord_h") && !layout.columnRoles.includes("coord_h");
    update({ columnRoles: roles, ...(addsHeight && variant.requiresHeight ? { heightChoice: null } : {}) });
    if (addsHeight && variant.requiresHeight) setCrsOpen(true);
  };

  const chooseFile = async () => {
    if (heightMissing) {
      setRefusal(true);
      return;
    }
    setRefusal(false);
    let picked: string | string[] | null;
    try {
      picked = await dialog.open({
        title: t(variant.pickerTitleKey),
        multiple: false,
        filters: [
          { name: t("import:filter.text"), extensions: [...variant.extensions] },
          { name: t("import:filter.all"), extensions: ["*"] },
        ],
      });
    } catch (error) {
      setReadError(rejectionText(error));
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    setLoading(true);
    try {
      const text = await readText(path);
      const unset = heightMatters && file !== null;
      if (unset) update({ heightChoice: null });
      setFile({ path, text });
      setReadError(null);
      if (resolved && !unset) setCrsOpen(false);
      if (unset) setCrsOpen(true);
    } catch (error) {
      setFile(null);
      setReadError(rejectionText(error));
    } finally {
      setLoading(false);
    }
  };

  const submit = () => {
    if (!canImport || !file || !shown) return;
    const config: ColumnImportConfig = {
      sourceCrs: buildSourceCrs(layout.selectedCrs, layout.customEpsg, layout.heightChoice, models, t),
      separator,
      columnRoles: [...layout.columnRoles],
    };
    writeLayout(variant, layout);
    onImport(config, file.path, { rowCount: shown.rowCount, columnCount: shown.columnCount, useProjectedLabels: projected });
  };

  useEffect(() => {
    props.onAccuracy?.({ horizontal, vertical, valid: accuracyValid });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [horizontal, vertical, accuracyValid]);

  const language = i18n.language;
  const heightText = local
    ? t("import:preview.local")
    : !heightValid && variant.requiresHeight
      ? "—"
      : (() => {
          const model = models.find((candidate) => candidate.id === layout.heightChoice);
          if (!model) return t("import:preview.ellipsoid");
          return model.verticalEpsg != null ? `EPSG:${model.verticalEpsg}` : model.name;
        })();
  const code = layout.selectedCrs === "CUSTOM" ? layout.customEpsg : local ? null : buildSourceCrs(layout.selectedCrs, null, null, [], t).epsgCode;
  const horizontalText = local ? t("import:preview.local") : code !== null ? `EPSG:${code}` : "—";

  return (
    <Modal
      open={visible}
      title={t(variant.titleKey)}
      onCancel={onCancel}
      width={920}
      destroyOnHidden
      footer={[
        <Button key="cancel" onClick={onCancel}>
          {t("common:actions.cancel")}
        </Button>,
        <Button key="import" type="primary" disabled={!canImport} onClick={submit} data-testid="column-import-confirm">
          {t(variant.confirmKey)}
        </Button>,
      ]}
    >
      <Space direction="vertical" style={{ width: "100%" }} size="middle">
        <Collapse
          activeKey={crsOpen ? ["crs"] : []}
          onChange={(keys) => setCrsOpen((Array.isArray(keys) ? keys : [keys]).includes("crs"))}
          items={[
            {
              key: "crs",
              label: t("import:crs.section"),
              children: (
                <Space direction="vertical" style={{ width: "100%" }}>
                  <CrsFields
                    selectedCrs={layout.selectedCrs}
                    customText={customText}
                    check={check}
                    onSelect={(value) => update({ selectedCrs: value })}
                    onCustomText={(text) => {
                      setCustomText(text);
                      update({ customEpsg: parseCustomEpsg(text) });
                    }}
                    onCheckNow={checkNow}
                  />
                  {!local && (
                    <HeightFields
                      choice={layout.heightChoice}
                      models={models}
                      required={variant.requiresHeight}
                      onChange={(choice) => {
                        update({ heightChoice: choice });
                        setRefusal(false);
                      }}
                    />
                  )}
                </Space>
              ),
            },
          ]}
        />

        <Space wrap>
          <Button onClick={() => void chooseFile()} loading={loading} data-testid="column-import-file">
            {t("import:file.choose")}
          </Button>
          <Typography.Text data-testid="column-import-path">{file?.path ?? t("import:file.none")}</Typography.Text>
          <Select
            data-testid="separator-select"
            style={{ width: 160 }}
            value={layout.separator.kind}
            onChange={(kind: SeparatorKind) =>
              update({ separator: kind === "custom" ? { kind, value: layout.customSeparator } : { kind } })
            }
            options={SEPARATOR_KINDS.map((kind) => ({ value: kind, label: t(`import:separator.${kind}`) }))}
          />
          {layout.separator.kind === "custom" && (
            <Input
              style={{ width: 80 }}
              value={layout.customSeparator}
              onChange={(event) => update({ customSeparator: event.target.value, separator: { kind: "custom", value: event.target.value } })}
            />
          )}
        </Space>
        {refusal && <Alert type="warning" showIcon message={t("import:file.heightFirst")} data-testid="height-refusal" />}
        {readError !== null && (
          <Alert type="error" showIcon message={t("import:file.readFailed", { error: readError })} data-testid="read-error" />
        )}

        {shown && <PreviewTable preview={shown} roles={layout.columnRoles} projected={projected} horizontal={horizontalText} vertical={heightText} />}

        {isPrior && (
          <Space direction="vertical" style={{ width: "100%" }}>
            <Typography.Text strong>{t("import:prior.accuracy")}</Typography.Text>
            <Space wrap>
              <Typography.Text>{t("import:prior.sigmaHorizontal")}</Typography.Text>
              <InputNumber data-testid="sigma-h" placeholder="5" value={horizontal} stringMode onChange={(value) => setHorizontal(value ?? "")} />
              <Typography.Text>{t("import:prior.sigmaVertical")}</Typography.Text>
              <InputNumber data-testid="sigma-v" placeholder="10" value={vertical} stringMode onChange={(value) => setVertical(value ?? "")} />
            </Space>
            <Typography.Text type="secondary">
              {layout.columnRoles.some((role) => SIGMA_ROLES.includes(role)) ? t("import:prior.sigmaMapped") : t("import:prior.sigmaUnmapped")}
            </Typography.Text>
            {!h.valid && <Alert type="error" message={t("import:prior.horizontalInvalid")} />}
            {!v.valid && <Alert type="error" message={t("import:prior.verticalInvalid")} />}
            <Typography.Text type="secondary">{t("import:prior.layoutNote")}</Typography.Text>
          </Space>
        )}

        <Slots variant={variant} roles={layout.columnRoles} projected={projected} onChange={setRoles} />
        {missing.length > 0 && (
          <Alert
            type="info"
            data-testid="missing-roles"
            message={t("import:slots.missing", { roles: formats.list(missing.map((role) => t(roleLabelKey(role, projected))), language) })}
          />
        )}
        <Typography.Text type="secondary">{t("import:slots.note", { ignore: t("import:role.ignore") })}</Typography.Text>
      </Space>
    </Modal>
  );
}

function PreviewTable(props: { preview: ReturnType<typeof preview>; roles: ColumnRole[]; projected: boolean; horizontal: string; vertical: string }) {
  const { t } = useTranslation();
  const { preview: shown, roles, projected } = props;
  if (shown.rowCount === 0) return <Alert type="warning" data-testid="preview-empty" message={t("import:preview.noRows")} />;
  const columns = Array.from({ length: shown.width }, (_, index) => index);
  return (
    <Space direction="vertical" style={{ width: "100%" }} data-testid="preview">
      {shown.columnCount < roles.length && (
        <Alert
          type="warning"
          data-testid="preview-mismatch"
          message={t("import:preview.tooFewColumns", { count: shown.columnCount, mapped: roles.length })}
        />
      )}
      <Typography.Text data-testid="preview-rows">
        {t("import:preview.rows", { shown: shown.rows.length, count: shown.rowCount })}
        {shown.columnCount > roles.length && ` · ${t("import:preview.trailing", { count: shown.columnCount - roles.length })}`}
      </Typography.Text>
      <Typography.Text type="secondary" data-testid="preview-crs">
        {t("import:preview.crs", { horizontal: props.horizontal, vertical: props.vertical })}
      </Typography.Text>
      <div style={{ overflowX: "auto" }}>
        <table style={{ borderCollapse: "collapse", fontSize: 12 }}>
          <thead>
            <tr>
              {columns.map((index) => {
                const role = roles[index];
                return (
                  <th key={index} style={{ color: role ? ROLE_COLOURS[role] : ROLE_COLOURS.ignore, padding: "2px 8px", textAlign: "left" }}>
                    {role ? t(roleLabelKey(role, projected)) : t("import:preview.ignored")}
                  </th>
                );
              })}
            </tr>
          </thead>
          <tbody>
            {shown.rows.map((row, rowIndex) => (
              <tr key={rowIndex}>
                {columns.map((index) => {
                  const dim = roles[index] === undefined || roles[index] === "ignore";
                  const cell = row[index];
                  return (
                    <td key={index} style={{ padding: "2px 8px", opacity: dim ? 0.45 : 1 }}>
                      {cell === undefined || cell === "" ? "—" : cell}
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </Space>
  );
}

function Slots(props: { variant: ImportVariant; roles: ColumnRole[]; projected: boolean; onChange(roles: ColumnRole[]): void }) {
  const { t } = useTranslation();
  const { variant, roles, projected, onChange } = props;
  const drag = useRef<{ from: number; x: number; y: number; active: boolean } | null>(null);
  const [dragging, setDragging] = useState<number | null>(null);

  const onPointerDown = (index: number) => (event: ReactPointerEvent) => {
    if (event.button !== 0) return;
    if ((event.target as HTMLElement).closest("button, input, .ant-select")) return;
    drag.current = { from: index, x: event.clientX, y: event.clientY, active: false };
  };
  useEffect(() => {
    const move = (event: PointerEvent) => {
      const state = drag.current;
      if (!state || state.active) return;
      if (Math.hypot(event.clientX - state.x, event.clientY - state.y) >= DRAG_THRESHOLD_PX) {
        state.active = true;
        setDragging(state.from);
      }
    };
    const up = (event: PointerEvent) => {
      const state = drag.current;
      drag.current = null;
      setDragging(null);
      if (!state?.active) return;
      const target = document.elementFromPoint(event.clientX, event.clientY)?.closest<HTMLElement>("[data-slot-index]");
      const to = target ? Number(target.dataset.slotIndex) : NaN;
      if (Number.isInteger(to) && to !== state.from) onChange(moveSlot(roles, state.from, to));
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
  }, [roles, onChange]);

  return (
    <Space wrap data-testid="slots">
      {roles.map((role, index) => (
        <div
          key={index}
          data-slot-index={index}
          data-testid={`slot-${index}`}
          onPointerDown={onPointerDown(index)}
          style={{
            border: `1px solid ${ROLE_COLOURS[role]}`,
            borderRadius: 4,
            padding: 6,
            width: 150,
            cursor: "grab",
            opacity: dragging === index ? 0.5 : 1,
            userSelect: "none",
          }}
        >
          <Space style={{ justifyContent: "space-between", width: "100%" }}>
            <Typography.Text strong>{t("import:slots.title", { index: String(index + 1).padStart(2, "0") })}</Typography.Text>
            <Button
              size="small"
              type="text"
              disabled={roles.length <= 1}
              aria-label={t("import:slots.remove")}
              data-testid={`slot-remove-${index}`}
              onClick={() => onChange(removeSlot(roles, index))}
            >
              ×
            </Button>
          </Space>
          <Select
            size="small"
            style={{ width: "100%" }}
            value={role}
            data-testid={`slot-role-${index}`}
            onChange={(next: ColumnRole) => onChange(roles.map((current, at) => (at === index ? next : current)))}
            options={variant.roles.map((candidate) => ({ value: candidate, label: t(roleLabelKey(candidate, projected)) }))}
          />
          <Typography.Text type="secondary" style={{ color: ROLE_COLOURS[role], fontSize: 12 }}>
            {t(roleLabelKey(role, projected))}
          </Typography.Text>
        </div>
      ))}
      <Button disabled={roles.length >= MAX_COLUMNS} onClick={() => onChange(addSlot(roles))} data-testid="slot-add">
        {t("import:slots.add")}
      </Button>
    </Space>
  );
}

// The position-prior variant: hands over an image position-prior import
// with the default accuracies.
export interface PositionPriorDialogProps {
  visible: boolean;
  defaults: { horizontal: number | null; vertical: number | null };
  onCancel(): void;
  onImport(value: ImagePositionPriorImport, statistics: ImportStatistics): void;
  readText?: (path: string) => Promise<string>;
}

export function PositionPriorDialog({ visible, defaults, onCancel, onImport, readText }: PositionPriorDialogProps) {
  const accuracy = useRef({ horizontal: "", vertical: "" });
  return (
    <ColumnImportDialog
      visible={visible}
      variant={POSITION_PRIOR_VARIANT}
      accuracy={defaults}
      onAccuracy={(value) => (accuracy.current = value)}
      onCancel={onCancel}
      readText={readText}
      onImport={(config, filePath, statistics) =>
        onImport(
          {
            filePath,
            config,
            defaultStdHorizontalMeters: parseAccuracy(accuracy.current.horizontal).value,
            defaultStdVerticalMeters: parseAccuracy(accuracy.current.vertical).value,
          },
          statistics,
        )
      }
    />
  );
}

export { GCP_VARIANT, POSITION_PRIOR_VARIANT };
