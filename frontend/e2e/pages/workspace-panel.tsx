// The segment panel and the export drawer on the real bridge: opens the
// project whose store file is named by ?project=; "Export" opens the
// drawer on the first selected segment.
import { useState } from "react";
import type { Feedback } from "../../src/app/feedback";
import { useAppStore } from "../../src/state/store";
import { ExportDrawer } from "../../src/workspace/export/ExportDrawer";
import { SegmentPanel } from "../../src/workspace/panel/SegmentPanel";
import { mountPage } from "./fixtureProject";

function Workspace({ feedback }: { feedback: Feedback }) {
  const [exporting, setExporting] = useState(false);
  const segment = useAppStore((s) => s.loadedProject.chunkList.find((c) => c.chunkId === s.loadedProject.selectedChunkIdList[0]));
  return (
    <div style={{ position: "relative", height: "100vh" }}>
      <SegmentPanel feedback={feedback} />
      <button type="button" data-testid="open-export" style={{ position: "absolute", top: 12, right: 12 }} onClick={() => setExporting(true)}>
        Export
      </button>
      <ExportDrawer open={exporting} segment={segment} onClose={() => setExporting(false)} feedback={feedback} />
    </div>
  );
}

void mountPage((feedback) => <Workspace feedback={feedback} />);
