// The root of every screen after the loading screen: while it exists the
// events of long jobs change the store (see events/eventTable.ts) and every
// change of the open project is written to its store file.
import { useEffect, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { listen, rejectionText, type Unlisten } from "../platform/bridge";
import { mirrorProjectStore } from "../state/persistence";
import { useAppStore } from "../state/store";
import { applyEvent, EVENT_TABLE } from "./events/eventTable";
import { osNotifier, systemOsNotifierDeps, type OsNotify } from "./events/osNotifier";
import type { Feedback } from "./feedback";

export function CentralEventHandler({
  feedback,
  notifyOs,
  children,
}: {
  feedback: Feedback;
  notifyOs?: OsNotify;
  children?: ReactNode;
}) {
  const { i18n } = useTranslation();
  useEffect(() => {
    const notify =
      notifyOs ?? osNotifier(i18n, systemOsNotifierDeps(() => useAppStore.getState().settings.osNotifications));
    const context = { store: useAppStore, feedback, i18n, notifyOs: notify };
    // Registrations are asynchronous: removal waits for each.
    const pending: Promise<Unlisten | undefined>[] = EVENT_TABLE.map((row) =>
      listen(row.event, (payload) => applyEvent(context, row, payload)).catch((reason) => {
        console.error(`listening to ${row.event} failed:`, rejectionText(reason));
        return undefined;
      }),
    );
    const stopMirror = mirrorProjectStore(useAppStore);
    return () => {
      stopMirror();
      for (const registration of pending) void registration.then((unlisten) => unlisten?.());
    };
  }, [feedback, notifyOs, i18n]);
  return <>{children}</>;
}
