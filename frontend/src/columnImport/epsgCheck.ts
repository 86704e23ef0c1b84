// The EPSG check of a CRS choice through the back end's "validate_epsg_code":
// presets are checked at once, a typed code 400 ms after its last edit,
// "LOCAL" and a closed dialog stay idle. Answers of an older request are
// dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../platform/bridge";
import { resolvedEpsg } from "./model";

export interface EpsgAnswer {
  valid: boolean;
  message: string;
  name: string;
  isProjected: boolean;
  rejection: string | null;
}

export type EpsgCheck =
  | { status: "idle" }
  | { status: "validating" }
  | { status: "valid" | "invalid"; name: string; isProjected: boolean; message: string; rejection: string | null; failed?: boolean };

export const CUSTOM_CHECK_DELAY_MS = 400;

export function useEpsgCheck(active: boolean, selectedCrs: string, customEpsg: number | null) {
  const [check, setCheck] = useState<EpsgCheck>({ status: "idle" });
  const sequence = useRef(0);

  const run = useCallback((code: number | null) => {
    const mine = ++sequence.current;
    if (code === null) {
      setCheck({ status: "idle" });
      return;
    }
    setCheck({ status: "validating" });
    invoke<EpsgAnswer>("validate_epsg_code", { epsgCode: code, requireProjected: false, rejectCompound: true }).then(
      (answer) => {
        if (mine !== sequence.current) return;
        setCheck({
          status: answer.valid ? "valid" : "invalid",
          name: answer.name ?? "",
          isProjected: Boolean(answer.isProjected),
          message: answer.message ?? "",
          rejection: answer.rejection ?? null,
        });
      },
      () => {
        if (mine !== sequence.current) return;
        setCheck({ status: "invalid", name: "", isProjected: false, message: "", rejection: null, failed: true });
      },
    );
  }, []);

  useEffect(() => {
    if (!active || selectedCrs === "LOCAL") {
      sequence.current++;
      setCheck({ status: "idle" });
      return;
    }
    if (selectedCrs !== "CUSTOM") {
      run(resolvedEpsg(selectedCrs, null));
      return;
    }
    if (customEpsg === null) {
      sequence.current++;
      setCheck({ status: "idle" });
      return;
    }
    const timer = setTimeout(() => run(customEpsg), CUSTOM_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [active, selectedCrs, customEpsg, run]);

  const checkNow = useCallback(() => run(customEpsg), [run, customEpsg]);
  const resolved = selectedCrs === "LOCAL" || check.status === "valid";
  const projected = selectedCrs === "LOCAL" || (check.status === "valid" && check.isProjected);
  return { check, checkNow, resolved, projected };
}
