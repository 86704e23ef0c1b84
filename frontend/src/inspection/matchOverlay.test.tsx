import { act, render } from "@testing-library/react";
import { initI18n } from "../i18n";

initI18n();
import { drawKeypoints, drawMatches, fitContain, MatchOverlay, type DrawnRect } from "./matchOverlay";

// A 2-D context that counts what is drawn.
function countingContext() {
  const counts = { squares: 0, lines: 0, strokes: 0, clears: 0 };
  const squares: number[][] = [];
  const context = {
    fillStyle: "",
    strokeStyle: "",
    globalAlpha: 1,
    lineWidth: 1,
    fillRect: (x: number, y: number, w: number, h: number) => {
      counts.squares += 1;
      squares.push([x, y, w, h]);
    },
    beginPath: () => undefined,
    moveTo: () => undefined,
    lineTo: () => {
      counts.lines += 1;
    },
    stroke: () => {
      counts.strokes += 1;
    },
    clearRect: () => {
      counts.clears += 1;
    },
    setTransform: () => undefined,
  };
  return { context, counts, squares };
}

const unit: DrawnRect = { left: 0, top: 0, width: 100, height: 100, naturalWidth: 100, naturalHeight: 100 };

describe("drawing", () => {
  it("thins 100,000 keypoints to every third", () => {
    const { context, counts } = countingContext();
    drawKeypoints(context, unit, new Float32Array(200_000));
    expect(counts.squares).toBe(33_334);
  });

  it("skips a match past the end of the B keypoints and draws the others", () => {
    const { context, counts, squares } = countingContext();
    const right: DrawnRect = { ...unit, left: 200 };
    drawMatches(context, unit, right, [10, 10, 20, 20], [30, 30], [0, 0, 1, 5, 1, 0]);
    expect(counts.lines).toBe(2);
    expect(squares.map(([x, y]) => [x + 1, y + 1])).toEqual([
      [10, 10],
      [230, 30],
      [20, 20],
      [230, 30],
    ]);
  });

  it("fits an image whole and centred", () => {
    expect(fitContain({ left: 10, top: 0, width: 200, height: 100 }, 400, 100)).toEqual({
      left: 10,
      top: 25,
      width: 200,
      height: 50,
      naturalWidth: 400,
      naturalHeight: 100,
    });
  });
});

describe("redraws", () => {
  const frames: FrameRequestCallback[] = [];
  beforeEach(() => {
    frames.length = 0;
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", (id: number) => {
      frames[id - 1] = () => undefined;
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  it("redraws once for two input changes within one frame", () => {
    const { context, counts } = countingContext();
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(context as never);
    const view = render(<MatchOverlay imageA="a.jpg" showKeypoints={false} />);
    act(() => frames.splice(0).forEach((frame) => frame(0)));
    const before = counts.clears;
    view.rerender(<MatchOverlay imageA="a.jpg" keypointsA={[1, 2]} showKeypoints={false} />);
    view.rerender(<MatchOverlay imageA="a.jpg" keypointsA={[1, 2]} showKeypoints />);
    act(() => frames.splice(0).forEach((frame) => frame(0)));
    expect(counts.clears - before).toBe(1);
  });
});
