// The workspace over a fixture project on the real bridge: the toolbar and
// the screen field as the application shows them once a project is open.
// The store's busy lock is shown for the test to read, and a button sets
// it the way a job whose end never arrived leaves it.
import { Workspace } from "../../src/app/screens";
import { useAppStore } from "../../src/state/store";
import { mountPage, params } from "./fixtureProject";

function Page() {
  const screen = useAppStore((state) => state.applicationViewerScreen);
  const busy = useAppStore((state) => state.projectWideBusyLock);
  return (
    <>
      <Workspace screen={screen} />
      <div style={{ position: "fixed", bottom: 0, right: 0, zIndex: 1000 }}>
        <span data-testid="busy-lock">{busy ? "locked" : "free"}</span>
        <button data-testid="set-lock" onClick={() => useAppStore.getState().launchMeshifyProjectChunk()}>
          lock
        </button>
      </div>
    </>
  );
}

useAppStore.setState({ applicationViewerScreen: "EMPTY_SCREEN" });
void mountPage(() => <Page />, params.get("root") ?? "/");
