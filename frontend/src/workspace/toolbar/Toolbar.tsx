// The floating toolbar of the workspace: the job buttons of the selected
// segment, the export toggle, the cancel button while a job runs, and the
// navigation. It owns only the open state of its dialogs, the stopping
// state of the cancel button and its layout measurements; every job goes
// through the launch table and the store.
import {
  AppstoreOutlined,
  BuildOutlined,
  DeploymentUnitOutlined,
  DotChartOutlined,
  ExportOutlined,
  GlobalOutlined,
  HomeOutlined,
  LoadingOutlined,
  MenuOutlined,
  PlusOutlined,
  QuestionCircleOutlined,
  StarOutlined,
  StopOutlined,
} from "@ant-design/icons";
import { Button, Dropdown, Tooltip } from "antd";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { Feedback } from "../../app/feedback";
import { AddSegmentDialog } from "../../capture/AddSegmentDialog";
import { importCommand } from "../../capture/model";
import { GcpEditor } from "../../gcp/GcpEditor";
import { GeoreferenceDialog } from "../../georeference/GeoreferenceDialog";
import { useAppStore } from "../../state/store";
import { palette } from "../../theme/palette";
import { AboutDialog } from "../../workstation/AboutDialog";
import { HelpSupportDialog } from "../../workstation/HelpSupportDialog";
import { SettingsPanel } from "../../workstation/SettingsPanel";
import { UpdateDialog } from "../../workstation/UpdateDialog";
import { ResetDialog, ResumeDialog } from "../processing/ConfirmDialogs";
import { WORKFLOW_STEP_FIELD, isSpherical } from "../processing/model";
import { DensifyOptionsDialog, OrthophotoDialog, SplatOptionsDialog } from "../processing/OptionsDialogs";
import {
  clickStep,
  enabledActions,
  launchStep,
  resetListOf,
  resetStep,
  resumeStep,
  TOOLBAR_ACTIONS,
  type Step,
  type ToolbarAction,
  type ToolbarDialog,
} from "./flows";
import { cancelRunningTask, launchAddSegment, launchGeoreference, launchJob, selectedSegment, type LaunchContext } from "./launches";
import { FRESH_FIT, fitLabels, maxToolbarWidth, NEEDED_EXTRA, TOOLBAR_RIGHT, TOOLBAR_TOP, toolbarEasing, type LabelFit } from "./layout";

// The segment panel carries this attribute; the toolbar keeps clear of its
// right edge.
export const SEGMENT_PANEL_SELECTOR = "[data-segment-panel]";
const LABEL_FADE_MS = 120;
const BUSY_FADE_MS = 250;

const ICONS: Record<ToolbarAction, ReactNode> = {
  addSegment: <PlusOutlined />,
  reconstruct: <DeploymentUnitOutlined />,
  georeference: <GlobalOutlined />,
  splatify: <StarOutlined />,
  densify: <DotChartOutlined />,
  rasterize: <AppstoreOutlined />,
  meshify: <BuildOutlined />,
  export: <ExportOutlined />,
};
const JOB_ACTIONS = TOOLBAR_ACTIONS.filter((action) => action !== "export");

type OwnDialog = ToolbarDialog | { kind: "addSegment" } | { kind: "help" } | { kind: "settings" } | { kind: "about" } | { kind: "update" };

export interface ToolbarProps {
  feedback: Feedback;
  // The export drawer, toggled by the export button.
  renderExportDrawer?: (props: { open: boolean; onClose(): void }) => ReactNode;
}

function TipText({ label, text, labels }: { label: string; text: string; labels: boolean }) {
  if (labels) return <>{text}</>;
  return (
    <>
      <div style={{ fontWeight: 600 }}>{label}</div>
      <div>{text}</div>
    </>
  );
}

