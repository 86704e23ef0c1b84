// The message catalogues: one file per language and namespace below
// locales/, bundled with the page. Every visible text is a key
// "<namespace>:<dotted.path>".
import i18next, { type Resource } from "i18next";
import { initReactI18next } from "react-i18next";

const catalogues = import.meta.glob<{ default: Record<string, unknown> }>("../../locales/*/*.json", { eager: true });

export function catalogueResources(): Resource {
  const resources: Resource = {};
  for (const [file, module] of Object.entries(catalogues)) {
    const match = /locales\/([^/]+)\/([^/]+)\.json$/.exec(file);
    if (!match) continue;
    const [, language, namespace] = match;
    (resources[language] ??= {})[namespace] = module.default;
  }
  return resources;
}

export const i18n = i18next.createInstance();

export function initI18n(language = "en"): typeof i18n {
  if (!i18n.isInitialized) {
    void i18n.use(initReactI18next).init({
      resources: catalogueResources(),
      lng: language,
      fallbackLng: "en",
      defaultNS: "widgets",
      interpolation: { escapeValue: false },
      initAsync: false,
    });
  }
  return i18n;
}
