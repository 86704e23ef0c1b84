// Selection shapes over the splats' centres projected to the screen (CSS
// pixels, y down): a rectangle, a polygon (the lasso's stroke or the
// polygon tool's clicked corners, even-odd rule) and the brush's circle.
export type Shape =
  | { kind: "rect"; x0: number; y0: number; x1: number; y1: number }
  | { kind: "polygon"; points: [number, number][] }
  | { kind: "brush"; x: number; y: number; radius: number };

// Screen positions (x, y pairs) of the centres x/y/z under the column-major
// model-view-projection `m` on a `width` × `height` view; NaN for a centre
// behind the camera.
export function projectCenters(
  x: ArrayLike<number>, y: ArrayLike<number>, z: ArrayLike<number>, count: number,
  m: ArrayLike<number>, width: number, height: number,
): Float32Array {
  const out = new Float32Array(2 * count);
  for (let i = 0; i < count; i++) {
    const w = m[3] * x[i] + m[7] * y[i] + m[11] * z[i] + m[15];
    if (!(w > 0)) {
      out[2 * i] = out[2 * i + 1] = NaN;
      continue;
    }
    const cx = (m[0] * x[i] + m[4] * y[i] + m[8] * z[i] + m[12]) / w;
    const cy = (m[1] * x[i] + m[5] * y[i] + m[9] * z[i] + m[13]) / w;
    out[2 * i] = ((cx + 1) / 2) * width;
    out[2 * i + 1] = ((1 - cy) / 2) * height;
  }
  return out;
}

export function insidePolygon(points: [number, number][], x: number, y: number): boolean {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

export function insideShape(shape: Shape, x: number, y: number): boolean {
  if (Number.isNaN(x) || Number.isNaN(y)) return false;
  switch (shape.kind) {
    case "rect":
      return x >= Math.min(shape.x0, shape.x1) && x <= Math.max(shape.x0, shape.x1) && y >= Math.min(shape.y0, shape.y1) && y <= Math.max(shape.y0, shape.y1);
    case "polygon":
      return shape.points.length >= 3 && insidePolygon(shape.points, x, y);
    case "brush":
      return (x - shape.x) ** 2 + (y - shape.y) ** 2 <= shape.radius ** 2;
  }
}

// The indices of the projected centres inside `shape`.
export function indicesInside(shape: Shape, screen: Float32Array): number[] {
  const found: number[] = [];
  for (let i = 0; i < screen.length / 2; i++) if (insideShape(shape, screen[2 * i], screen[2 * i + 1])) found.push(i);
  return found;
}
