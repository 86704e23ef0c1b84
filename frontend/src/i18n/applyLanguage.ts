// Applying the language setting: on start-up and whenever settings.language
// changes. Applications may overlap; only the latest one switches.
import type { Locale } from "antd/es/locale";
import dayjs from "dayjs";
import updateLocale from "dayjs/plugin/updateLocale";
import type { i18n as I18n } from "i18next";
import { loadCatalogueFile, NAMESPACES, type CatalogueLoader } from "./catalogues";
import { resolveLanguage, type Language, type LanguageSetting } from "./languages";
import { setToolkitLocale } from "./toolkitLocale";

dayjs.extend(updateLocale);

export interface LanguageLoaders {
  catalogue: CatalogueLoader;
  // The toolkit's and the date library's locale data; English has none.
  toolkitLocale: (language: Exclude<Language, "en">) => Promise<Locale>;
  dateLocale: (language: Exclude<Language, "en">) => Promise<string>;
  osLocale?: () => Promise<string | null>;
}

const toolkitLocales: Record<Exclude<Language, "en">, () => Promise<{ default: Locale }>> = {
  de: () => import("antd/es/locale/de_DE"),
  es: () => import("antd/es/locale/es_ES"),
  ja: () => import("antd/es/locale/ja_JP"),
  ko: () => import("antd/es/locale/ko_KR"),
  "zh-Hans": () => import("antd/es/locale/zh_CN"),
  "zh-Hant": () => import("antd/es/locale/zh_TW"),
};

const dateLocales: Record<Exclude<Language, "en">, [string, () => Promise<unknown>]> = {
  de: ["de", () => import("dayjs/locale/de")],
  es: ["es", () => import("dayjs/locale/es")],
  ja: ["ja", () => import("dayjs/locale/ja")],
  ko: ["ko", () => import("dayjs/locale/ko")],
  "zh-Hans": ["zh-cn", () => import("dayjs/locale/zh-cn")],
  "zh-Hant": ["zh-tw", () => import("dayjs/locale/zh-tw")],
};

export const defaultLoaders: LanguageLoaders = {
  catalogue: loadCatalogueFile,
  toolkitLocale: async (language) => (await toolkitLocales[language]()).default,
  dateLocale: async (language) => {
    const [name, load] = dateLocales[language];
    await load();
    return name;
  },
};

let requests = 0;
// Per instance, the languages whose catalogues are in memory or on their
// way; a failed load is forgotten so that a later application tries again.
const loaded = new WeakMap<I18n, Map<Language, Promise<void>>>();

function loadCatalogues(i18n: I18n, language: Language, loaders: LanguageLoaders): Promise<void> {
  let languages = loaded.get(i18n);
  if (!languages) loaded.set(i18n, (languages = new Map()));
  let loading = languages.get(language);
  if (!loading) {
    loading = (async () => {
      const catalogues = await Promise.all(NAMESPACES.map((namespace) => loaders.catalogue(language, namespace)));
      catalogues.forEach((catalogue, index) => {
        if (catalogue) i18n.addResourceBundle(language, NAMESPACES[index], catalogue, true, true);
      });
    })();
    languages.set(language, loading);
    loading.catch(() => languages.delete(language));
  }
  return loading;
}

// Resolves the setting, loads what the language needs and switches to it
// unless a newer application started meanwhile. A failure is logged and
// leaves the previous language in place.
export async function applyLanguage(
  i18n: I18n,
  setting: LanguageSetting,
  loaders: LanguageLoaders = defaultLoaders,
): Promise<void> {
  const request = ++requests;
  try {
    const language = await resolveLanguage(setting, loaders.osLocale);
    const [toolkit, dateLocale] = await Promise.all([
      language === "en" ? undefined : loaders.toolkitLocale(language),
      language === "en" ? "en" : loaders.dateLocale(language),
      language === "en" ? undefined : loadCatalogues(i18n, language, loaders),
    ]);
    if (request !== requests) return;
    dayjs.updateLocale(dateLocale, { weekStart: 1 });
    dayjs.locale(dateLocale);
    document.documentElement.lang = language;
    await i18n.changeLanguage(language);
    setToolkitLocale(toolkit);
  } catch (err) {
    console.error("applying the UI language failed:", err);
  }
}
