// FolderDropHook: while `enabled`, listens to files and folders dragged
// onto the window ("window.drag_drop") and reports whether something is
// dragged over it; a drop with at least one path calls `onDrop` with the
// paths. Whether a path is a folder is the caller's to decide. Switching
// off or unmounting removes the listener.
import { useEffect, useRef, useState } from "react";
import type { Unlisten } from "../platform/bridge";
import { onDragDrop } from "../platform/plugins";

export function useFolderDropHook(enabled: boolean, onDrop: (paths: string[]) => void): boolean {
  const [dragging, setDragging] = useState(false);
  const callback = useRef(onDrop);
  callback.current = onDrop;

  useEffect(() => {
    if (!enabled) {
      setDragging(false);
      return;
    }
    let active = true;
    let unlisten: Unlisten | undefined;
    const registration = (async () => onDragDrop((event) => {
      if (!active) return;
      switch (event.kind) {
        case "enter":
        case "over":
          setDragging(true);
          break;
        case "leave":
          setDragging(false);
          break;
        case "drop":
          setDragging(false);
          if (event.paths && event.paths.length > 0) callback.current([...event.paths]);
          break;
      }
    }))();
    registration.then(
      (off) => {
        if (active) unlisten = off;
        else void off();
      },
      (error: unknown) => console.error("Drag-and-drop listener failed:", error),
    );
    return () => {
      active = false;
      setDragging(false);
      if (unlisten) void unlisten();
    };
  }, [enabled]);

  return dragging;
}
