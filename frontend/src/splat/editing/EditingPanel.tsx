// The splat screen's editing controls over the scene: the bottom toolbar
// (edit button, undo and redo, the selection and transform tools), the
// right toolbar (camera modes and view options), the notices and the block
// list, the save prompt, and the loading and saving messages.
import { Button, Modal, Select, Slider, Spin, Switch, Tooltip } from "antd";
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useAppStore } from "../../state/store";
import { palette } from "../../theme/palette";
import type { EditorEvents } from "../editor/events";
import { SELECTION_TOOLS, TRANSFORM_TOOLS, type ToolName } from "../editor/splatEditor";
import { TONEMAPPINGS, type Rgba, type ViewOptions } from "../editor/viewOptions";
import type { EditingController } from "./editingController";

const NS = "splat:editing.";

// The editor's value of `name`, kept up to date from its event.
function useEditorValue<T>(events: EditorEvents, name: string, initial: T): T {
  const [value, setValue] = useState<T>(initial);
  useEffect(() => events.on(name, (v) => setValue(v as T)).off, [events, name]);
  return value;
}

const bar = (style: React.CSSProperties): React.CSSProperties => ({
  position: "absolute", display: "flex", gap: 4, padding: 6, borderRadius: 6, background: palette.ink1, pointerEvents: "auto", ...style,
});

function ToolButton({ title, testId, active, disabled, onClick, children }: {
  title: string; testId: string; active?: boolean; disabled?: boolean; onClick: () => void; children: ReactNode;
}) {
  return (
    <Tooltip title={title}>
      <Button data-testid={testId} aria-label={title} aria-pressed={active ?? false} type={active ? "primary" : "default"} disabled={disabled} onClick={onClick}>
        {children}
      </Button>
    </Tooltip>
  );
}

const TOOL_LABELS: Record<ToolName, [string, string]> = {
  rectSelection: ["rect", "▭"],
  lassoSelection: ["lasso", "◌"],
  polygonSelection: ["polygon", "⬠"],
  brushSelection: ["brush", "●"],
  move: ["move", "✥"],
  rotate: ["rotate", "⟳"],
  scale: ["scale", "⤡"],
};

const hex = (c: Rgba) => `#${[c.r, c.g, c.b].map((v) => Math.round(Math.min(1, Math.max(0, v)) * 255).toString(16).padStart(2, "0")).join("")}`;
const rgba = (text: string, a: number): Rgba => ({ r: parseInt(text.slice(1, 3), 16) / 255, g: parseInt(text.slice(3, 5), 16) / 255, b: parseInt(text.slice(5, 7), 16) / 255, a });

function ViewOptionsPanel({ events, options }: { events: EditorEvents; options: ViewOptions }) {
  const { t } = useTranslation();
  const v = <K extends keyof ViewOptions>(name: K) => useEditorValue<ViewOptions[K]>(events, name, options[name]);
  const values = {
    bgClr: v("bgClr"), selectedClr: v("selectedClr"), unselectedClr: v("unselectedClr"), lockedClr: v("lockedClr"),
    tonemapping: v("camera.tonemapping"), fov: v("camera.fov"), bands: v("view.bands"), flySpeed: v("camera.flySpeed"),
    splatSize: v("camera.splatSize"), gaussian: v("view.centersUseGaussianColor"), outline: v("view.outlineSelection"),
    grid: v("grid.visible"), bound: v("camera.bound"), poses: v("camera.showPoses"),
  };
  const row = (label: string, control: ReactNode) => (
    <label style={{ display: "grid", gridTemplateColumns: "110px 1fr", alignItems: "center", gap: 8, color: palette.textMid }}>
      <span>{label}</span>
      {control}
    </label>
  );
  // The background is taken without alpha (the editor keeps it opaque), the
  // others with alpha 1.
  const colour = (label: string, event: string, value: Rgba) =>
    row(label, <input type="color" value={hex(value)} onChange={(e) => events.fire(event, rgba(e.target.value, 1))} />);
  const toggle = (label: string, event: string, value: boolean) => row(label, <Switch size="small" checked={value} onChange={(on) => events.fire(event, on)} />);
  return (
    <div data-testid="splat-view-options" onPointerDown={(e) => e.stopPropagation()} onWheel={(e) => e.stopPropagation()}
      style={{ ...bar({ right: 64, top: 8, width: 300, flexDirection: "column", gap: 6 }) }}>
      {colour(t(`${NS}options.background`), "setBgClr", values.bgClr)}
      {colour(t(`${NS}options.selected`), "setSelectedClr", values.selectedClr)}
      {colour(t(`${NS}options.unselected`), "setUnselectedClr", values.unselectedClr)}
      {colour(t(`${NS}options.locked`), "setLockedClr", values.lockedClr)}
      {row(t(`${NS}options.tonemapping`), (
        <Select size="small" value={values.tonemapping} onChange={(value) => events.fire("camera.setTonemapping", value)}
          options={TONEMAPPINGS.map((name) => ({ value: name, label: t(`${NS}tonemap.${name}`) }))} />
      ))}
      {row(t(`${NS}options.fov`), <Slider min={10} max={120} value={values.fov} onChange={(n) => events.fire("camera.setFov", n)} />)}
      {row(t(`${NS}options.bands`), <Slider min={0} max={3} value={values.bands} onChange={(n) => events.fire("view.setBands", n)} />)}
      {row(t(`${NS}options.flySpeed`), <Slider min={0.1} max={30} step={0.1} value={values.flySpeed} onChange={(n) => events.fire("camera.setFlySpeed", n)} />)}
      {row(t(`${NS}options.centerSize`), (
        <Slider min={0} max={10} step={0.1} value={values.splatSize} onChange={(n) => {
          events.fire("camera.setSplatSize", n);
          events.fire("camera.setOverlay", true);
          events.fire("camera.setMode", "centers");
        }} />
      ))}
      {toggle(t(`${NS}options.gaussianColor`), "view.setCentersUseGaussianColor", values.gaussian)}
      {toggle(t(`${NS}options.outlineSelection`), "view.setOutlineSelection", values.outline)}
      {toggle(t(`${NS}options.showGrid`), "grid.setVisible", values.grid)}
      {toggle(t(`${NS}options.showBounds`), "camera.setBound", values.bound)}
      {toggle(t(`${NS}options.cameraPoses`), "camera.setShowPoses", values.poses)}
    </div>
  );
}

