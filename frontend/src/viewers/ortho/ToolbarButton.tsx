// A button of the viewers' right-hand toolbars: its tooltip is the whole
// catalogue text, its label the part before " — ".
import { Button, Tooltip } from "antd";

export interface ToolbarButtonProps {
  text: string;
  testId: string;
  active: boolean;
  onClick(): void;
  disabled?: boolean;
}

export function ToolbarButton({ text, testId, active, onClick, disabled = false }: ToolbarButtonProps) {
  return (
    <Tooltip title={text} placement="left">
      <Button data-testid={testId} type={active ? "primary" : "default"} disabled={disabled} onClick={onClick} aria-label={text}>
        {text.split(" — ")[0]}
      </Button>
    </Tooltip>
  );
}

/** The button as a list element, keyed by its test id. */
export const toolbarButton = (text: string, testId: string, active: boolean, onClick: () => void, disabled = false) => (
  <ToolbarButton key={testId} text={text} testId={testId} active={active} onClick={onClick} disabled={disabled} />
);
