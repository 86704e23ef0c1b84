// The mesh viewer's own layers over one triangle primitive: the shaded
// surface (its normals when it has them, else the faces' own, with a fixed
// light) and the wireframe (its edge list as lines, without lighting).
import { Layer, project32, type DefaultProps, type LayerProps, type UpdateParameters } from "@deck.gl/core";
import { Geometry, Model } from "@luma.gl/engine";
import type { TrianglePrimitive } from "./glb";
import { wireframeIndices } from "./wireframe";

export const SHADED_COLOUR: [number, number, number] = [198, 200, 206];
export const WIREFRAME_COLOUR: [number, number, number, number] = [125, 211, 252, 235];

const uniformBlock = /* glsl */ `\
layout(std140) uniform meshUniforms {
  vec4 colour;
  float lit;
  float hasNormals;
} mesh;
`;

const meshUniforms = {
  name: "mesh",
  vs: uniformBlock,
  fs: uniformBlock,
  uniformTypes: { colour: "vec4<f32>", lit: "f32", hasNormals: "f32" },
} as const;

const vs = /* glsl */ `\
#version 300 es
#define SHADER_NAME corvane-mesh-vertex
in vec3 positions;
in vec3 normals;
out vec3 vPosition;
out vec3 vNormal;

void main(void) {
  geometry.worldPosition = positions;
  geometry.normal = normals;
  gl_Position = project_position_to_clipspace(positions, vec3(0.0), vec3(0.0), geometry.position);
  vPosition = geometry.position.xyz;
  vNormal = project_normal(normals);
  DECKGL_FILTER_GL_POSITION(gl_Position, geometry);
}
`;

const fs = /* glsl */ `\
#version 300 es
#define SHADER_NAME corvane-mesh-fragment
precision highp float;
in vec3 vPosition;
in vec3 vNormal;
out vec4 fragColor;

void main(void) {
  vec3 rgb = mesh.colour.rgb;
  if (mesh.lit > 0.5) {
    vec3 n = mesh.hasNormals > 0.5 ? normalize(vNormal) : normalize(cross(dFdx(vPosition), dFdy(vPosition)));
    float diffuse = abs(dot(n, normalize(vec3(0.35, 0.45, 0.82))));
    rgb *= 0.35 + 0.65 * diffuse;
  }
  fragColor = vec4(rgb, mesh.colour.a * layer.opacity);
  DECKGL_FILTER_COLOR(fragColor, geometry);
}
`;

export interface MeshPrimitiveLayerProps extends LayerProps {
  primitive: TrianglePrimitive;
}

const defaultProps: DefaultProps<MeshPrimitiveLayerProps> = {
  primitive: { type: "object", value: null as never, compare: true },
};

abstract class MeshPrimitiveLayer extends Layer<Required<MeshPrimitiveLayerProps>> {
  static defaultProps = defaultProps;
  declare state: { model?: Model };
  protected abstract readonly lines: boolean;

  getShaders() {
    return super.getShaders({ vs, fs, modules: [project32, meshUniforms] });
  }

  initializeState() {}

  updateState(params: UpdateParameters<this>) {
    super.updateState(params);
    if (!this.state.model || params.props.primitive !== params.oldProps.primitive) {
      this.state.model?.destroy();
      this.setState({ model: this.createModel(params.props.primitive) });
    }
  }

  finalizeState(context: Parameters<Layer["finalizeState"]>[0]) {
    super.finalizeState(context);
    this.state.model?.destroy();
  }

  draw() {
    const model = this.state.model!;
    const [r, g, b, a] = this.lines ? WIREFRAME_COLOUR : [...SHADED_COLOUR, 255];
    model.shaderInputs.setProps({
      mesh: { colour: [r / 255, g / 255, b / 255, a / 255], lit: this.lines ? 0 : 1, hasNormals: this.props.primitive.normals ? 1 : 0 },
    });
    model.draw(this.context.renderPass);
  }

  private createModel(primitive: TrianglePrimitive) {
    const normals = primitive.normals ?? new Float32Array(primitive.positions.length);
    const indices = this.lines ? wireframeIndices(primitive.indices, primitive.vertexCount) : primitive.indices;
    return new Model(this.context.device, {
      ...this.getShaders(),
      id: this.props.id,
      geometry: new Geometry({
        topology: this.lines ? "line-list" : "triangle-list",
        attributes: { positions: { size: 3, value: primitive.positions }, normals: { size: 3, value: normals } },
        ...(indices ? { indices: { size: 1, value: indices } } : {}),
        vertexCount: indices ? indices.length : primitive.vertexCount,
      }),
    });
  }
}

export class ShadedMeshLayer extends MeshPrimitiveLayer {
  static layerName = "ShadedMeshLayer";
  protected readonly lines = false;
}

export class WireframeMeshLayer extends MeshPrimitiveLayer {
  static layerName = "WireframeMeshLayer";
  protected readonly lines = true;
}
