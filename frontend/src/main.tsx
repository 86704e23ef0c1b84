// The page: one root element into which the whole interface is drawn.
import "./theme/fonts";
import "./theme/global.css";
import { ConfigProvider } from "antd";
import { StrictMode, useEffect } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider, useTranslation } from "react-i18next";
import { AppRoot } from "./app/AppRoot";
import { initI18n, useToolkitLocale } from "./i18n";
import { applyDocumentTheme, corvaneTheme } from "./theme/theme";

const i18n = initI18n();
applyDocumentTheme(i18n.language);

function Themed() {
  const { i18n: active } = useTranslation();
  const locale = useToolkitLocale();
  useEffect(() => applyDocumentTheme(active.language), [active.language]);
  return (
    <ConfigProvider theme={corvaneTheme(active.language)} locale={locale}>
      <AppRoot />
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
