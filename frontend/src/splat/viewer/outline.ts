// The selection outline: the selected splats of each PLY splat are drawn
// on their own, as a white coverage mask, by a second camera that follows
// the view camera into a render target; a full-screen pass on the overlay
// layer then draws the selected colour on the pixels just outside the
// mask, so the selection stands outlined over the scene.
import * as pc from "playcanvas";
import { DELETED, SELECTED } from "../editor/plySerializer";
import type { ParsedSplat } from "../loader/plyReader";
import type { Rgba } from "../editor/viewOptions";

// The columns of the selected splats that are not deleted, or null when
// there are none.
export function selectedColumns(data: ParsedSplat, state: Uint8Array | undefined): Record<string, Float32Array> | null {
  if (!state) return null;
  const picked: number[] = [];
  for (let i = 0; i < data.count; i++) if ((state[i] & SELECTED) !== 0 && (state[i] & DELETED) === 0) picked.push(i);
  if (picked.length === 0) return null;
  return Object.fromEntries(Object.entries(data.props).map(([name, column]) => [name, Float32Array.from(picked, (i) => column[i])]));
}

// Mask splats keep their shape and opacity and are drawn white.
export const MASK_VS = `
void modifySplatCenter(inout vec3 center) {}
void modifySplatRotationScale(vec3 originalCenter, vec3 modifiedCenter, inout vec4 rotation, inout vec3 scale) {}
void modifySplatColor(vec3 center, inout vec4 color) {
  color.rgb = vec3(1.0);
}
`;

// A pixel is on the outline when the mask covers it less than the
// threshold and covers one of its neighbours within the width at least as
// much.
export const OUTLINE_THRESHOLD = 0.3;
export const OUTLINE_WIDTH = 2;
const COMPOSITE_VS = `
attribute vec3 aPosition;
varying vec2 vUv;
void main(void) {
  gl_Position = vec4(aPosition.xy, 0.0, 1.0);
  vUv = aPosition.xy * 0.5 + 0.5;
}
`;
const COMPOSITE_FS = `
uniform sampler2D uMask;
uniform vec2 uTexel;
uniform vec4 uOutlineColour;
varying vec2 vUv;
void main(void) {
  if (texture2D(uMask, vUv).a >= ${OUTLINE_THRESHOLD}) discard;
  float near = 0.0;
  for (int dx = -${OUTLINE_WIDTH}; dx <= ${OUTLINE_WIDTH}; dx++) {
    for (int dy = -${OUTLINE_WIDTH}; dy <= ${OUTLINE_WIDTH}; dy++) {
      near = max(near, texture2D(uMask, vUv + vec2(float(dx), float(dy)) * uTexel).a);
    }
  }
  if (near < ${OUTLINE_THRESHOLD}) discard;
  gl_FragColor = vec4(uOutlineColour.rgb, 1.0);
}
`;

export interface SelectionOutline {
  // Draws the mask of `key`'s selected splats as a child of `entity` (in
  // its frame), or removes it when `columns` is null.
  setSelection(key: string, entity: pc.Entity | null, columns: Record<string, Float32Array> | null): void;
  setColour(colour: Rgba): void;
  // Before each frame: follows the view camera and the canvas size.
  update(): void;
  destroy(): void;
}

