// The splat loader worker: runs "load" messages (several at once when the
// pool sends them) and forgets cancelled ones.
import { runLoad } from "./loadJob";
import type { FromWorker, ToWorker } from "./protocol";

const cancelled = new Set<number>();
const scope = self as unknown as {
  postMessage(message: FromWorker, transfer?: Transferable[]): void;
  onmessage: ((event: MessageEvent<ToWorker>) => void) | null;
};

scope.onmessage = (event) => {
  const message = event.data;
  if (message.type === "cancel") {
    cancelled.add(message.id);
    return;
  }
  void runLoad(message, () => cancelled.has(message.id), (answer, transfer) => scope.postMessage(answer, transfer ?? [])).finally(
    () => cancelled.delete(message.id),
  );
};
