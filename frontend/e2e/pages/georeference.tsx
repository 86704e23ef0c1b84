// The georeference card over ?segment= of a fixture project on the real
// bridge, opened on ?tab= (overview, table, graph, gcps).
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { GeoreferenceCard, type CardTab } from "../../src/georeference/GeoreferenceCard";
import { cameraLabels } from "../../src/inspection/cameraLabels";
import { useAppStore } from "../../src/state/store";
import { mountPage, params, Record } from "./fixtureProject";

function Page() {
  const { t } = useTranslation();
  const segment = useAppStore((state) => state.loadedProject.chunkList.find((chunk) => chunk.chunkId === params.get("segment")));
  const [clicked, setClicked] = useState<string | undefined>(undefined);
  if (!segment) return null;
  return (
    <>
      <GeoreferenceCard
        visible
        segment={segment}
        cameraLabels={cameraLabels(segment.cameraList, t)}
        onClose={() => undefined}
        onImageClick={setClicked}
        focus={{ tab: (params.get("tab") ?? "overview") as CardTab }}
      />
      <Record testId="clicked" value={clicked} />
    </>
  );
}

void mountPage(() => <Page />);
