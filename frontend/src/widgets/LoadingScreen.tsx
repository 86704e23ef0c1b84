import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { palette } from "../theme/palette";
import { GridBackground } from "./GridBackground";
import { SplatCloudArt } from "./SplatCloudArt";

export const LOADING_SCREEN_MS = 700;

// The screen shown until the application store exists. 700 ms after it
// first appears it calls `onFinished` once (the store's
// loadingScreenFinished).
export function LoadingScreen({ onFinished }: { onFinished?: () => void }) {
  const { t } = useTranslation("widgets");
  const finished = useRef(onFinished);
  finished.current = onFinished;
  useEffect(() => {
    const timer = window.setTimeout(() => finished.current?.(), LOADING_SCREEN_MS);
    return () => window.clearTimeout(timer);
  }, []);
  return (
    <div
      className="full-screen-layout"
      data-testid="loading-screen"
      style={{ position: "relative", width: "100%", overflow: "hidden", background: palette.ink0 }}
    >
      <div style={{ position: "absolute", inset: 0, display: "flex", alignItems: "center", justifyContent: "center" }}>
        <SplatCloudArt seed={7} density={220} size={640} style={{ transform: "scale(2.2)", opacity: 0.35, filter: "blur(6px)" }} />
      </div>
      <GridBackground />
      <div
        aria-hidden
        style={{ position: "absolute", inset: 0, background: `radial-gradient(circle, transparent 30%, ${palette.ink0} 85%)` }}
      />
      <div style={{ position: "absolute", inset: 0, display: "flex", alignItems: "center", justifyContent: "center" }}>
        <div
          role="status"
          aria-label={t("loading")}
          style={{
            width: 32,
            height: 32,
            borderRadius: "50%",
            border: `2px solid ${palette.line}`,
            borderTopColor: palette.cyan,
            animation: "corv-spin 0.8s linear infinite",
          }}
        />
      </div>
    </div>
  );
}
