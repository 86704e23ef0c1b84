// The camera prior editor and the start-time correction of video cameras;
// both send "update_chunk_camera_command" with one of the two edits.
import { Button, Input, InputNumber, Space } from "antd";
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { Trans } from "react-i18next";
import { formats } from "../../i18n/formats";
import type { ChunkCamera } from "../records";
import { palette } from "../../theme/palette";
import {
  initialPriorValues,
  PIXEL_FIELDS,
  PRIOR_FIELDS,
  priorInput,
  startTimeIso,
  startTimeText,
  type CameraPriorInput,
  type PriorValues,
} from "./model";

export type CameraUpdate =
  | { priors: CameraPriorInput; updateManualTimestamp: false; manualTimestamp: null }
  | { priors: null; updateManualTimestamp: true; manualTimestamp: string | null };

export interface EditorProps {
  camera: ChunkCamera;
  saving: boolean;
  onSave(update: CameraUpdate): void;
}

export function PriorEditor({ camera, saving, onSave }: EditorProps) {
  const { t } = useTranslation("inspection");
  const initial = useMemo(
    () => initialPriorValues(camera),
    // Reinitialised when the camera, its parameters or its override change.
    [camera.cameraId, camera.params, camera.manualTimestampOverride],
  );
  const [values, setValues] = useState<PriorValues>(initial);
  useEffect(() => setValues(initial), [initial]);
  const fields = PRIOR_FIELDS[camera.family];
  return (
    <section data-testid="prior-editor" style={{ marginTop: 12 }}>
      <h4 style={{ margin: "0 0 4px" }}>{t("editor.title")}</h4>
      <p style={{ fontSize: 12, color: palette.textMid }}>{t("editor.help")}</p>
      {camera.family === "fisheye" && <p style={{ fontSize: 12, color: palette.textMid }}>{t("editor.fisheyeHelp")}</p>}
      <div style={{ display: "grid", gridTemplateColumns: "auto 1fr", gap: "4px 8px", alignItems: "center" }}>
        {fields.map((field) => (
          <label key={field} style={{ display: "contents" }}>
            <span style={{ fontSize: 12 }}>{field}</span>
            <InputNumber
              data-testid={`prior-${field}`}
              aria-label={field}
              value={values[field] ?? null}
              onChange={(value) => setValues((current) => ({ ...current, [field]: typeof value === "number" ? value : null }))}
              suffix={PIXEL_FIELDS.has(field) ? t("editor.px") : t("editor.unitless")}
              style={{ width: "100%" }}
            />
          </label>
        ))}
      </div>
      <Space style={{ marginTop: 8 }}>
        <Button
          type="primary"
          loading={saving}
          onClick={() => onSave({ priors: priorInput(values), updateManualTimestamp: false, manualTimestamp: null })}
        >
          {t("editor.save")}
        </Button>
        <Button disabled={saving} onClick={() => setValues(initial)}>
          {t("editor.revert")}
        </Button>
      </Space>
    </section>
  );
}

export function StartTimeEditor({ camera, saving, onSave }: EditorProps) {
  const { t } = useTranslation("inspection");
  const [text, setText] = useState(startTimeText(camera.manualTimestampOverride));
  useEffect(() => setText(startTimeText(camera.manualTimestampOverride)), [camera.cameraId, camera.manualTimestampOverride]);
  const parsed = startTimeIso(text);
  const values = {
    fps: formats.fixed(camera.videoFrameRate ?? 0, 3),
    containerStart: camera.videoCreationTimestamp ?? "",
  };
  return (
    <section data-testid="start-time-editor" style={{ marginTop: 12 }}>
      <h4 style={{ margin: "0 0 4px" }}>{t("startTime.title")}</h4>
      <p style={{ fontSize: 12, color: palette.textMid }}>
        <Trans
          t={t}
          i18nKey={camera.videoCreationTimestamp ? "startTime.help" : "startTime.helpNoContainer"}
          values={values}
          components={{ strong: <strong />, mono: <code /> }}
        />
      </p>
      <Input
        data-testid="start-time-input"
        value={text}
        status={parsed === undefined ? "error" : undefined}
        placeholder={t("startTime.placeholder")}
        onChange={(event) => setText(event.target.value)}
      />
      <Space style={{ marginTop: 8 }}>
        <Button
          type="primary"
          loading={saving}
          disabled={parsed === undefined}
          onClick={() => onSave({ priors: null, updateManualTimestamp: true, manualTimestamp: parsed ?? null })}
        >
          {t("startTime.save")}
        </Button>
        <Button
          disabled={saving || !camera.manualTimestampOverride}
          onClick={() => {
            setText("");
            onSave({ priors: null, updateManualTimestamp: true, manualTimestamp: null });
          }}
        >
          {t("startTime.clear")}
        </Button>
      </Space>
    </section>
  );
}
