// The page: one root element into which the whole interface is drawn.
import "./theme/fonts";
import "./theme/global.css";
import { ConfigProvider } from "antd";
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { initI18n } from "./i18n";
import { applyDocumentTheme, corvaneTheme } from "./theme/theme";
import { LoadingScreen } from "./widgets/LoadingScreen";

const i18n = initI18n();
applyDocumentTheme(i18n.language);

// Until the application store exists the interface is the loading screen.
function App() {
  const [, setLoadingScreenFinished] = useState(false);
  return <LoadingScreen onFinished={() => setLoadingScreenFinished(true)} />;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <I18nextProvider i18n={i18n}>
      <ConfigProvider theme={corvaneTheme(i18n.language)}>
        <App />
      </ConfigProvider>
    </I18nextProvider>
  </StrictMode>,
);
