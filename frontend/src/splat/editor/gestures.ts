// The pointer gestures of the selection tools over the scene's container:
// the rectangle and the lasso are dragged, the polygon's corners are clicked
// (a double click, or a click near the first corner, closes it; Escape drops
// it), the brush paints circles along its stroke. Shift adds to the
// selection, Ctrl or Alt takes away from it. The shape being drawn is shown
// in an SVG layer over the scene.
import type { Shape } from "./selection";
import type { SelectMode, SplatEditor } from "./splatEditor";

export const BRUSH_RADIUS = 24;
const CLOSE_DISTANCE = 8;

const modeOf = (e: PointerEvent | MouseEvent): SelectMode => (e.shiftKey ? "add" : e.ctrlKey || e.altKey || e.metaKey ? "remove" : "set");

export function attachSelectionGestures(container: HTMLElement, editor: SplatEditor): () => void {
  const svgNs = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(svgNs, "svg");
  svg.setAttribute("data-testid", "splat-selection-shape");
  Object.assign(svg.style, { position: "absolute", inset: "0", width: "100%", height: "100%", pointerEvents: "none" });
  const path = document.createElementNS(svgNs, "path");
  path.setAttribute("fill", "rgba(255,255,0,0.15)");
  path.setAttribute("stroke", "#ff0");
  path.setAttribute("stroke-dasharray", "4 3");
  svg.appendChild(path);
  container.appendChild(svg);

  let points: [number, number][] = [];
  let circles: Shape[] = [];
  let dragging = false;
  let mode: SelectMode = "set";
  const at = (e: PointerEvent | MouseEvent): [number, number] => {
    const r = container.getBoundingClientRect();
    return [e.clientX - r.left, e.clientY - r.top];
  };
  const draw = (closed: boolean) => {
    const tool = editor.tool;
    if (tool === "brushSelection") {
      path.setAttribute("d", circles.map((c) => (c.kind === "brush" ? `M${c.x - c.radius},${c.y}a${c.radius},${c.radius} 0 1,0 ${2 * c.radius},0a${c.radius},${c.radius} 0 1,0 ${-2 * c.radius},0` : "")).join(""));
    } else if (tool === "rectSelection" && points.length === 2) {
      const [[x0, y0], [x1, y1]] = points;
      path.setAttribute("d", `M${x0},${y0}H${x1}V${y1}H${x0}Z`);
    } else {
      path.setAttribute("d", points.length ? `M${points.map((p) => p.join(",")).join("L")}${closed ? "Z" : ""}` : "");
    }
  };
  const reset = () => {
    points = [];
    circles = [];
    dragging = false;
    draw(false);
  };
  const finishPolygon = () => {
    if (points.length >= 3) editor.select({ kind: "polygon", points }, mode);
    reset();
  };
  const selecting = () => editor.enabled && editor.tool !== null && editor.tool.endsWith("Selection");

  const onDown = (e: PointerEvent) => {
    // Only on the scene itself, never on the controls over it.
    if (!selecting() || e.button !== 0 || !(e.target instanceof HTMLCanvasElement)) return;
    e.preventDefault();
    e.stopPropagation();
    mode = modeOf(e);
    const p = at(e);
    if (editor.tool === "polygonSelection") {
      if (points.length >= 3 && Math.hypot(p[0] - points[0][0], p[1] - points[0][1]) <= CLOSE_DISTANCE) finishPolygon();
      else points.push(p);
      draw(false);
      return;
    }
    dragging = true;
    points = editor.tool === "rectSelection" ? [p, p] : [p];
    circles = editor.tool === "brushSelection" ? [{ kind: "brush", x: p[0], y: p[1], radius: BRUSH_RADIUS }] : [];
    draw(false);
  };
  const onMove = (e: PointerEvent) => {
    if (!dragging) return;
    const p = at(e);
    if (editor.tool === "rectSelection") points[1] = p;
    else if (editor.tool === "lassoSelection") points.push(p);
    else if (editor.tool === "brushSelection") circles.push({ kind: "brush", x: p[0], y: p[1], radius: BRUSH_RADIUS });
    draw(false);
  };
  const onUp = () => {
    if (!dragging) return;
    if (editor.tool === "rectSelection" && points.length === 2) {
      const [[x0, y0], [x1, y1]] = points;
      editor.select({ kind: "rect", x0, y0, x1, y1 }, mode);
    } else if (editor.tool === "lassoSelection" && points.length >= 3) {
      editor.select({ kind: "polygon", points }, mode);
    } else if (editor.tool === "brushSelection") {
      editor.select(circles, mode);
    }
    reset();
  };
  const onDouble = (e: MouseEvent) => {
    if (editor.tool !== "polygonSelection") return;
    e.preventDefault();
    finishPolygon();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && points.length > 0) {
      e.stopImmediatePropagation();
      reset();
    } else if (e.key === "Enter" && editor.tool === "polygonSelection") {
      finishPolygon();
    }
  };
  const tool = editor.events.on("tool.activated", reset);
  container.addEventListener("pointerdown", onDown, true);
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", onUp);
  container.addEventListener("dblclick", onDouble);
  window.addEventListener("keydown", onKey, true);
  return () => {
    tool.off();
    container.removeEventListener("pointerdown", onDown, true);
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", onUp);
    container.removeEventListener("dblclick", onDouble);
    window.removeEventListener("keydown", onKey, true);
    svg.remove();
  };
}