export function Toolbar({ feedback, renderExportDrawer }: ToolbarProps) {
  const { t, i18n } = useTranslation();
  const busy = useAppStore((s) => s.projectWideBusyLock);
  const segment = useAppStore(selectedSegment);
  const projectRootPath = useAppStore((s) => s.loadedProject.projectRootPath);
  const availableUpdate = useAppStore((s) => s.availableUpdate);
  const unloadProject = useAppStore((s) => s.unloadProject);
  const [dialog, setDialog] = useState<OwnDialog | null>(null);
  const [gcpOpen, setGcpOpen] = useState(false);
  const [exportOpen, setExportOpen] = useState(false);
  const [stopping, setStopping] = useState(false);
  const context: LaunchContext = useMemo(() => ({ store: useAppStore, feedback, i18n }), [feedback, i18n]);
  const enabled = enabledActions(segment, busy);
  const close = () => setDialog(null);

  const run = (step: Step) => {
    if (step.kind === "open") setDialog(step.dialog);
    else {
      setDialog(null);
      if (step.kind === "launch") void launchStep(context, step);
    }
  };
  const click = (action: ToolbarAction) => {
    if (!enabled[action]) return;
    if (action === "addSegment") setDialog({ kind: "addSegment" });
    else if (action === "export") setExportOpen((shown) => !shown);
    else if (action === "rasterize" && dialog?.kind === "orthophoto") setDialog(null);
    else run(clickStep(action, useAppStore));
  };
  // A confirmation while busy or without one selected segment is ignored.
  const ready = () => !useAppStore.getState().projectWideBusyLock && selectedSegment(useAppStore.getState()) !== null;
  const cancel = async () => {
    if (stopping) return;
    setStopping(true);
    try {
      await cancelRunningTask(context);
    } finally {
      setStopping(false);
    }
  };

  // ---- layout: labels while they fit ----------------------------------------
  const rootRef = useRef<HTMLDivElement>(null);
  const actionsRef = useRef<HTMLDivElement>(null);
  const othersRef = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState<LabelFit>(FRESH_FIT);
  const [fading, setFading] = useState(false);
  const [maxWidth, setMaxWidth] = useState<number | undefined>(undefined);
  const [actionWidth, setActionWidth] = useState<number | undefined>(undefined);
  const [generation, setGeneration] = useState(0);
  const fitRef = useRef(fit);
  fitRef.current = fit;
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const fadeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const measure = useCallback(() => {
    const root = rootRef.current;
    const actions = actionsRef.current;
    if (!root || !actions || busyRef.current) return;
    const panel = document.querySelector(SEGMENT_PANEL_SELECTOR);
    const max = maxToolbarWidth(window.innerWidth, panel ? panel.getBoundingClientRect().right : 0);
    setMaxWidth(max);
    const style = getComputedStyle(root);
    const border = (parseFloat(style.borderLeftWidth) || 0) + (parseFloat(style.borderRightWidth) || 0);
    const now = fitRef.current;
    const needed = now.labels ? border + NEEDED_EXTRA + (othersRef.current?.scrollWidth ?? 0) + actions.scrollWidth : null;
    const next = fitLabels(now, max, needed);
    setActionWidth(actions.scrollWidth);
    if (next.labels === now.labels || !now.measured) {
      setFit(next);
      return;
    }
    clearTimeout(fadeTimer.current);
    setFading(true);
    fadeTimer.current = setTimeout(() => {
      setFit(next);
      setFading(false);
    }, LABEL_FADE_MS);
  }, []);

  useLayoutEffect(measure, [measure, generation, busy]);
  useLayoutEffect(() => {
    // The group's full width after a switch of the labels.
    if (actionsRef.current) setActionWidth(actionsRef.current.scrollWidth);
  }, [fit.labels]);
  useEffect(() => {
    window.addEventListener("resize", measure);
    const panel = document.querySelector(SEGMENT_PANEL_SELECTOR);
    const observer = typeof ResizeObserver === "undefined" || !panel ? undefined : new ResizeObserver(() => measure());
    if (panel) observer?.observe(panel);
    return () => {
      window.removeEventListener("resize", measure);
      observer?.disconnect();
      clearTimeout(fadeTimer.current);
    };
  }, [measure]);
  // A new language or the loaded fonts: decide afresh, labels shown.
  useEffect(() => {
    const afresh = () => {
      setFit(FRESH_FIT);
      setGeneration((g) => g + 1);
    };
    i18n.on("languageChanged", afresh);
    let live = true;
    void document.fonts?.ready.then(() => live && afresh());
    return () => {
      live = false;
      i18n.off("languageChanged", afresh);
    };
  }, [i18n]);

  const easing = toolbarEasing();
  const spring = (property: string) => `${property} ${easing.durationMs}ms ${easing.timing}`;
  const labels = fit.labels;

  const actionButton = (action: ToolbarAction) => {
    const label = t(`toolbar:actions.${action}.label`);
    const tip =
      action === "export" && !segment?.reconstructionInfo.isReconstructed
        ? t("toolbar:actions.export.needsReconstruction")
        : t(`toolbar:actions.${action}.tooltip`);
    return (
      <Tooltip key={action} title={<TipText label={label} text={tip} labels={labels} />}>
        <Button
          type="text"
          data-testid={`toolbar-${action}`}
          data-action={action}
          aria-label={label}
          icon={ICONS[action]}
          disabled={!enabled[action]}
          onClick={() => click(action)}
        >
          {labels ? label : null}
        </Button>
      </Tooltip>
    );
  };

  const projectsTip = busy ? t("toolbar:navigation.busy") : t("toolbar:navigation.projects");
  const spherical = segment ? isSpherical(segment) : false;
  const own = dialog?.kind;

  return (
    <>
      <div
        ref={rootRef}
        data-floating-toolbar
        data-testid="toolbar"
        data-labels={labels ? "shown" : "hidden"}
        style={{
          position: "fixed",
          top: TOOLBAR_TOP,
          right: TOOLBAR_RIGHT,
          maxWidth,
          zIndex: 30,
          display: "flex",
          alignItems: "center",
          gap: 4,
          padding: "8px 12px",
          borderRadius: 10,
          background: palette.ink1,
          border: `1px solid ${palette.line}`,
          boxShadow: "0 8px 24px rgba(0, 0, 0, 0.08)",
          whiteSpace: "nowrap",
        }}
      >
        <div
          data-testid="toolbar-actions"
          aria-hidden={busy}
          style={{
            overflow: "hidden",
            maxWidth: busy ? 0 : actionWidth,
            opacity: busy ? 0 : 1,
            transform: busy ? "translateX(50px)" : "none",
            transition: `${spring("max-width")}, ${spring("transform")}, opacity ${BUSY_FADE_MS}ms`,
          }}
        >
          <div
            ref={actionsRef}
            style={{ display: "flex", gap: 2, width: "max-content", opacity: fading ? 0 : 1, transition: `opacity ${LABEL_FADE_MS}ms` }}
          >
            {JOB_ACTIONS.map(actionButton)}
          </div>
        </div>
        <div
          data-testid="toolbar-cancel-group"
          style={{
            overflow: "hidden",
            maxWidth: busy ? 240 : 0,
            transform: busy ? "none" : "translateX(-30px)",
            transition: `${spring("max-width")}, ${spring("transform")}`,
          }}
        >
          {busy && (
            <Tooltip title={stopping ? t("toolbar:cancel.stoppingTooltip") : t("toolbar:cancel.tooltip")}>
              <Button danger type="text" data-testid="toolbar-cancel" icon={stopping ? <LoadingOutlined /> : <StopOutlined />} onClick={() => void cancel()}>
                {stopping ? t("toolbar:cancel.cancelling") : t("common:actions.cancel")}
              </Button>
            </Tooltip>
          )}
        </div>
        <div ref={othersRef} style={{ display: "flex", gap: 2, alignItems: "center", borderLeft: `1px solid ${palette.line}`, paddingLeft: 4 }}>
          {actionButton("export")}
          <Tooltip title={projectsTip}>
            <Button type="text" data-testid="toolbar-projects" aria-label={t("toolbar:navigation.projects")} icon={<HomeOutlined />} disabled={busy} onClick={unloadProject} />
          </Tooltip>
          <Tooltip title={t("toolbar:navigation.help")}>
            <Button
              type="text"
              data-testid="toolbar-help"
              aria-label={t("toolbar:navigation.help")}
              icon={<QuestionCircleOutlined />}
              onClick={() => setDialog(own === "help" ? null : { kind: "help" })}
            />
          </Tooltip>
          <Dropdown
            trigger={["click"]}
            menu={{
              items: [
                { key: "settings", label: t("toolbar:navigation.settings") },
                { key: "about", label: t("toolbar:navigation.about") },
              ],
              onClick: ({ key }) => setDialog(own === key ? null : { kind: key as "settings" | "about" }),
            }}
          >
            <Button type="text" data-testid="toolbar-menu" aria-label={t("toolbar:navigation.menu")} icon={<MenuOutlined />} />
          </Dropdown>
        </div>
      </div>

      <AddSegmentDialog
        visible={own === "addSegment"}
        feedback={feedback}
        onCancel={close}
        onConfirm={(key, paths, priors, video) => {
          const command = importCommand(projectRootPath, key, paths, priors, video);
          if (!command) return;
          close();
          void launchAddSegment(context, command);
        }}
      />
      <GeoreferenceDialog
        visible={own === "georeference"}
        segment={segment}
        feedback={feedback}
        onCancel={close}
        onOpenGcpManager={() => setGcpOpen(true)}
        onSubmit={(request) => {
          if (!ready()) return;
          close();
          void launchGeoreference(context, request);
        }}
      />
      {segment && gcpOpen && <GcpEditor visible segment={segment} feedback={feedback} onClose={() => setGcpOpen(false)} />}
      {segment && dialog?.kind === "reset" && (
        <ResetDialog
          open
          title={t(`toolbar:reset.${dialog.reset}.title`)}
          description={t(`toolbar:reset.${dialog.reset}.description`)}
          confirmText={t(`toolbar:reset.${dialog.reset}.confirm`)}
          aspects={resetListOf(dialog.reset, segment)}
          onCancel={close}
          onConfirm={() => run(resetStep(dialog.reset, useAppStore))}
        />
      )}
      {segment && dialog?.kind === "resume" && (
        <ResumeDialog
          open
          workflow={dialog.workflow}
          step={segment[WORKFLOW_STEP_FIELD[dialog.workflow]]}
          onCancel={close}
          onContinue={() => run(resumeStep(dialog.workflow, "continue", useAppStore))}
          onStartFresh={() => run(resumeStep(dialog.workflow, "fresh", useAppStore))}
        />
      )}
      <DensifyOptionsDialog
        open={own === "densifyOptions"}
        deviceType={segment?.imageOriginDeviceType ?? "rgbCamera"}
        onCancel={close}
        onConfirm={(options) => {
          close();
          void launchJob(context, "densify", options);
        }}
      />
      <SplatOptionsDialog
        open={own === "splatOptions"}
        capturePositions={segment?.reconstructionInfo.visualOdometryImagePoseList.length ?? 0}
        spherical={spherical}
        onCancel={close}
        onConfirm={(options) => {
          close();
          void launchJob(context, "splat", options);
        }}
      />
      {segment && (
        <OrthophotoDialog
          open={own === "orthophoto"}
          tilingInfo={segment.tilingInfo}
          estimatedGsdList={segment.georeferenceInfo.estimatedGsdList}
          onCancel={close}
          onConfirm={(gsd) => {
            if (!ready()) return;
            close();
            void launchJob(context, "orthophoto", { gsd });
          }}
        />
      )}
      <HelpSupportDialog open={own === "help"} onClose={close} />
      <SettingsPanel open={own === "settings"} onClose={close} />
      <AboutDialog open={own === "about"} onClose={close} onUpdate={() => setDialog({ kind: "update" })} />
      <UpdateDialog open={own === "update"} update={availableUpdate} onClose={close} />
      {renderExportDrawer?.({ open: exportOpen, onClose: () => setExportOpen(false) })}
    </>
  );
}
