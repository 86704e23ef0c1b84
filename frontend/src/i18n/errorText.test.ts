import i18next from "i18next";
import { applyLanguage } from "./applyLanguage";
import { englishResources } from "./catalogues";
import { errorText, jobTitle, type FrontendErrorMessage } from "./errorText";

const i18n = i18next.createInstance();
void i18n.init({ resources: englishResources(), lng: "en", fallbackLng: "en", defaultNS: "common", initAsync: false, interpolation: { escapeValue: false } });

const record = (fields: Partial<FrontendErrorMessage>): FrontendErrorMessage => ({
  isFatal: true,
  isWarning: false,
  userFriendlyMessage: "back-end message",
  userFriendlyContext: "Project Export",
  errorCode: "48PB",
  params: {},
  contextCode: "projectExport",
  ...fields,
});

describe("errorText", () => {
  beforeAll(() => applyLanguage(i18n, "de"));

  it.each([
    [
      "a known code in German, inside the German description",
      record({ params: { segment: "Nordhang" } }),
      {
        title: "Projektexport",
        message: "Segment Nordhang ist noch nicht rekonstruiert und kann daher nicht exportiert werden.",
        description: "Segment Nordhang ist noch nicht rekonstruiert und kann daher nicht exportiert werden. (Fehlercode: 48PB)",
      },
    ],
    [
      "an unknown code keeping the back end's message",
      record({ errorCode: "999ZZ" }),
      { title: "Projektexport", message: "back-end message", description: "back-end message (Fehlercode: 999ZZ)" },
    ],
    [
      "an unknown context falling back to the back end's context",
      record({ errorCode: "999ZZ", contextCode: "somethingNew", userFriendlyContext: "Something New" }),
      { title: "Something New", message: "back-end message", description: "back-end message (Fehlercode: 999ZZ)" },
    ],
    [
      "no context code",
      record({ errorCode: "999ZZ", contextCode: null, userFriendlyContext: "Project Export" }),
      { title: "Project Export", message: "back-end message", description: "back-end message (Fehlercode: 999ZZ)" },
    ],
    [
      "numbers formatted before insertion",
      record({ errorCode: "99PB", params: { needed: 1234.56789, available: 1234 } }),
      expect.objectContaining({ message: expect.stringMatching(/1,234\.568 GB.*1,234 GB/) }),
    ],
  ])("%s", (_, error, expected) => {
    expect(errorText(i18n, error)).toEqual(expected);
  });

  it("titles a cancelled job by its kind, else by the event's context", () => {
    expect(jobTitle(i18n, "densify", "Dense Reconstruction")).toBe("Dichte Rekonstruktion");
    expect(jobTitle(i18n, "teleport", "Teleporting")).toBe("Teleporting");
  });
});
