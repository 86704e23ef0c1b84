import { act, render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { initI18n } from "../i18n";
import { LoadingScreen } from "./LoadingScreen";

describe("LoadingScreen", () => {
  it("finishes once, 700 ms after it first appears", () => {
    vi.useFakeTimers();
    const onFinished = vi.fn();
    const { rerender } = render(
      <I18nextProvider i18n={initI18n()}>
        <LoadingScreen onFinished={onFinished} />
      </I18nextProvider>,
    );
    expect(screen.getByRole("status", { name: "Loading" })).toBeTruthy();
    act(() => vi.advanceTimersByTime(699));
    expect(onFinished).not.toHaveBeenCalled();
    rerender(
      <I18nextProvider i18n={initI18n()}>
        <LoadingScreen onFinished={onFinished} />
      </I18nextProvider>,
    );
    act(() => vi.advanceTimersByTime(1));
    expect(onFinished).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(5000));
    expect(onFinished).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });
});
