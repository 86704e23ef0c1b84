// The interface languages, and how the operating system's locale picks one.
import { osLocale } from "../platform/plugins";

// The catalogue languages; English is built in, the others load on first use.
export const LANGUAGES = ["en", "de", "es", "ja", "ko", "zh-Hans", "zh-Hant"] as const;
export type Language = (typeof LANGUAGES)[number];

// A stored settings.language value: a language, "system", or the
// pseudo-locale "en-XA", which behaves exactly as English.
export type LanguageSetting = Language | "system" | "en-XA";

// Each language's own name, as the language list shows it.
export const LANGUAGE_NAMES: Record<Language, string> = {
  en: "English",
  de: "Deutsch",
  es: "Español",
  ja: "日本語",
  ko: "한국어",
  "zh-Hans": "简体中文",
  "zh-Hant": "繁體中文",
};

const PLAIN: readonly Language[] = ["en", "de", "es", "ja", "ko"];

// The language of an operating-system locale such as "de-DE",
// "ja_JP.UTF-8" or "zh-Hant-TW"; undefined when none of ours matches.
export function languageFromLocale(locale: string): Language | undefined {
  const parts = locale
    .split(/[-_]/)
    .map((part) => part.toLowerCase())
    .filter((part) => part !== "");
  if (parts.length === 0) return undefined;
  const first = parts[0].split(".")[0];
  if (first === "zh") {
    const rest = parts.map((part) => part.split(".")[0]);
    if (rest.includes("hant")) return "zh-Hant";
    if (rest.includes("hans")) return "zh-Hans";
    if (rest.some((part) => part === "tw" || part === "hk" || part === "mo")) return "zh-Hant";
    return "zh-Hans";
  }
  return PLAIN.find((language) => language === first);
}

// The language the operating system asks for, English when it names none
// of ours or cannot be asked.
export async function resolveSystemLanguage(lookup: () => Promise<string | null> = osLocale): Promise<Language> {
  try {
    const locale = await lookup();
    return (locale && languageFromLocale(locale)) || "en";
  } catch (err) {
    console.warn("OS locale lookup failed:", err);
    return "en";
  }
}

// The language a setting stands for.
export async function resolveLanguage(
  setting: LanguageSetting,
  lookup?: () => Promise<string | null>,
): Promise<Language> {
  if (setting === "system") return resolveSystemLanguage(lookup);
  if (setting === "en-XA") return "en";
  return setting;
}
