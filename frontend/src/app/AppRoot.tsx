// The application: start-up, the three user-feedback services and the
// routing of the screen field.
import { App as ToolkitApp } from "antd";
import { useEffect, useMemo, useRef } from "react";
import { useTranslation } from "react-i18next";
import { applyLanguage } from "../i18n";
import { invoke, rejectionText } from "../platform/bridge";
import type { HardwareInfo } from "../state/actions";
import { loadApplicationStore, mirrorApplicationStore } from "../state/persistence";
import { useAppStore } from "../state/store";
import { LoadingScreen } from "../widgets/LoadingScreen";
import { CentralEventHandler } from "./CentralEventHandler";
import type { Feedback } from "./feedback";
import { LibraryScreen, Workspace } from "./screens";

export function useFeedback(): Feedback {
  const { message, notification } = ToolkitApp.useApp();
  return useMemo(
    () => ({
      loading: (key, text) => void message.open({ key, type: "loading", content: text, duration: 0 }),
      success: (text) => void message.success(text),
      removeMessage: (key) => message.destroy(key),
      error: (title, description, seconds) => notification.error({ title, description, duration: seconds ?? 0 }),
      warning: (title, description) => notification.warning({ title, description, duration: 0 }),
      info: (title, description, seconds) => notification.info({ title, description, duration: seconds }),
    }),
    [message, notification],
  );
}

// Runs once: the store files, then the hardware answers.
async function startUp(feedback: Feedback, i18n: Parameters<typeof loadApplicationStore>[1]["i18n"]) {
  const store = useAppStore;
  store.getState().setBootstrapFinished();
  await loadApplicationStore(store, { i18n, feedback });
  store.getState().setStartupDataLoaded();
  try {
    store.getState().setHardwareInfo(await invoke<HardwareInfo>("system_info_command"));
  } catch (reason) {
    console.error("system info lookup failed:", rejectionText(reason));
  }
  try {
    store.getState().setHardwareCapability(await invoke("hardware_capability_command"));
  } catch (reason) {
    console.error("hardware capability lookup failed:", rejectionText(reason));
  }
  return mirrorApplicationStore(store);
}

function Routed() {
  const { i18n } = useTranslation();
  const feedback = useFeedback();
  const started = useRef(false);
  const ready = useAppStore((s) => s.bootstrapSequenceFinished && s.startupDataLoaded && s.loadingScreenFinished);
  const screen = useAppStore((s) => s.applicationViewerScreen);
  const language = useAppStore((s) => s.settings.language);
  const setLoadingScreenFinished = useAppStore((s) => s.setLoadingScreenFinished);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void startUp(feedback, i18n);
  }, [feedback, i18n]);

  useEffect(() => {
    applyLanguage(i18n, language).catch((reason) =>
      console.error("applying the UI language failed:", rejectionText(reason)),
    );
  }, [i18n, language]);

  useEffect(() => {
    const suppress = (event: Event) => event.preventDefault();
    document.addEventListener("contextmenu", suppress);
    return () => document.removeEventListener("contextmenu", suppress);
  }, []);

  if (!ready) return <LoadingScreen onFinished={setLoadingScreenFinished} />;
  return (
    <CentralEventHandler feedback={feedback}>
      {screen === "PROJECT_ADMINISTRATION_SCREEN" ? <LibraryScreen /> : <Workspace screen={screen} />}
    </CentralEventHandler>
  );
}

export function AppRoot() {
  return (
    <ToolkitApp>
      <Routed />
    </ToolkitApp>
  );
}
