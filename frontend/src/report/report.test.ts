import { installMockBridge, uninstallMockBridge } from "../testing/mockBridge";
import { companyFormOf, companyOf, initialReportLanguage, reportSettingsOf, storeLogo } from "./report";

describe("report settings and identity", () => {
  it("falls back to the segment name and a null subtitle", () => {
    expect(reportSettingsOf({ title: "   ", subtitle: " \t", heroImagePath: null, language: "de" }, "Segment A")).toEqual({
      title: "Segment A",
      subtitle: null,
      heroImagePath: null,
      language: "de",
    });
    expect(reportSettingsOf({ title: " T ", subtitle: " S ", heroImagePath: "/a.png", language: "en" }, "X")).toMatchObject({
      title: "T",
      subtitle: "S",
    });
  });

  it.each([
    { language: "en-XA", expected: "en" },
    { language: "zh-Hant", expected: "zh-Hant" },
    { language: "system", expected: "en" },
  ])("starts the report language at $expected for $language", ({ language, expected }) => {
    expect(initialReportLanguage(language)).toBe(expected);
  });

  it("stores a cleared e-mail as null and a cleared street as empty text", () => {
    const form = companyFormOf({ name: "N", street: "S", postalCode: "", city: "", country: "", email: "a@b.c", web: null, vatId: null });
    expect(companyOf({ ...form, email: "", street: "" })).toEqual({
      name: "N",
      street: "",
      postalCode: "",
      city: "",
      country: "",
      email: null,
      web: null,
      vatId: null,
    });
  });

  it("keeps one logo file per slot", async () => {
    const mock = installMockBridge();
    try {
      mock.answer("plugin:path|folders", { appLocalData: "/data", downloads: "/dl", resources: "/res" });
      mock.writeText("/pick/logo.PNG", "png");
      mock.writeText("/pick/logo.svg", "svg");
      mock.writeText("/data/branding/headerLogoPath.png", "other slot");
      expect(await storeLogo("titleLogoPath", "/pick/logo.PNG")).toBe("/data/branding/titleLogoPath.png");
      expect(await storeLogo("titleLogoPath", "/pick/logo.svg")).toBe("/data/branding/titleLogoPath.svg");
      const branding = [...mock.files.keys()].filter((path) => path.startsWith("/data/branding/")).sort();
      expect(branding).toEqual(["/data/branding/headerLogoPath.png", "/data/branding/titleLogoPath.svg"]);
      await expect(storeLogo("titleLogoPath", "/pick/logo.gif")).rejects.toThrow(/not a PNG/);
    } finally {
      uninstallMockBridge();
    }
  });
});
