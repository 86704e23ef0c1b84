// One image with its keypoints, or two side by side with the verified
// matches between them, drawn on a canvas above the images in their pixel
// coordinates. Redraws are coalesced to one per animation frame and thin
// out large arrays, so images with hundreds of thousands of keypoints stay
// cheap to show.
import { useCallback, useEffect, useLayoutEffect, useRef, type CSSProperties, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

export const MAX_KEYPOINTS_DRAWN = 40_000;
export const MAX_MATCHES_DRAWN = 2_000;

type Points = ArrayLike<number>;

export interface MatchOverlayProps {
  imageA?: string | null;
  altA?: string;
  imageB?: string | null;
  altB?: string;
  keypointsA?: Points | null;
  keypointsB?: Points | null;
  matches?: Points | null;
  showKeypoints: boolean;
}

// The drawn rectangle of a loaded image, relative to the overlay.
export interface DrawnRect {
  left: number;
  top: number;
  width: number;
  height: number;
  naturalWidth: number;
  naturalHeight: number;
}

// The rectangle of an image of natural size shown whole and centred in
// `box` (both relative to the overlay).
export function fitContain(
  box: { left: number; top: number; width: number; height: number },
  naturalWidth: number,
  naturalHeight: number,
): DrawnRect | null {
  if (!(naturalWidth > 0 && naturalHeight > 0)) return null;
  const scale = Math.min(box.width / naturalWidth, box.height / naturalHeight);
  const width = naturalWidth * scale;
  const height = naturalHeight * scale;
  return {
    left: box.left + (box.width - width) / 2,
    top: box.top + (box.height - height) / 2,
    width,
    height,
    naturalWidth,
    naturalHeight,
  };
}

const stride = (count: number, cap: number) => (count > cap ? Math.ceil(count / cap) : 1);
const mapX = (rect: DrawnRect, x: number) => rect.left + (x * rect.width) / rect.naturalWidth;
const mapY = (rect: DrawnRect, y: number) => rect.top + (y * rect.height) / rect.naturalHeight;

type Context2D = Pick<
  CanvasRenderingContext2D,
  "fillStyle" | "strokeStyle" | "globalAlpha" | "lineWidth" | "fillRect" | "beginPath" | "moveTo" | "lineTo" | "stroke"
>;

export function drawKeypoints(context: Context2D, rect: DrawnRect, points: Points): void {
  const count = Math.floor(points.length / 2);
  const step = stride(count, MAX_KEYPOINTS_DRAWN);
  context.fillStyle = "#0EA5E9";
  context.globalAlpha = 0.6;
  for (let i = 0; i < count; i += step) {
    context.fillRect(mapX(rect, points[2 * i]) - 0.75, mapY(rect, points[2 * i + 1]) - 0.75, 1.5, 1.5);
  }
}

export function drawMatches(
  context: Context2D,
  rectA: DrawnRect,
  rectB: DrawnRect,
  pointsA: Points,
  pointsB: Points,
  matches: Points,
): void {
  const countA = Math.floor(pointsA.length / 2);
  const countB = Math.floor(pointsB.length / 2);
  const pairs = Math.floor(matches.length / 2);
  const step = stride(pairs, MAX_MATCHES_DRAWN);
  const ends: number[] = [];
  for (let i = 0; i < pairs; i += step) {
    const a = matches[2 * i];
    const b = matches[2 * i + 1];
    if (!(a >= 0 && a < countA && b >= 0 && b < countB)) continue;
    ends.push(
      mapX(rectA, pointsA[2 * a]),
      mapY(rectA, pointsA[2 * a + 1]),
      mapX(rectB, pointsB[2 * b]),
      mapY(rectB, pointsB[2 * b + 1]),
    );
  }
  context.beginPath();
  for (let i = 0; i < ends.length; i += 4) {
    context.moveTo(ends[i], ends[i + 1]);
    context.lineTo(ends[i + 2], ends[i + 3]);
  }
  context.lineWidth = 0.6;
  context.strokeStyle = "#0369A1";
  context.globalAlpha = 0.45;
  context.stroke();
  context.fillStyle = "#D97706";
  context.globalAlpha = 0.9;
  for (let i = 0; i < ends.length; i += 2) context.fillRect(ends[i] - 1, ends[i + 1] - 1, 2, 2);
}

const fill: CSSProperties = { position: "absolute", inset: 0 };
const imageStyle: CSSProperties = {
  width: "100%",
  height: "100%",
  objectFit: "contain",
  display: "block",
  userSelect: "none",
};

export function MatchOverlay(props: MatchOverlayProps) {
  const { t } = useTranslation("inspection");
  const rootRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const imageARef = useRef<HTMLImageElement>(null);
  const imageBRef = useRef<HTMLImageElement>(null);
  const frameRef = useRef<number | null>(null);
  const propsRef = useRef(props);
  propsRef.current = props;
  const pair = Boolean(props.imageB);

  const draw = useCallback(() => {
    frameRef.current = null;
    const root = rootRef.current;
    const canvas = canvasRef.current;
    if (!root || !canvas) return;
    const bounds = root.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    const cssWidth = Math.max(1, Math.floor(bounds.width));
    const cssHeight = Math.max(1, Math.floor(bounds.height));
    canvas.width = cssWidth * ratio;
    canvas.height = cssHeight * ratio;
    const context = canvas.getContext("2d");
    if (!context) return;
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, cssWidth, cssHeight);
    const rectOf = (image: HTMLImageElement | null) => {
      if (!image || !image.complete || !(image.naturalWidth > 0)) return null;
      const box = image.getBoundingClientRect();
      return fitContain(
        { left: box.left - bounds.left, top: box.top - bounds.top, width: box.width, height: box.height },
        image.naturalWidth,
        image.naturalHeight,
      );
    };
    const current = propsRef.current;
    const rectA = rectOf(imageARef.current);
    const rectB = current.imageB ? rectOf(imageBRef.current) : null;
    if (current.showKeypoints) {
      if (rectA && current.keypointsA) drawKeypoints(context, rectA, current.keypointsA);
      if (rectB && current.keypointsB) drawKeypoints(context, rectB, current.keypointsB);
    }
    if (rectA && rectB && current.keypointsA && current.keypointsB && current.matches) {
      drawMatches(context, rectA, rectB, current.keypointsA, current.keypointsB, current.matches);
    }
  }, []);

  const schedule = useCallback(() => {
    if (frameRef.current !== null) cancelAnimationFrame(frameRef.current);
    frameRef.current = requestAnimationFrame(draw);
  }, [draw]);

  useLayoutEffect(schedule, [
    schedule,
    props.imageA,
    props.imageB,
    props.keypointsA,
    props.keypointsB,
    props.matches,
    props.showKeypoints,
  ]);

  useEffect(() => {
    const root = rootRef.current;
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
    if (root && observer) observer.observe(root);
    window.addEventListener("resize", schedule);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", schedule);
      if (frameRef.current !== null) cancelAnimationFrame(frameRef.current);
    };
  }, [schedule]);

  const box = (content: ReactNode) => (
    <div style={{ position: "relative", flex: 1, minWidth: 0, height: "100%" }}>{content}</div>
  );
  return (
    <div ref={rootRef} data-testid="match-overlay" style={{ ...fill, display: "flex" }}>
      {box(
        props.imageA ? (
          <img
            ref={imageARef}
            src={props.imageA}
            alt={props.altA ?? t("overlay.imageAlt")}
            draggable={false}
            onLoad={schedule}
            style={imageStyle}
          />
        ) : (
          <div style={{ ...fill, display: "flex", alignItems: "center", justifyContent: "center" }}>
            {t("overlay.noImage")}
          </div>
        ),
      )}
      {pair && (
        <>
          <div style={{ width: 1, margin: "0 2px", background: "currentColor", opacity: 0.25 }} />
          {box(
            <img
              ref={imageBRef}
              src={props.imageB ?? undefined}
              alt={props.altB ?? t("overlay.matchImageAlt")}
              draggable={false}
              onLoad={schedule}
              style={imageStyle}
            />,
          )}
        </>
      )}
      <canvas ref={canvasRef} style={{ ...fill, width: "100%", height: "100%", pointerEvents: "none" }} />
    </div>
  );
}
