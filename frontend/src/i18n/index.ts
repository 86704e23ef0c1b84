// The interface's texts. Every visible text is a key
// "<namespace>:<dotted.path>" of the message catalogues; numbers go through
// `formats`, error records through `errorText`.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { englishResources } from "./catalogues";
import { formats } from "./formats";

export const i18n = i18next.createInstance();

export function initI18n(): typeof i18n {
  if (!i18n.isInitialized) {
    void i18n.use(initReactI18next).init({
      resources: englishResources(),
      lng: "en",
      fallbackLng: "en",
      supportedLngs: false,
      defaultNS: "common",
      ns: ["common"],
      // React writes texts as text nodes; element markers become components.
      interpolation: { escapeValue: false },
      initAsync: false,
    });
    i18n.services.formatter?.add("integer", (value) => formats.integer(value));
  }
  return i18n;
}

export { applyLanguage, type LanguageLoaders } from "./applyLanguage";
export { NAMESPACES, type Namespace } from "./catalogues";
export { errorText, jobTitle, type ErrorText, type FrontendErrorMessage } from "./errorText";
export { formats } from "./formats";
export {
  LANGUAGE_NAMES,
  LANGUAGES,
  languageFromLocale,
  resolveSystemLanguage,
  type Language,
  type LanguageSetting,
} from "./languages";
export { useToolkitLocale } from "./toolkitLocale";
