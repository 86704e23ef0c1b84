// The page: one root element into which the whole interface is drawn.
import "./theme/fonts";
import "./theme/global.css";
import { ConfigProvider } from "antd";
import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider, useTranslation } from "react-i18next";
import { applyLanguage, initI18n, useToolkitLocale } from "./i18n";
import { applyDocumentTheme, corvaneTheme } from "./theme/theme";
import { LoadingScreen } from "./widgets/LoadingScreen";

const i18n = initI18n();
applyDocumentTheme(i18n.language);
// Until the settings store exists the language follows the system.
void applyLanguage(i18n, "system");

// Until the application store exists the interface is the loading screen.
function App() {
  const [, setLoadingScreenFinished] = useState(false);
  return <LoadingScreen onFinished={() => setLoadingScreenFinished(true)} />;
}

function Themed() {
  const { i18n: active } = useTranslation();
  const locale = useToolkitLocale();
  useEffect(() => applyDocumentTheme(active.language), [active.language]);
  return (
    <ConfigProvider theme={corvaneTheme(active.language)} locale={locale}>
      <App />
    </ConfigProvider>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nextProvider i18n={i18n}>
      <Themed />
    </I18nextProvider>
  </StrictMode>,
);
