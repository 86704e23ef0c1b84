// Dark translucent controls over the 3D and map viewers. Pointer, click and
// context-menu events on them stay with them and never reach the viewer
// below.
import { Button, Tooltip, type TooltipProps } from "antd";
import type { CSSProperties, ReactNode, SyntheticEvent } from "react";

const stop = (event: SyntheticEvent) => event.stopPropagation();
const swallow = {
  onPointerDown: stop,
  onPointerUp: stop,
  onPointerMove: stop,
  onMouseDown: stop,
  onClick: stop,
  onDoubleClick: stop,
  onWheel: stop,
  onContextMenu: (event: SyntheticEvent) => {
    event.stopPropagation();
    event.preventDefault();
  },
};

const panel: CSSProperties = {
  background: "rgba(60, 60, 60, 0.85)",
  borderRadius: 10,
  backdropFilter: "blur(8px)",
  boxShadow: "0 6px 20px rgba(0, 0, 0, 0.35)",
};

export function BottomDock({ children, above, beside }: { children: ReactNode; above?: ReactNode; beside?: ReactNode }) {
  return (
    <div
      {...swallow}
      style={{
        position: "absolute",
        left: "50%",
        bottom: 8,
        transform: "translateX(-50%)",
        zIndex: 900,
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        gap: 8,
      }}
    >
      {above}
      <div style={{ position: "relative" }}>
        <div role="toolbar" style={{ ...panel, display: "flex", alignItems: "center", padding: "8px 16px", gap: 6 }}>
          {children}
        </div>
        {beside && <div style={{ position: "absolute", left: "100%", bottom: 0, marginLeft: 8 }}>{beside}</div>}
      </div>
    </div>
  );
}

export function RightDock({ children, beside }: { children: ReactNode; beside?: ReactNode }) {
  return (
    <div
      {...swallow}
      style={{ position: "absolute", right: 12, top: "50%", transform: "translateY(-50%)", zIndex: 900, display: "flex", alignItems: "center", gap: 8 }}
    >
      {beside}
      <div role="toolbar" aria-orientation="vertical" style={{ ...panel, display: "flex", flexDirection: "column", padding: "8px 6px", gap: 4 }}>
        {children}
      </div>
    </div>
  );
}

export function FloatingPanel({ children, style }: { children: ReactNode; style?: CSSProperties }) {
  return (
    <div
      {...swallow}
      style={{
        padding: "12px 14px",
        borderRadius: 10,
        background: "rgba(38, 38, 40, 0.88)",
        backdropFilter: "blur(8px)",
        border: "1px solid rgba(255, 255, 255, 0.08)",
        ...style,
      }}
    >
      {children}
    </div>
  );
}

export function DockSeparator({ vertical = false }: { vertical?: boolean }) {
  return <div role="separator" style={vertical ? { width: 24, height: 1, background: "#555" } : { width: 1, height: 24, background: "#555" }} />;
}

export interface DockIconButtonProps {
  icon: ReactNode;
  label: string; // the tooltip and the accessible name
  active?: boolean;
  disabled?: boolean;
  onClick?: () => void;
  inactiveOpacity?: number;
  disabledOpacity?: number;
  tooltipPlacement?: TooltipProps["placement"];
}

export function DockIconButton({
  icon,
  label,
  active = false,
  disabled = false,
  onClick,
  inactiveOpacity = 0.6,
  disabledOpacity = 0.3,
  tooltipPlacement = "top",
}: DockIconButtonProps) {
  const opacity = disabled ? disabledOpacity : active ? 1 : inactiveOpacity;
  const iconColor = disabled ? "rgba(255, 255, 255, 0.35)" : active ? undefined : "rgba(255, 255, 255, 0.92)";
  return (
    <Tooltip title={label} placement={tooltipPlacement}>
      {/* A wrapper keeps the tooltip on disabled buttons. */}
      <span style={{ display: "inline-flex" }}>
        <Button
          aria-label={label}
          type={active ? "primary" : "text"}
          disabled={disabled}
          onClick={onClick}
          style={{ width: 44, height: 44, padding: 0, opacity, fontSize: 20, color: iconColor }}
          icon={icon}
        />
      </span>
    </Tooltip>
  );
}

export interface DockTextButtonProps {
  children: ReactNode;
  icon?: ReactNode;
  active?: boolean;
  emphasised?: boolean;
  disabled?: boolean;
  tooltip?: ReactNode;
  onClick?: () => void;
}

export function DockTextButton({ children, icon, active = false, emphasised = false, disabled = false, tooltip, onClick }: DockTextButtonProps) {
  const strong = active || emphasised;
  const button = (
    <Button
      type={strong ? "primary" : "text"}
      disabled={disabled}
      onClick={onClick}
      icon={icon && <span style={{ fontSize: 15 }}>{icon}</span>}
      style={{
        height: 32,
        padding: "0 14px",
        fontSize: 13,
        fontWeight: 500,
        opacity: disabled ? 0.35 : strong ? 1 : 0.75,
        color: strong ? undefined : "rgba(255, 255, 255, 0.92)",
      }}
    >
      {children}
    </Button>
  );
  if (!tooltip) return button;
  return (
    <Tooltip title={tooltip}>
      <span style={{ display: "inline-flex" }}>{button}</span>
    </Tooltip>
  );
}

// The whole set, as the viewers import it.
export const OverlayDock = {
  Bottom: BottomDock,
  Right: RightDock,
  Panel: FloatingPanel,
  Separator: DockSeparator,
  IconButton: DockIconButton,
  TextButton: DockTextButton,
};
