// The reconstruction's camera poses as the splat view draws them: one
// frustum glyph per camera (four edges from the centre to the corners of
// its image plane, and the plane's rim), in the splat's frame. Poses are
// given in the frame of the segment's splat file (the model frame, or ENU
// for a georeferenced splat), turned into the engine's frame like a PLY
// splat (x, y, z) -> (x, z, -y) and moved by the placement offset of the
// splat they belong to.
import type { CameraPose } from "../../viewers/pointcloud/scene";
import { toEngineAxis, type Vec3 } from "./placement";
import type { LineArrays } from "./viewEffects";

export const POSE_COLOUR = [1, 0.4, 0, 1] as const;

// The image-plane corners of a glyph in the camera's frame (x right, y
// down, z forward), per unit of glyph size.
export const GLYPH_CORNERS: readonly Vec3[] = [
  [-0.8, -0.6, 1.6],
  [0.8, -0.6, 1.6],
  [0.8, 0.6, 1.6],
  [-0.8, 0.6, 1.6],
];

// Camera frame to file frame: the conjugate of the world-to-camera
// quaternion (w, x, y, z) applied to v.
function cameraToWorld([w, x, y, z]: readonly number[], v: Vec3): Vec3 {
  const n = Math.hypot(w, x, y, z) || 1;
  const [qw, qx, qy, qz] = [w / n, -x / n, -y / n, -z / n];
  // v + 2 q.xyz × (q.xyz × v + w v)
  const t = [qy * v[2] - qz * v[1] + qw * v[0], qz * v[0] - qx * v[2] + qw * v[1], qx * v[1] - qy * v[0] + qw * v[2]];
  return [v[0] + 2 * (qy * t[2] - qz * t[1]), v[1] + 2 * (qz * t[0] - qx * t[2]), v[2] + 2 * (qx * t[1] - qy * t[0])];
}

export function poseLines(poses: readonly CameraPose[], size: number, offset: Vec3): LineArrays {
  const out: LineArrays = { positions: [], colours: [] };
  const place = (p: Vec3) => toEngineAxis(p).map((v, i) => v + offset[i]);
  for (const pose of poses) {
    const centre = place(pose.position);
    const corners = GLYPH_CORNERS.map((c) => {
      const d = cameraToWorld(pose.quaternion, [c[0] * size, c[1] * size, c[2] * size]);
      return place([pose.position[0] + d[0], pose.position[1] + d[1], pose.position[2] + d[2]]);
    });
    corners.forEach((corner, i) => {
      out.positions.push(...centre, ...corner, ...corner, ...corners[(i + 1) % 4]);
      out.colours.push(...POSE_COLOUR, ...POSE_COLOUR, ...POSE_COLOUR, ...POSE_COLOUR);
    });
  }
  return out;
}
