// WGS84 conversions between geodetic coordinates (degrees, metres above the
// ellipsoid), earth-centred earth-fixed metres and local east-north-up
// metres about an origin, and the UTM row of a readout.
import proj4 from "proj4";

export type Vec3 = [number, number, number];

/** A geodetic position: latitude and longitude in degrees, ellipsoidal height in metres. */
export interface Geodetic {
  lat: number;
  lon: number;
  alt: number;
}

const A = 6378137;
const F = 1 / 298.257223563;
const E2 = 2 * F - F * F;
const RAD = Math.PI / 180;

const primeVertical = (phi: number) => A / Math.sqrt(1 - E2 * Math.sin(phi) ** 2);

export function geodeticToEcef({ lat, lon, alt }: Geodetic): Vec3 {
  const phi = lat * RAD;
  const lambda = lon * RAD;
  const n = primeVertical(phi);
  return [
    (n + alt) * Math.cos(phi) * Math.cos(lambda),
    (n + alt) * Math.cos(phi) * Math.sin(lambda),
    (n * (1 - E2) + alt) * Math.sin(phi),
  ];
}

export function geodeticToEnu(point: Geodetic, origin: Geodetic): Vec3 {
  const p = geodeticToEcef(point);
  const o = geodeticToEcef(origin);
  const [dx, dy, dz] = [p[0] - o[0], p[1] - o[1], p[2] - o[2]];
  const phi = origin.lat * RAD;
  const lambda = origin.lon * RAD;
  const [sp, cp, sl, cl] = [Math.sin(phi), Math.cos(phi), Math.sin(lambda), Math.cos(lambda)];
  return [-sl * dx + cl * dy, -sp * cl * dx - sp * sl * dy + cp * dz, cp * cl * dx + cp * sl * dy + sp * dz];
}

export function enuToGeodetic([e, n, u]: Vec3, origin: Geodetic): Geodetic {
  const o = geodeticToEcef(origin);
  const phi0 = origin.lat * RAD;
  const lambda0 = origin.lon * RAD;
  const [sp, cp, sl, cl] = [Math.sin(phi0), Math.cos(phi0), Math.sin(lambda0), Math.cos(lambda0)];
  const x = o[0] - sl * e - sp * cl * n + cp * cl * u;
  const y = o[1] + cl * e - sp * sl * n + cp * sl * u;
  const z = o[2] + cp * n + sp * u;
  const lambda = Math.atan2(y, x);
  const p = Math.hypot(x, y);
  let phi = Math.atan2(z, p * (1 - E2));
  for (let i = 0; i < 10; i++) phi = Math.atan2(z + E2 * primeVertical(phi) * Math.sin(phi), p);
  const alt =
    Math.abs(Math.cos(phi)) > 1e-10
      ? p / Math.cos(phi) - primeVertical(phi)
      : z / Math.sin(phi) - primeVertical(phi) * (1 - E2);
  return { lat: phi / RAD, lon: lambda / RAD, alt };
}

export interface UtmPosition {
  zone: number;
  north: boolean;
  epsg: number;
  easting: number;
  northing: number;
}

/** The UTM position of a latitude and longitude, or null outside −80 to 84 degrees or on a projection error. */
export function toUtm(lat: number, lon: number): UtmPosition | null {
  if (!Number.isFinite(lat) || !Number.isFinite(lon) || lat < -80 || lat > 84) return null;
  const zone = Math.floor((lon + 180) / 6) + 1;
  const north = lat >= 0;
  const epsg = (north ? 32600 : 32700) + zone;
  const name = `EPSG:${epsg}`;
  try {
    if (!proj4.defs(name)) {
      proj4.defs(name, `+proj=utm +zone=${zone} +${north ? "north" : "south"} +datum=WGS84 +units=m +no_defs`);
    }
    const [easting, northing] = proj4("EPSG:4326", name, [lon, lat]);
    if (!Number.isFinite(easting) || !Number.isFinite(northing)) throw new Error("the projection gave no position");
    return { zone, north, epsg, easting, northing };
  } catch (error) {
    console.warn("UTM projection failed:", error);
    return null;
  }
}
