// The editor's camera: an orbit about a focal point (azimuth, elevation in
// degrees, distance) or a fly camera moving that point with the view. The
// engine's frame has y up; azimuth 0 looks along -z.
import type { Vec3 } from "../viewer/placement";

export const INITIAL_AZIMUTH = 45;
export const INITIAL_ELEVATION = -30;

export interface CameraPose {
  focus: Vec3;
  azimuth: number;
  elevation: number;
  distance: number;
}

const rad = (deg: number) => (deg * Math.PI) / 180;

// The unit vector from the focal point towards the camera.
export function backward(azimuth: number, elevation: number): Vec3 {
  const a = rad(azimuth);
  const e = rad(elevation);
  return [Math.sin(a) * Math.cos(e), -Math.sin(e), Math.cos(a) * Math.cos(e)];
}

export function cameraPosition(pose: CameraPose): Vec3 {
  const b = backward(pose.azimuth, pose.elevation);
  return [0, 1, 2].map((i) => pose.focus[i] + b[i] * pose.distance) as Vec3;
}

// The distance at which a sphere of `radius` fills the vertical field of view.
export function focusDistance(radius: number, fovDegrees: number): number {
  const r = radius > 0 && Number.isFinite(radius) ? radius : 1;
  return r / Math.sin(rad(fovDegrees) / 2);
}

export function focusPose(center: Vec3, radius: number, fov: number, azimuth = INITIAL_AZIMUTH, elevation = INITIAL_ELEVATION): CameraPose {
  return { focus: center, azimuth, elevation, distance: focusDistance(radius, fov) };
}

// Orbit: drag turns azimuth and elevation (elevation kept within ±89.9
// degrees), the wheel scales the distance.
export function orbit(pose: CameraPose, dAzimuth: number, dElevation: number, zoom = 1): CameraPose {
  return {
    ...pose,
    azimuth: pose.azimuth + dAzimuth,
    elevation: Math.max(-89.9, Math.min(89.9, pose.elevation + dElevation)),
    distance: Math.max(1e-4, pose.distance * zoom),
  };
}

// Fly: moves the focal point (and so the camera) along its view by
// `forward`, sideways by `right` and up by `up`, each in units of speed.
export function fly(pose: CameraPose, forward: number, right: number, up: number, speed: number): CameraPose {
  const b = backward(pose.azimuth, pose.elevation);
  const a = rad(pose.azimuth);
  const side: Vec3 = [Math.cos(a), 0, -Math.sin(a)];
  const focus = [0, 1, 2].map((i) => pose.focus[i] + speed * (-b[i] * forward + side[i] * right + (i === 1 ? up : 0))) as Vec3;
  return { ...pose, focus };
}
