import { enuToGeodetic, geodeticToEcef, geodeticToEnu, toUtm, type Geodetic } from "./geodesy";

const ORIGINS: Geodetic[] = [
  { lat: 47.3769, lon: 8.5417, alt: 408 },
  { lat: -33.8688, lon: 151.2093, alt: 20 },
  { lat: 89.9, lon: -120, alt: 2800 },
  { lat: 0, lon: 0, alt: 0 },
];

describe("geodesy", () => {
  it("puts the equator at the prime meridian on the x axis and the pole on z", () => {
    expect(geodeticToEcef({ lat: 0, lon: 0, alt: 0 })).toEqual([6378137, 0, 0]);
    const pole = geodeticToEcef({ lat: 90, lon: 0, alt: 0 });
    expect(pole[2]).toBeCloseTo(6356752.314245, 5);
  });

  it.each(ORIGINS)("round-trips ENU offsets about %o within a millimetre", (origin) => {
    for (const enu of [
      [0, 0, 0],
      [1250.5, -830.25, 42],
      [-15000, 22000, -300],
    ] as [number, number, number][]) {
      const back = geodeticToEnu(enuToGeodetic(enu, origin), origin);
      for (let axis = 0; axis < 3; axis++) expect(Math.abs(back[axis] - enu[axis])).toBeLessThan(1e-3);
    }
  });

  it("points east, north and up", () => {
    const origin = ORIGINS[0];
    const [e, n, u] = geodeticToEnu({ lat: origin.lat + 0.001, lon: origin.lon, alt: origin.alt + 10 }, origin);
    expect(Math.abs(e)).toBeLessThan(1e-6);
    expect(n).toBeGreaterThan(100);
    expect(u).toBeCloseTo(10, 1);
  });

  it.each([
    { lat: 47.3769, lon: 8.5417, zone: 32, north: true, epsg: 32632 },
    { lat: -33.8688, lon: 151.2093, zone: 56, north: false, epsg: 32756 },
    { lat: 0, lon: -180, zone: 1, north: true, epsg: 32601 },
    { lat: 84, lon: 10, zone: 32, north: true, epsg: 32632 },
  ])("projects $lat, $lon into zone $zone", ({ lat, lon, zone, north, epsg }) => {
    expect(toUtm(lat, lon)).toMatchObject({ zone, north, epsg });
  });

  it("projects the central meridian to an easting of 500 km", () => {
    expect(toUtm(45, 9)!.easting).toBeCloseTo(500000, 3);
  });

  it.each([
    [84.5, 10],
    [-80.5, 10],
    [Number.NaN, 10],
    [10, Infinity],
  ])("has no UTM row at %s, %s", (lat, lon) => {
    expect(toUtm(lat, lon)).toBeNull();
  });
});
