// What the screen field shows. The toolbar, segment panel and viewers
// stand as plain panels here until they are built.
import { useEffect, useLayoutEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { appVersion } from "../platform/plugins";
import { SplatScene } from "../splat/SplatScene";
import { MeshViewer } from "../viewers/mesh/MeshViewer";
import { OrthoViewer } from "../viewers/ortho/OrthoViewer";
import type { ApplicationViewerScreen } from "../state/segments";
import { isPointCloudScreen, PointCloudScreen } from "../viewers/pointcloud/PointCloudScreen";
import { palette } from "../theme/palette";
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

export function Workspace({ screen }: { screen: ApplicationViewerScreen }) {
  const { t } = useTranslation();
  return (
    <div className="full-screen-layout" style={{ position: "relative" }}>
      <div data-floating-toolbar style={{ position: "absolute", top: 12, right: 12 }}>
        <Panel label={t("app:placeholder.toolbar")} testId="toolbar" />
      </div>
      <VersionMark />
      <Panel label={t("app:placeholder.segments")} testId="segment-panel" />
      <ProductScreen screen={screen} />
    </div>
  );
}
