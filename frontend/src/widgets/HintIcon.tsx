import { InfoCircleOutlined, WarningOutlined } from "@ant-design/icons";
import { Tooltip } from "antd";
import { useState, type ReactNode } from "react";
import { palette } from "../theme/palette";

// An information icon with its tooltip on the right after 0.15 s.
export function HintIcon({ hint, label }: { hint: ReactNode; label?: string }) {
  const [hover, setHover] = useState(false);
  return (
    <Tooltip title={hint} placement="right" mouseEnterDelay={0.15}>
      <InfoCircleOutlined
        role="img"
        aria-label={label ?? (typeof hint === "string" ? hint : undefined)}
        style={{ color: hover ? palette.cyan : palette.textDim, cursor: "help" }}
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
      />
    </Tooltip>
  );
}

export function WarningHintIcon({ hint, label }: { hint: ReactNode; label?: string }) {
  return (
    <Tooltip title={hint} placement="right" mouseEnterDelay={0.15}>
      <WarningOutlined role="img" aria-label={label ?? (typeof hint === "string" ? hint : undefined)} style={{ color: palette.amber }} />
    </Tooltip>
  );
}