export function createSelectionOutline(app: pc.AppBase, camera: pc.Entity, overlayLayer: pc.Layer): SelectionOutline {
  const device = app.graphicsDevice;
  const maskLayer = new pc.Layer({ name: "Selection mask" });
  app.scene.layers.push(maskLayer);
  const masks = new Map<string, { entity: pc.Entity; asset: pc.Asset }>();

  let target: pc.RenderTarget | null = null;
  const maskCamera = new pc.Entity("selection mask camera");
  maskCamera.addComponent("camera", {
    layers: [maskLayer.id],
    priority: -1,
    clearColor: new pc.Color(0, 0, 0, 0),
    toneMapping: pc.TONEMAP_LINEAR,
  });
  camera.addChild(maskCamera);

  const material = new pc.ShaderMaterial({
    uniqueName: "selection-outline",
    vertexGLSL: COMPOSITE_VS,
    fragmentGLSL: COMPOSITE_FS,
    attributes: { aPosition: pc.SEMANTIC_POSITION },
  });
  material.depthTest = false;
  material.depthWrite = false;
  material.cull = pc.CULLFACE_NONE;
  material.blendType = pc.BLEND_NORMAL;
  const mesh = new pc.Mesh(device);
  mesh.setPositions([-1, -1, 0, 3, -1, 0, -1, 3, 0]);
  mesh.setIndices([0, 1, 2]);
  mesh.update();
  const instance = new pc.MeshInstance(mesh, material);
  instance.cull = false;
  const composite = new pc.Entity("selection outline");
  composite.addComponent("render", { meshInstances: [instance], layers: [overlayLayer.id] });
  app.root.addChild(composite);

  const drop = (key: string) => {
    const mask = masks.get(key);
    if (!mask) return;
    masks.delete(key);
    mask.entity.destroy();
    app.assets.remove(mask.asset);
    mask.asset.unload();
  };

  const resize = () => {
    const width = Math.max(1, device.width);
    const height = Math.max(1, device.height);
    if (target && target.width === width && target.height === height) return;
    target?.colorBuffer?.destroy();
    target?.destroy();
    const colour = new pc.Texture(device, {
      name: "selection mask",
      width,
      height,
      format: pc.PIXELFORMAT_RGBA8,
      mipmaps: false,
      minFilter: pc.FILTER_NEAREST,
      magFilter: pc.FILTER_NEAREST,
      addressU: pc.ADDRESS_CLAMP_TO_EDGE,
      addressV: pc.ADDRESS_CLAMP_TO_EDGE,
    });
    target = new pc.RenderTarget({ colorBuffer: colour, depth: false });
    maskCamera.camera!.renderTarget = target;
    material.setParameter("uMask", colour);
    material.setParameter("uTexel", [1 / width, 1 / height]);
  };

  return {
    setSelection: (key, entity, columns) => {
      drop(key);
      if (!entity || !columns) return;
      const count = columns.x.length;
      const data = new pc.GSplatData([
        { name: "vertex", count, properties: Object.entries(columns).map(([name, storage]) => ({ type: "float", name, storage, byteSize: 4 })) },
      ]);
      const asset = new pc.Asset(`${key} selection`, "gsplat", { url: "", filename: `${key}-selection.ply` });
      asset.resource = new pc.GSplatResource(device, data);
      asset.loaded = true;
      app.assets.add(asset);
      const mask = new pc.Entity(`${key} selection`);
      mask.addComponent("gsplat", { asset, unified: false, layers: [maskLayer.id] });
      const maskMaterial = mask.gsplat!.material;
      if (maskMaterial) {
        maskMaterial.getShaderChunks(pc.SHADERLANGUAGE_GLSL).set("gsplatModifyVS", MASK_VS);
        maskMaterial.update();
      }
      entity.addChild(mask);
      masks.set(key, { entity: mask, asset });
    },
    setColour: (colour) => material.setParameter("uOutlineColour", [colour.r, colour.g, colour.b, 1]),
    update: () => {
      const shown = masks.size > 0;
      maskCamera.enabled = shown;
      composite.enabled = shown;
      if (!shown) return;
      resize();
      const main = camera.camera!;
      const own = maskCamera.camera!;
      own.fov = main.fov;
      own.nearClip = main.nearClip;
      own.farClip = main.farClip;
    },
    destroy: () => {
      for (const key of [...masks.keys()]) drop(key);
      composite.destroy();
      maskCamera.destroy();
      target?.colorBuffer?.destroy();
      target?.destroy();
      app.scene.layers.remove(maskLayer);
    },
  };
}
