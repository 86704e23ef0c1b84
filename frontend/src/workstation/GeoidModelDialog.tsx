// Adding a geoid model: a grid file, a name and an optional vertical CRS,
// checked 400 ms after its last change.
import { Button, Input, Modal } from "antd";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../platform/bridge";
import { dialog } from "../platform/plugins";
import { GeoidModel } from "../state/schemas/chunk";
import { useAppStore } from "../state/store";
import { palette } from "../theme/palette";
import { useScreenFeedback } from "./feedback";

export const EPSG_CHECK_DELAY_MS = 400;
const MAX_NAME = 80;

type Check =
  | { kind: "none" }
  | { kind: "checking"; code: number }
  | { kind: "valid"; code: number; name: string }
  | { kind: "notVertical" | "unknown"; code: number };

const baseName = (path: string) => {
  const name = path.split(/[\\/]/).pop() ?? path;
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
};

export function GeoidModelDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const feedback = useScreenFeedback();
  const [file, setFile] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [code, setCode] = useState("");
  const [check, setCheck] = useState<Check>({ kind: "none" });
  const [importing, setImporting] = useState(false);
  const latest = useRef(0);

  useEffect(() => {
    if (open) {
      setFile(null);
      setName("");
      setCode("");
      setCheck({ kind: "none" });
      setImporting(false);
    }
  }, [open]);

  // Each change of the code starts a new check after the delay; the answer
  // of an older code is dropped.
  useEffect(() => {
    const sequence = ++latest.current;
    if (code === "") {
      setCheck({ kind: "none" });
      return;
    }
    const epsg = Number(code);
    setCheck({ kind: "checking", code: epsg });
    const timer = setTimeout(() => {
      invoke<{ valid: boolean; name?: string; rejection?: string | null }>("validate_epsg_code", {
        epsgCode: epsg,
        requireVertical: true,
      }).then(
        (answer) => {
          if (sequence !== latest.current) return;
          if (answer?.valid) setCheck({ kind: "valid", code: epsg, name: answer.name ?? "" });
          else setCheck({ kind: answer?.rejection === "notVertical" ? "notVertical" : "unknown", code: epsg });
        },
        () => sequence === latest.current && setCheck({ kind: "unknown", code: epsg }),
      );
    }, EPSG_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [code]);

  const choose = async () => {
    const chosen = await dialog.open({ filters: [{ name: t("settings:geoid.addModal.filter"), extensions: ["tif", "tiff", "gtx"] }] });
    if (typeof chosen !== "string") return;
    setFile(chosen);
    setName((current) => (current.trim() === "" ? baseName(chosen).slice(0, MAX_NAME) : current));
  };

  const add = async () => {
    if (!file) return;
    setImporting(true);
    try {
      const answer = await invoke("import_geoid_model_command", {
        sourcePath: file,
        name: name.trim(),
        verticalEpsg: code === "" ? null : Number(code),
      });
      useAppStore.getState().addGeoidModel(GeoidModel.parse(answer));
      feedback.success(t("settings:geoid.added"));
      onClose();
    } catch (reason) {
      feedback.failure(reason, t("settings:geoid.addFailed"), "adding the geoid model failed:");
    } finally {
      setImporting(false);
    }
  };

  const codeOk = code === "" || check.kind === "valid";
  const canAdd = file !== null && name.trim() !== "" && codeOk && !importing;
  const checkText =
    check.kind === "checking"
      ? t("settings:geoid.addModal.checking")
      : check.kind === "valid"
        ? t("settings:geoid.addModal.valid", { code: check.code, name: check.name })
        : check.kind === "notVertical"
          ? t("settings:geoid.addModal.notVertical", { code: check.code })
          : check.kind === "unknown"
            ? t("settings:geoid.addModal.unknown", { code: check.code })
            : "";
  return (
    <Modal
      open={open}
      width={480}
      centered
      title={t("settings:geoid.addModal.title")}
      onCancel={onClose}
      footer={[
        <Button key="cancel" onClick={onClose}>
          {t("common:actions.cancel")}
        </Button>,
        <Button key="add" type="primary" disabled={!canAdd} loading={importing} onClick={() => void add()}>
          {t("common:actions.add")}
        </Button>,
      ]}
    >
      <div data-testid="geoid-dialog" style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        <div>
          <div>{t("settings:geoid.addModal.file")}</div>
          <Button onClick={() => void choose()}>{t("settings:geoid.addModal.chooseFile")}</Button>{" "}
          <span data-testid="geoid-file">{file ? (file.split("/").pop() ?? file) : t("settings:geoid.addModal.noFile")}</span>
          <div style={{ color: palette.textLo }}>{t("settings:geoid.addModal.fileHint")}</div>
        </div>
        <label>
          {t("settings:geoid.addModal.name")}
          <Input value={name} maxLength={MAX_NAME} onChange={(event) => setName(event.target.value)} aria-label={t("settings:geoid.addModal.name")} />
        </label>
        <label>
          {t("settings:geoid.addModal.verticalEpsg")}
          <Input
            value={code}
            inputMode="numeric"
            aria-label={t("settings:geoid.addModal.verticalEpsg")}
            onChange={(event) => {
              const value = event.target.value.replace(/\D/g, "").slice(0, 5);
              setCode(value === "" || Number(value) >= 1 ? value : "");
            }}
          />
          <div style={{ color: palette.textLo }}>{t("settings:geoid.addModal.verticalEpsgHint")}</div>
          {checkText && (
            <div data-testid="epsg-check" style={{ color: check.kind === "valid" ? palette.green : check.kind === "checking" ? palette.textMid : palette.red }}>
              {checkText}
            </div>
          )}
        </label>
      </div>
    </Modal>
  );
}