export function EditingPanel({ controller, events, options }: { controller: EditingController; events: EditorEvents; options: ViewOptions }) {
  const { t } = useTranslation();
  const state = useSyncExternalStore((listener) => controller.subscribe(listener), () => controller.snapshot);
  // The store's parts that the notices, the block list and the blocking reason read.
  useAppStore((s) => s.loadedProject);
  const busy = useAppStore((s) => s.projectWideBusyLock);
  useAppStore((s) => s.liveTrainingSplat ?? s.livePreviewSplat);
  const canUndo = useEditorValue(events, "edit.canUndo", false);
  const canRedo = useEditorValue(events, "edit.canRedo", false);
  const activeTool = useEditorValue<ToolName | null>(events, "tool.activated", null);
  const mode = useEditorValue(events, "camera.mode", options["camera.mode"]);
  const control = useEditorValue(events, "camera.controlMode", options["camera.controlMode"]);
  const [showOptions, setShowOptions] = useState(false);

  const blocked = controller.blockingReason();
  const tools = controller.toolsEnabled();
  const dirty = state.dirty.length > 0;
  const editLabel = !state.editMode ? t(`${NS}toolbar.enable`) : dirty ? t(`${NS}toolbar.saveEdits`) : t(`${NS}toolbar.disable`);
  const editHint = blocked ?? (!state.editMode ? t(`${NS}toolbar.hintLoad`) : dirty ? t(`${NS}toolbar.hintSave`) : t(`${NS}toolbar.hintBack`));
  const variants = controller.variants();
  const large = variants.filter((v) => v.isLarge);
  const several = variants.length > 1;
  const notices = controller.notices();

  return (
    <div style={{ position: "absolute", inset: 0, pointerEvents: "none" }}>
      {(notices.length > 0 || (state.editMode && large.length > 0)) && (
        <div style={bar({ left: 8, top: 8, maxWidth: 360, flexDirection: "column", gap: 8 })} onPointerDown={(e) => e.stopPropagation()}>
          {notices.map((n, i) => (
            <div key={i} data-testid="splat-notice" style={{ color: palette.textMid }}>
              <div>{n.text}</div>
              <Button size="small" disabled={n.disabled} onClick={() => void n.run()}>{n.action}</Button>
            </div>
          ))}
          {state.editMode && large.length > 0 && (
            <div data-testid="splat-block-list" onPointerLeave={() => controller.hoverBlock(null)}>
              <div style={{ fontWeight: 600 }}>{t(`${NS}blocksTitle`)}</div>
              <div data-testid="splat-block-status" style={{ color: palette.textMid }}>{controller.blockStatus()}</div>
              {large.map((v) => (
                <div key={v.chunk.chunkId}>
                  {several && <div>{v.chunk.chunkName}</div>}
                  <div style={{ display: "flex", flexWrap: "wrap", gap: 4 }}>
                    {[...v.view.tiles].sort((a, b) => a.index - b.index).map((tile) => {
                      const block = { chunkId: v.chunk.chunkId, index: tile.index };
                      const open = state.openBlock?.chunkId === block.chunkId && state.openBlock.index === tile.index;
                      const hovered = state.hoveredBlock?.chunkId === block.chunkId && state.hoveredBlock.index === tile.index;
                      const button = (
                        <Button key={tile.index} size="small" data-testid={`splat-block-${tile.index + 1}`} type={open ? "primary" : "default"}
                          disabled={!!state.loading || !!state.saving} onPointerEnter={() => controller.hoverBlock(block)}
                          onClick={() => void controller.pickBlock(block)}
                          style={{ outline: hovered ? "2px solid white" : undefined, color: tile.lodStale && !open ? "#f0a020" : undefined }}>
                          {tile.index + 1}
                        </Button>
                      );
                      return tile.lodStale ? <Tooltip key={tile.index} title={t(`${NS}lodStaleTip`)}>{button}</Tooltip> : button;
                    })}
                  </div>
                </div>
              ))}
            </div>
          )}
        </div>
      )}

      {state.loading && (
        <div data-testid="splat-loading" style={bar({ left: "50%", bottom: 64, transform: "translateX(-50%)", color: palette.textMid, alignItems: "center" })}>
          <Spin size="small" /> {state.loading.text}
        </div>
      )}

      <div data-testid="splat-bottom-toolbar" style={bar({ left: "50%", bottom: 8, transform: "translateX(-50%)" })}>
        <Tooltip title={editHint}>
          <Button data-testid="splat-edit-button" disabled={!state.editMode && blocked !== null} type={state.editMode ? "primary" : "default"}
            onClick={() => void controller.toggleEditMode()}>
            {editLabel}
          </Button>
        </Tooltip>
        <ToolButton title={t(`${NS}toolbar.undo`)} testId="splat-undo" disabled={!tools || !canUndo} onClick={() => events.fire("edit.undo")}>↶</ToolButton>
        <ToolButton title={t(`${NS}toolbar.redo`)} testId="splat-redo" disabled={!tools || !canRedo} onClick={() => events.fire("edit.redo")}>↷</ToolButton>
        {[...SELECTION_TOOLS, ...TRANSFORM_TOOLS].map((tool) => (
          <ToolButton key={tool} title={t(`${NS}toolbar.${TOOL_LABELS[tool][0]}`)} testId={`splat-tool-${tool}`} active={activeTool === tool} disabled={!tools}
            onClick={() => events.fire(activeTool === tool ? "tool.deactivate" : `tool.${tool}`)}>
            {TOOL_LABELS[tool][1]}
          </ToolButton>
        ))}
      </div>

      <div data-testid="splat-right-toolbar" style={bar({ right: 8, top: 8, flexDirection: "column" })}>
        <ToolButton title={t(`${NS}toolbar.toggleMode`)} testId="splat-toggle-mode" active={mode === "rings"} onClick={() => {
          events.fire("camera.toggleMode");
          events.fire("camera.setOverlay", true);
        }}>◎</ToolButton>
        <ToolButton title={t(`${NS}toolbar.toggleOverlay`)} testId="splat-toggle-overlay" onClick={() => events.fire("camera.toggleOverlay")}>◐</ToolButton>
        <ToolButton title={t(`${NS}toolbar.orbit`)} testId="splat-orbit" active={control === "orbit"} onClick={() => events.fire("camera.setControlMode", "orbit")}>⟲</ToolButton>
        <ToolButton title={t(`${NS}toolbar.fly`)} testId="splat-fly" active={control === "fly"} onClick={() => events.fire("camera.setControlMode", "fly")}>✈</ToolButton>
        <ToolButton title={t(`${NS}toolbar.focus`)} testId="splat-focus" onClick={() => events.fire("camera.focus")}>⊡</ToolButton>
        <ToolButton title={t(`${NS}toolbar.reset`)} testId="splat-reset" onClick={() => events.fire("camera.reset")}>⌂</ToolButton>
        <ToolButton title={t(`${NS}toolbar.viewOptions`)} testId="splat-view-options-button" active={showOptions} onClick={() => setShowOptions(!showOptions)}>⚙</ToolButton>
      </div>
      {showOptions && <ViewOptionsPanel events={events} options={options} />}

      {state.saving && (
        <div data-testid="splat-saving" style={{ position: "absolute", inset: 0, pointerEvents: "all", display: "flex", alignItems: "center", justifyContent: "center", gap: 8, background: "rgba(0,0,0,0.35)", color: "white" }}>
          <Spin /> {state.saving}
        </div>
      )}

      <Modal open={state.savePrompt !== null} title={t(`${NS}prompt.title`)} closable={false} maskClosable={false}
        onCancel={() => controller.keepEditing()}
        footer={[
          <Button key="keep" data-testid="splat-prompt-keep" onClick={() => controller.keepEditing()}>{t(`${NS}prompt.keepEditing`)}</Button>,
          <Button key="discard" data-testid="splat-prompt-discard" onClick={() => void controller.discard()}>{t(`${NS}prompt.discard`)}</Button>,
          <Button key="save" data-testid="splat-prompt-save" type="primary" disabled={busy} onClick={() => void controller.save()}>{t(`${NS}prompt.save`)}</Button>,
        ]}>
        <p data-testid="splat-prompt-text">{state.savePrompt ? controller.promptText() : ""}</p>
      </Modal>
    </div>
  );
}
