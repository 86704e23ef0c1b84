// The point layer of the point-cloud screen: one round sprite per point,
// coloured by its own colour, by its class through a 256 × 1 palette
// texture read without filtering, or by elevation. Streamed clouds draw a
// slab whose empty slots (colour alpha below one half) are culled.
import { Layer, color, picking, project32, type DefaultProps, type LayerProps, type UpdateParameters } from "@deck.gl/core";
import type { Texture } from "@luma.gl/core";
import { Geometry, Model } from "@luma.gl/engine";
import { effectivePalette } from "./palette";

export type ColourMode = "rgb" | "class" | "elevation";
const MODE_CODE: Record<ColourMode, number> = { rgb: 0, class: 1, elevation: 2 };

const uniformBlock = /* glsl */ `\
layout(std140) uniform pointsUniforms {
  float pointSize;
  float pixelRatio;
  float colorMode;
  float elevationMin;
  float elevationScale;
  float cullEmptySlots;
  float highlightClass;
} points;
`;

const pointsUniforms = {
  name: "points",
  vs: uniformBlock,
  fs: uniformBlock,
  uniformTypes: {
    pointSize: "f32",
    pixelRatio: "f32",
    colorMode: "f32",
    elevationMin: "f32",
    elevationScale: "f32",
    cullEmptySlots: "f32",
    highlightClass: "f32",
  },
} as const;

const vs = /* glsl */ `\
#version 300 es
#define SHADER_NAME corvane-points-vertex
in vec3 positions;
in vec3 instancePositions;
in vec4 instanceColors;
in float instanceClasses;
uniform sampler2D classPalette;
out vec4 vColor;

void main(void) {
  vec4 colour = instanceColors;
  bool drop = points.cullEmptySlots > 0.5 && colour.a < 0.5;
  if (points.colorMode > 0.5 && points.colorMode < 1.5) {
    float code = floor(instanceClasses * 255.0 + 0.5);
    vec4 entry = texelFetch(classPalette, ivec2(int(code), 0), 0);
    if (entry.a < 0.5) drop = true;
    vec3 rgb = entry.rgb;
    if (points.highlightClass >= 0.0 && abs(code - points.highlightClass) > 0.5) {
      float grey = dot(rgb, vec3(0.299, 0.587, 0.114));
      rgb = mix(vec3(grey), rgb, 0.2) * 0.35;
    }
    colour = vec4(rgb, colour.a);
  } else if (points.colorMode > 1.5) {
    float t = clamp((instancePositions.z - points.elevationMin) * points.elevationScale, 0.0, 1.0);
    colour = vec4(
      clamp(1.5 - abs(4.0 * t - 3.0), 0.0, 1.0),
      clamp(1.5 - abs(4.0 * t - 2.0), 0.0, 1.0),
      clamp(1.5 - abs(4.0 * t - 1.0), 0.0, 1.0),
      colour.a);
  }
  geometry.worldPosition = instancePositions;
  geometry.pickingColor = picking_getPickingColorFromInstanceID();
  gl_Position = project_position_to_clipspace(instancePositions, vec3(0.0), vec3(0.0), geometry.position);
  DECKGL_FILTER_GL_POSITION(gl_Position, geometry);
  if (drop) gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
  gl_PointSize = clamp(points.pointSize * 2.0 * points.pixelRatio, 1.0, 64.0);
  vColor = vec4(colour.rgb, colour.a * layer.opacity);
  DECKGL_FILTER_COLOR(vColor, geometry);
}
`;

const fs = /* glsl */ `\
#version 300 es
#define SHADER_NAME corvane-points-fragment
precision highp float;
in vec4 vColor;
out vec4 fragColor;

void main(void) {
  vec2 offset = gl_PointCoord * 2.0 - 1.0;
  if (dot(offset, offset) > 1.0) discard;
  fragColor = vColor;
  DECKGL_FILTER_COLOR(fragColor, geometry);
}
`;

