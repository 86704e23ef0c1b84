// The add-segment dialog on the real bridge over a fixture project; the page
// plays the workspace toolbar: on confirm it sends the import command with
// the real client and shows what it sent and what came back.
import { useState } from "react";
import { importCommand } from "../../src/capture/model";
import { AddSegmentDialog } from "../../src/capture/AddSegmentDialog";
import { invoke, rejectionText } from "../../src/platform/bridge";
import { useAppStore } from "../../src/state/store";
import { mountPage, params, Record } from "./fixtureProject";

function Page() {
  const [sent, setSent] = useState<unknown>(undefined);
  const [answer, setAnswer] = useState<unknown>(undefined);
  const segments = useAppStore((state) => state.loadedProject.chunkList.length);
  const root = params.get("root") ?? "/";
  return (
    <>
      <AddSegmentDialog
        visible
        feedback={{ loading() {}, success() {}, removeMessage() {}, error() {}, warning() {}, info() {} }}
        onCancel={() => undefined}
        onConfirm={(key, paths, priors, video) => {
          const command = importCommand(root, key, paths, priors, video);
          if (!command) return;
          setSent(command);
          invoke(command.name, command.args).then(
            (value) => setAnswer({ ok: value ?? null }),
            (error: unknown) => setAnswer({ err: rejectionText(error) }),
          );
        }}
      />
      <Record testId="sent" value={sent} />
      <Record testId="answer" value={answer} />
      <div data-testid="segment-count">{segments}</div>
    </>
  );
}

void mountPage(() => <Page />, params.get("root") ?? "/");
