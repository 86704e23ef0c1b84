// Texts with element markers: each marker becomes the component the screen
// supplies, and values are text, never markup.
import { render } from "@testing-library/react";
import { Trans } from "react-i18next";
import { i18n, initI18n } from ".";

describe("texts with element markers", () => {
  beforeAll(() => {
    initI18n();
    i18n.addResourceBundle("en", "segments", { renamed: "Segment <hl>{{segment}}</hl> was renamed.<store/>" }, true, true);
  });

  it("shows a value that looks like markup as its characters", () => {
    const segment = "<img src=x onerror=alert(1)>";
    const { container } = render(
      <Trans
        i18n={i18n}
        i18nKey="segments:renamed"
        values={{ segment }}
        components={{ hl: <mark />, store: <span data-testid="store" /> }}
      />,
    );
    expect(container.textContent).toBe(`Segment ${segment} was renamed.`);
    expect(container.querySelector("mark")?.textContent).toBe(segment);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("[data-testid=store]")).not.toBeNull();
  });
});
