// The GCP editor over ?segment= of a fixture project on the real bridge.
import { GcpEditor } from "../../src/gcp/GcpEditor";
import { useAppStore } from "../../src/state/store";
import { mountPage, params } from "./fixtureProject";

function Page({ feedback }: { feedback: Parameters<typeof GcpEditor>[0]["feedback"] }) {
  const segment = useAppStore((state) => state.loadedProject.chunkList.find((chunk) => chunk.chunkId === params.get("segment")));
  return segment ? <GcpEditor visible segment={segment} feedback={feedback} onClose={() => undefined} /> : null;
}

void mountPage((feedback) => <Page feedback={feedback} />);
