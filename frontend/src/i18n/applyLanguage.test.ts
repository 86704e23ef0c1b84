import dayjs from "dayjs";
import i18next from "i18next";
import { applyLanguage, type LanguageLoaders } from "./applyLanguage";
import { englishResources } from "./catalogues";
import type { Language } from "./languages";
import { toolkitLocale } from "./toolkitLocale";

function freshI18n() {
  const instance = i18next.createInstance();
  void instance.init({ resources: englishResources(), lng: "en", fallbackLng: "en", defaultNS: "common", initAsync: false });
  return instance;
}

// A catalogue loader that answers each language when the test releases it.
function mockLoaders() {
  const fetched: string[] = [];
  const gates = new Map<string, { promise: Promise<void>; release: () => void }>();
  const gate = (language: string) => {
    let entry = gates.get(language);
    if (!entry) {
      let release!: () => void;
      const promise = new Promise<void>((resolve) => (release = resolve));
      gates.set(language, (entry = { promise, release }));
    }
    return entry;
  };
  const loaders: LanguageLoaders = {
    catalogue: async (language, namespace) => {
      fetched.push(`${language}/${namespace}`);
      await gate(language).promise;
      if (language === ("ko" as Language)) throw new Error("no network");
      return namespace === "common" ? { actions: { cancel: `cancel in ${language}` } } : undefined;
    },
    toolkitLocale: async (language) => ({ locale: language }),
    dateLocale: async () => "en",
  };
  return { loaders, fetched, release: (language: string) => gate(language).release() };
}

describe("applyLanguage", () => {
  it("ends on the later of two overlapping applications", async () => {
    const i18n = freshI18n();
    const { loaders, release } = mockLoaders();
    const first = applyLanguage(i18n, "de", loaders);
    const second = applyLanguage(i18n, "ja", loaders);
    release("ja");
    await second;
    release("de");
    await first;
    expect(i18n.language).toBe("ja");
    expect(document.documentElement.lang).toBe("ja");
    expect(toolkitLocale()).toEqual({ locale: "ja" });
    expect(i18n.t("common:actions.cancel")).toBe("cancel in ja");
  });

  it("keeps the previous language when loading fails, and logs why", async () => {
    const i18n = freshI18n();
    const { loaders, release } = mockLoaders();
    release("es");
    await applyLanguage(i18n, "es", loaders);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    release("ko");
    await applyLanguage(i18n, "ko", loaders);
    expect(error).toHaveBeenCalledWith("applying the UI language failed:", expect.any(Error));
    error.mockRestore();
    expect(i18n.language).toBe("es");
    expect(document.documentElement.lang).toBe("es");
  });

  it("fetches each catalogue once, and treats en-XA as English", async () => {
    const i18n = freshI18n();
    const { loaders, fetched, release } = mockLoaders();
    release("de");
    await applyLanguage(i18n, "de", loaders);
    await applyLanguage(i18n, "en-XA", loaders);
    expect(i18n.language).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    expect(toolkitLocale()).toBeUndefined();
    expect(i18n.t("common:actions.cancel")).toBe("Cancel");
    await applyLanguage(i18n, "de", loaders);
    expect(i18n.t("common:actions.cancel")).toBe("cancel in de");
    expect(fetched.filter((file) => file === "de/common")).toHaveLength(1);
    expect(new Set(fetched).size).toBe(fetched.length);
  });

  it("resolves the system setting through the operating system", async () => {
    const i18n = freshI18n();
    const { loaders, release } = mockLoaders();
    release("zh-Hant");
    await applyLanguage(i18n, "system", { ...loaders, osLocale: async () => "zh-HK" });
    expect(i18n.language).toBe("zh-Hant");
  });

  it("loads the real catalogues, toolkit and date locales, weeks from Monday", async () => {
    const i18n = freshI18n();
    await applyLanguage(i18n, "de");
    expect(i18n.t("widgets:loading")).toBe("Wird geladen");
    expect(toolkitLocale()?.locale).toBe("de");
    expect(dayjs.locale()).toBe("de");
    expect(dayjs("2024-03-07").startOf("week").format("YYYY-MM-DD")).toBe("2024-03-04");
  });
});
