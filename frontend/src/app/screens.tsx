// What the screen field shows: the workspace with its toolbar, segment
// panel and the viewer of the chosen product.
import { useEffect, useLayoutEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { appVersion } from "../platform/plugins";
import { SplatScene } from "../splat/SplatScene";
import { MeshViewer } from "../viewers/mesh/MeshViewer";
import { OrthoViewer } from "../viewers/ortho/OrthoViewer";
import type { ApplicationViewerScreen } from "../state/segments";
import { isPointCloudScreen, PointCloudScreen } from "../viewers/pointcloud/PointCloudScreen";
import { useAppStore } from "../state/store";
import { palette } from "../theme/palette";
import { ExportDrawer } from "../workspace/export/ExportDrawer";
import { SegmentPanel } from "../workspace/panel/SegmentPanel";
import { selectedSegment } from "../workspace/toolbar/launches";
import { Toolbar } from "../workspace/toolbar/Toolbar";
import { useFeedback } from "./AppRoot";

function Panel({ label, testId }: { label: string; testId: string }) {
  return (
    <div
      data-testid={testId}
      style={{ padding: 16, color: palette.textMid, border: `1px dashed ${palette.lineHi}`, margin: 8, background: palette.ink1 }}
    >
      {label}
    </div>
  );
}

export { LibraryScreen } from "../library/LibraryScreen";

function ProductScreen({ screen }: { screen: ApplicationViewerScreen }) {
  const { t } = useTranslation();
  const feedback = useFeedback();
  switch (screen) {
    case "EMPTY_SCREEN":
      return null;
    case "VO_MESH_SCREEN":
    case "GEOREFERENCED_MESH_SCREEN":
      return <MeshViewer screen={screen} />;
    case "SPLATTED_SCREEN":
      return <SplatScene warn={(text) => feedback.warning(text, "")} />;
    case "ORTHOMOSAIC_SCREEN":
      return <OrthoViewer />;
    default:
      if (isPointCloudScreen(screen)) return <PointCloudScreen screen={screen} feedback={feedback} />;
      return <Panel label={t("app:placeholder.viewer")} testId="point-cloud-viewer" />;
  }
}

// "Corvane <version>" 8 px below the floating toolbar, right-aligned with
// it, above the viewers and ignoring the pointer.
export function VersionMark() {
  const { t } = useTranslation();
  const [version, setVersion] = useState("");
  const [place, setPlace] = useState<{ top: number; right: number } | null>(null);
  useEffect(() => {
    appVersion().then(setVersion, () => setVersion(""));
  }, []);
  useLayoutEffect(() => {
    const toolbar = document.querySelector<HTMLElement>("[data-floating-toolbar]");
    if (!toolbar) return;
    const measure = () => {
      const box = toolbar.getBoundingClientRect();
      setPlace({ top: box.bottom + 8, right: window.innerWidth - box.right });
    };
    measure();
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(measure);
    observer?.observe(toolbar);
    window.addEventListener("resize", measure);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, []);
  if (!place) return null;
  return (
    <div
      data-testid="version-mark"
      style={{ position: "fixed", top: place.top, right: place.right, zIndex: 20, pointerEvents: "none", opacity: 0.6 }}
    >
      {t("app:watermark.title", { version })}
    </div>
  );
}

// The export drawer of the selected segment; kept mounted so that its
// choices last while the workspace is open.
function WorkspaceExportDrawer({ open, onClose }: { open: boolean; onClose(): void }) {
  const feedback = useFeedback();
  const segment = useAppStore(selectedSegment) ?? undefined;
  return <ExportDrawer open={open} segment={segment} onClose={onClose} feedback={feedback} />;
}

export function Workspace({ screen }: { screen: ApplicationViewerScreen }) {
  const feedback = useFeedback();
  return (
    <div className="full-screen-layout" style={{ position: "relative" }}>
      <Toolbar
        feedback={feedback}
        renderExportDrawer={({ open, onClose }) => <WorkspaceExportDrawer open={open} onClose={onClose} />}
      />
      <VersionMark />
      <SegmentPanel feedback={feedback} />
      <ProductScreen screen={screen} />
    </div>
  );
}
