import { fireEvent, render, screen } from "@testing-library/react";
import { OverlayDock } from "./OverlayDock";

describe("OverlayDock", () => {
  it("keeps pointer, click and context-menu events from the viewer below", () => {
    const viewer = { pointer: vi.fn(), click: vi.fn(), menu: vi.fn() };
    const pressed = vi.fn();
    render(
      <div onPointerDown={viewer.pointer} onClick={viewer.click} onContextMenu={viewer.menu}>
        <OverlayDock.Bottom>
          <OverlayDock.IconButton icon={<span>◎</span>} label="Measure distance" onClick={pressed} />
          <OverlayDock.Separator />
          <OverlayDock.IconButton icon={<span>✕</span>} label="Clear" disabled />
        </OverlayDock.Bottom>
      </div>,
    );
    // Icon-only buttons carry their label.
    const button = screen.getByRole("button", { name: "Measure distance" });
    fireEvent.pointerDown(button);
    fireEvent.click(button);
    fireEvent.contextMenu(button);
    expect(pressed).toHaveBeenCalledTimes(1);
    expect(viewer.pointer).not.toHaveBeenCalled();
    expect(viewer.click).not.toHaveBeenCalled();
    expect(viewer.menu).not.toHaveBeenCalled();
    expect((screen.getByRole("button", { name: "Clear" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