export interface PointsLayerProps extends LayerProps {
  getPosition?: unknown;
  getColor?: unknown;
  getClass?: unknown;
  /** Binary data: `length` and `attributes` with `instancePositions`, `instanceColors` and optionally `instanceClasses`. */
  data: { length: number; attributes: Record<string, unknown> };
  pointSize?: number;
  colorMode?: ColourMode;
  elevationRange?: [number, number];
  vertexCount?: number;
  cullEmptySlots?: boolean;
  classPalette?: Uint8Array | null;
  highlightClass?: number;
}

const defaultProps: DefaultProps<PointsLayerProps> = {
  // Constant defaults for the attributes a cloud's data leaves out.
  getPosition: { type: "accessor", value: [0, 0, 0] },
  getColor: { type: "accessor", value: [0, 0, 0, 255] },
  getClass: { type: "accessor", value: 0 },
  pointSize: 1,
  colorMode: "rgb",
  elevationRange: [0, 1],
  vertexCount: -1,
  cullEmptySlots: false,
  classPalette: null,
  highlightClass: -1,
};

/** The drawing resolution: at most 1.5 device pixels per CSS pixel. */
export const pixelRatio = () => Math.min(1.5, typeof window === "undefined" ? 1 : window.devicePixelRatio || 1);

export class PointsLayer extends Layer<Required<PointsLayerProps>> {
  static layerName = "PointsLayer";
  static defaultProps = defaultProps;
  declare state: { model?: Model; palette?: Texture };

  getShaders() {
    return super.getShaders({ vs, fs, modules: [project32, color, picking, pointsUniforms] });
  }

  initializeState() {
    this.getAttributeManager()!.addInstanced({
      instancePositions: { size: 3, type: "float32", accessor: "getPosition", noAlloc: true },
      instanceColors: { size: 4, type: "unorm8", accessor: "getColor", defaultValue: [0, 0, 0, 255], noAlloc: true },
      instanceClasses: { size: 1, type: "unorm8", accessor: "getClass", defaultValue: 0, noAlloc: true },
    });
    this.setState({
      palette: this.context.device.createTexture({
        format: "rgba8unorm",
        width: 256,
        height: 1,
        data: effectivePalette(this.props.classPalette),
        sampler: { minFilter: "nearest", magFilter: "nearest" },
      }),
    });
  }

  updateState(params: UpdateParameters<this>) {
    super.updateState(params);
    if (params.changeFlags.extensionsChanged || !this.state.model) {
      this.state.model?.destroy();
      this.setState({ model: this.getModel() });
      this.getAttributeManager()!.invalidateAll();
    }
    if (params.props.classPalette !== params.oldProps.classPalette) {
      this.state.palette!.writeData(effectivePalette(params.props.classPalette));
    }
  }

  getNumInstances() {
    const length = this.props.data.length;
    return this.props.vertexCount >= 0 ? Math.min(this.props.vertexCount, length) : length;
  }

  finalizeState(context: Parameters<Layer["finalizeState"]>[0]) {
    super.finalizeState(context);
    this.state.palette?.destroy();
  }

  draw() {
    const [low, high] = this.props.elevationRange;
    const model = this.state.model!;
    model.shaderInputs.setProps({
      points: {
        pointSize: this.props.pointSize,
        pixelRatio: pixelRatio(),
        colorMode: MODE_CODE[this.props.colorMode],
        elevationMin: low,
        elevationScale: high > low ? 1 / (high - low) : 0,
        cullEmptySlots: this.props.cullEmptySlots ? 1 : 0,
        highlightClass: this.props.highlightClass,
      },
    });
    model.setBindings({ classPalette: this.state.palette! });
    model.setInstanceCount(this.getNumInstances());
    model.draw(this.context.renderPass);
  }

  private getModel() {
    return new Model(this.context.device, {
      ...this.getShaders(),
      id: this.props.id,
      bufferLayout: this.getAttributeManager()!.getBufferLayouts(),
      geometry: new Geometry({ topology: "point-list", attributes: { positions: { size: 3, value: new Float32Array(3) } } }),
      isInstanced: true,
    });
  }
}
