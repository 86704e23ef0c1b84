// Driving the toolkit's widgets from unit tests under jsdom.
import { fireEvent, screen, within } from "@testing-library/react";

// Opens the select marked `testId` and chooses the option shown as `label`.
export function chooseOption(testId: string, label: string | RegExp): void {
  const select = screen.getByTestId(testId);
  const opener = select.querySelector(".ant-select-selector, .ant-select-content") ?? select;
  fireEvent.mouseDown(opener);
  const lists = document.querySelectorAll<HTMLElement>(".ant-select-dropdown:not(.ant-select-dropdown-hidden)");
  const list = lists[lists.length - 1];
  fireEvent.click(within(list).getByText(label, { selector: ".ant-select-item-option-content" }));
}

// The toolkit's selects, tabs and tables measure themselves and ask for
// media queries; its dialogs render slowly under jsdom on a loaded machine
// (the suite's setup lets waits take seconds).
export function prepareToolkitTests(): void {
  vi.setConfig({ testTimeout: 30_000 });
  class NoResizeObserver {
    observe() {}
    unobserve() {}
    disconnect() {}
  }
  vi.stubGlobal("ResizeObserver", NoResizeObserver);
  if (!window.matchMedia) {
    vi.stubGlobal("matchMedia", (query: string) => ({
      matches: false,
      media: query,
      onchange: null,
      addListener() {},
      removeListener() {},
      addEventListener() {},
      removeEventListener() {},
      dispatchEvent: () => false,
    }));
  }
}
