// The settings drawer: language, detected hardware, geoid models and the
// advanced switches. Every change goes to the store at once.
import { Button, Drawer, Popconfirm, Select, Switch } from "antd";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { LANGUAGE_NAMES, LANGUAGES, resolveSystemLanguage, type Language } from "../i18n/languages";
import { invoke, rejectionText } from "../platform/bridge";
import { clipboard, notification } from "../platform/plugins";
import { BUILTIN_GEOID, type LanguageSetting } from "../state/schemas/app";
import type { GeoidModel } from "../state/schemas/chunk";
import { useAppStore } from "../state/store";
import { palette } from "../theme/palette";
import { Caption, DialogHeader } from "../widgets";
import { useScreenFeedback } from "./feedback";
import { GeoidModelDialog } from "./GeoidModelDialog";
import { capabilityOf, cpuVendor, gpuLine, gpusOf, hardwareClipboard, memoryGb, osLine, type GpuLine } from "./hardware";

const MULTI_GPU_THRESHOLD = 25;

function Section({ title, action, children }: { title: string; action?: React.ReactNode; children: React.ReactNode }) {
  return (
    <section style={{ display: "flex", flexDirection: "column", gap: 8, paddingBottom: 16, borderBottom: `1px solid ${palette.line}` }}>
      <div style={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
        <Caption>{title}</Caption>
        {action}
      </div>
      {children}
    </section>
  );
}

function Row({ label, children, testId }: { label: string; children: React.ReactNode; testId?: string }) {
  return (
    <div data-testid={testId} style={{ display: "grid", gridTemplateColumns: "160px 1fr", gap: 12 }}>
      <span style={{ color: palette.textMid }}>{label}</span>
      <span>{children}</span>
    </div>
  );
}

function useAutostart(feedback: ReturnType<typeof useScreenFeedback>, open: boolean) {
  const { t } = useTranslation();
  const [enabled, setEnabled] = useState(false);
  const [busy, setBusy] = useState(false);
  const read = () =>
    invoke<boolean>("plugin:autostart|is_enabled").then(
      (value) => setEnabled(value === true),
      (reason) => console.error("Could not read the autostart state:", rejectionText(reason)),
    );
  useEffect(() => {
    if (open) void read();
  }, [open]);
  const change = async (on: boolean) => {
    setBusy(true);
    try {
      await invoke(on ? "plugin:autostart|enable" : "plugin:autostart|disable");
      await read();
    } catch (reason) {
      feedback.errorMessage(t("settings:advanced.autostart.failed", { error: rejectionText(reason) }));
    } finally {
      setBusy(false);
    }
  };
  return { enabled, busy, change };
}

export function SettingsPanel({ open, onClose }: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const feedback = useScreenFeedback();
  const settings = useAppStore((s) => s.settings);
  const info = useAppStore((s) => s.hardwareInfo);
  const capability = capabilityOf(useAppStore((s) => s.hardwareCapability));
  const [systemLanguage, setSystemLanguage] = useState<Language>("en");
  const [geoidDialog, setGeoidDialog] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const autostart = useAutostart(feedback, open);

  useEffect(() => {
    if (open) void resolveSystemLanguage().then(setSystemLanguage);
  }, [open]);

  const gpus = gpusOf(info);
  const gpuText = (line: GpuLine) => t("settings:hardware.gpuLine", { model: line.model, vram: line.vram, driver: line.driver });
  const vendor = cpuVendor(info.cpuName);
  const copy = async () => {
    try {
      await clipboard.writeText(hardwareClipboard(info, gpuText));
      feedback.success(t("settings:hardware.copied"));
    } catch (reason) {
      console.error("copying the hardware failed:", rejectionText(reason));
    }
  };

  const remove = async (model: GeoidModel) => {
    setRemoving(model.id);
    try {
      await invoke("remove_geoid_model_command", { model });
      useAppStore.getState().removeGeoidModel(model.id);
    } catch (reason) {
      feedback.failure(reason, t("settings:geoid.removeFailed"), "removing the geoid model failed:");
    } finally {
      setRemoving(null);
    }
  };

  const notifications = async (on: boolean) => {
    const store = useAppStore.getState();
    if (!on) return store.setOsNotifications(false);
    setAsking(true);
    try {
      let permission = await notification.permission();
      if (permission !== "granted") permission = await notification.request();
      if (permission === "granted") store.setOsNotifications(true);
      else feedback.warningMessage(t("settings:advanced.notifications.denied"));
    } catch (reason) {
      feedback.errorMessage(t("settings:advanced.notifications.failed", { error: rejectionText(reason) }));
    } finally {
      setAsking(false);
    }
  };

  const multiAvailable = capability?.multipleGpuAvailable ?? false;
  const multiDescription = multiAvailable
    ? t("settings:advanced.multiGpu.available", { count: gpus.length, threshold: MULTI_GPU_THRESHOLD })
    : capability === null
      ? t("settings:advanced.multiGpu.detecting")
      : gpus.length > 1
        ? t("settings:advanced.multiGpu.mixedVendors")
        : t("settings:advanced.multiGpu.singleGpu");
  const multiOn = settings.useMultipleGpus && multiAvailable;
  const names = [...new Set(gpus.map((gpu) => gpu.name))];
  const geoids = [BUILTIN_GEOID, ...settings.geoidModels.filter((model) => !model.builtin)];
  const crs = (model: GeoidModel) =>
    model.verticalEpsg === null ? t("settings:geoid.noVerticalCrs") : `EPSG:${model.verticalEpsg}`;

  return (
    <Drawer
      open={open}
      placement="right"
      size={620}
      onClose={onClose}
      title={<DialogHeader caption={t("settings:caption")} title={t("settings:title")} />}
    >
      <div data-testid="settings-panel" style={{ display: "flex", flexDirection: "column", gap: 16 }}>
        <Section title={t("settings:language.title")}>
          <Row label={t("settings:language.label")}>
            <Select<LanguageSetting>
              style={{ width: 240 }}
              aria-label={t("settings:language.label")}
              value={settings.language === "en-XA" ? "en" : settings.language}
              onChange={(value) => useAppStore.getState().setLanguage(value)}
              options={[
                { value: "system", label: t("common:systemLanguage", { language: LANGUAGE_NAMES[systemLanguage] }) },
                ...LANGUAGES.map((language) => ({ value: language, label: LANGUAGE_NAMES[language] })),
              ]}
            />
          </Row>
          <div style={{ color: palette.textLo }}>{t("settings:language.hint")}</div>
        </Section>

        <Section title={t("settings:hardware.title")} action={<Button size="small" onClick={() => void copy()}>{t("settings:hardware.copy")}</Button>}>
          <Row label={t("settings:hardware.processor")} testId="hardware-processor">
            {t("settings:hardware.processorLine", { vendor: vendor ?? t("settings:hardware.unknownVendor"), count: info.cpuCores })}
          </Row>
          <Row label={gpus.length > 1 ? t("settings:hardware.graphicsCount", { count: gpus.length }) : t("settings:hardware.graphics")} testId="hardware-graphics">
            {gpus.length === 0 ? t("settings:hardware.noGpu") : gpus.map((gpu, i) => <div key={i}>{gpuText(gpuLine(gpu))}</div>)}
          </Row>
          <Row label={t("settings:hardware.memory")} testId="hardware-memory">
            {t("settings:hardware.memoryLine", { size: memoryGb(info.totalRam) })}
          </Row>
          <Row label={t("settings:hardware.os")} testId="hardware-os">
            {osLine(info)}
          </Row>
          {capability && !capability.gpuPresent && <div role="note" style={{ color: palette.red }}>{t("settings:hardware.noGpuNotice")}</div>}
          {capability &&
            capability.gpuPresent &&
            (capability.gpuClassification === "belowSupported" || capability.hardwareClassification === "belowSupported") && (
              <div role="note" style={{ color: palette.amber }}>
                {t("settings:hardware.belowSpecsNotice", { vram: 8, ram: 16 })}
              </div>
            )}
        </Section>

        <Section title={t("settings:geoid.title")} action={<Button size="small" onClick={() => setGeoidDialog(true)}>{t("settings:geoid.add")}</Button>}>
          <div style={{ color: palette.textLo }}>{t("settings:geoid.description")}</div>
          {geoids.map((model) => (
            <div key={model.id} data-testid="geoid-row" style={{ display: "flex", justifyContent: "space-between", alignItems: "center" }}>
              <div>
                <div>{model.name}</div>
                <div style={{ color: palette.textLo }}>
                  {model.builtin ? t("settings:geoid.builtin", { crs: crs(model) }) : t("settings:geoid.user", { crs: crs(model) })}
                </div>
              </div>
              {!model.builtin && (
                <Popconfirm
                  title={t("settings:geoid.removeConfirm", { name: model.name })}
                  okText={t("common:actions.remove")}
                  cancelText={t("common:actions.cancel")}
                  onConfirm={() => remove(model)}
                >
                  <Button size="small" danger loading={removing === model.id}>
                    {t("common:actions.remove")}
                  </Button>
                </Popconfirm>
              )}
            </div>
          ))}
        </Section>

        <Section title={t("settings:advanced.title")}>
          <Row label={t("settings:advanced.multiGpu.label")}>
            <Switch
              checked={multiOn}
              disabled={!multiAvailable}
              aria-label={t("settings:advanced.multiGpu.label")}
              onChange={(value) => useAppStore.getState().setUseMultipleGpus(value)}
            />
            <div style={{ color: palette.textLo }}>{multiDescription}</div>
            {multiOn && names.length > 1 && (
              <div role="note" style={{ color: palette.amber }}>
                {t("settings:advanced.multiGpu.mixedModelsNotice", { first: names[0], second: names[1] })}
              </div>
            )}
          </Row>
          <Row label={t("settings:advanced.autostart.label")}>
            <Switch
              checked={autostart.enabled}
              disabled={autostart.busy}
              aria-label={t("settings:advanced.autostart.label")}
              onChange={(value) => void autostart.change(value)}
            />
          </Row>
          <Row label={t("settings:advanced.notifications.label")}>
            <Switch
              checked={settings.osNotifications}
              disabled={asking}
              aria-label={t("settings:advanced.notifications.label")}
              onChange={(value) => void notifications(value)}
            />
          </Row>
          <Row label={t("settings:advanced.beta.label")}>
            <Switch
              checked={settings.betaEnrollment}
              aria-label={t("settings:advanced.beta.label")}
              onChange={(value) => useAppStore.getState().setBetaEnrollment(value)}
            />
            {settings.betaEnrollment && <div role="note" style={{ color: palette.amber }}>{t("settings:advanced.beta.notice")}</div>}
          </Row>
        </Section>
      </div>
      <GeoidModelDialog open={geoidDialog} onClose={() => setGeoidDialog(false)} />
    </Drawer>
  );
}
