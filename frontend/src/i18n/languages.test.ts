import { languageFromLocale, resolveSystemLanguage } from "./languages";

describe("the operating system's locale", () => {
  it.each([
    ["zh-HK", "zh-Hant"],
    ["zh-SG", "zh-Hans"],
    ["zh-Hant-TW", "zh-Hant"],
    ["zh-Hans-HK", "zh-Hans"],
    ["zh_CN", "zh-Hans"],
    ["zh_TW.UTF-8", "zh-Hant"],
    ["pt-BR", undefined],
    ["de-AT", "de"],
    ["ja_JP.UTF-8", "ja"],
    ["ES", "es"],
    ["", undefined],
  ])("%j names %j", (locale, language) => {
    expect(languageFromLocale(locale)).toBe(language);
  });

  it.each([
    ["a Korean locale", async () => "ko-KR", "ko"],
    ["a locale of none of ours", async () => "pt-BR", "en"],
    ["no locale", async () => null, "en"],
    ["an empty locale", async () => "", "en"],
  ])("resolves %s", async (_, lookup, language) => {
    expect(await resolveSystemLanguage(lookup)).toBe(language);
  });

  it("resolves a failed lookup to English and logs it", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const failure = new Error("no os plug-in");
    expect(await resolveSystemLanguage(() => Promise.reject(failure))).toBe("en");
    expect(warn).toHaveBeenCalledWith("OS locale lookup failed:", failure);
    warn.mockRestore();
  });
});
