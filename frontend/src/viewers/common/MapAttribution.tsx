// The base map's attribution in the bottom right corner of a map view: a
// link to the map data's terms, opened with the system's browser.
import { opener } from "../../platform/plugins";
import { MAP_TERMS_URL } from "./mapView";

export function MapAttribution() {
  return (
    <div
      data-testid="map-attribution"
      style={{
        position: "absolute",
        right: 0,
        bottom: 0,
        padding: "2px 6px",
        fontSize: 11,
        background: "rgba(255, 255, 255, 0.8)",
        color: "#333",
        zIndex: 2,
      }}
    >
      ©{" "}
      <a
        href={MAP_TERMS_URL}
        onClick={(event) => {
          event.preventDefault();
          opener.openUrl(MAP_TERMS_URL).catch((error: unknown) => console.warn("Opening the map terms failed:", error));
        }}
      >
        OpenStreetMap contributors
      </a>
    </div>
  );
}
