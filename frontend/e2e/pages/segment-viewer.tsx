// The segment viewer on the real bridge: opens the project whose store file
// is named by ?project= and shows the viewer on ?segment= (and ?camera=).
import { SegmentViewer } from "../../src/inspection/segmentViewer/SegmentViewer";
import { useAppStore } from "../../src/state/store";
import type { Feedback } from "../../src/app/feedback";
import { mountPage, params } from "./fixtureProject";

function Viewer({ feedback }: { feedback: Feedback }) {
  const segments = useAppStore((state) => state.loadedProject.chunkList);
  const camera = params.get("camera");
  return (
    <SegmentViewer
      visible
      onClose={() => undefined}
      segments={segments}
      initialSegmentId={params.get("segment")}
      initialCameraId={camera === null ? null : Number(camera)}
      feedback={feedback}
    />
  );
}

void mountPage((feedback) => <Viewer feedback={feedback} />);
