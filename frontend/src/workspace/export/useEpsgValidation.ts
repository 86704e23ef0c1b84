// The check of a custom EPSG code through the back end's
// "validate_epsg_code": 500 ms after the code's last change, or at once on
// request; only the answer to the latest request while still active counts.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke } from "../../platform/bridge";

export const CUSTOM_CODE_DELAY_MS = 500;

interface EpsgAnswer {
  valid: boolean;
  message?: string;
  rejection?: string | null;
  name?: string;
}

export type EpsgValidation =
  | { status: "idle" }
  | { status: "validating" }
  | { status: "valid" | "invalid"; message: string; rejection: string | null; name: string; failed?: boolean };

export function useEpsgValidation(active: boolean, code: number | null) {
  const [check, setCheck] = useState<EpsgValidation>({ status: "idle" });
  const sequence = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const run = useCallback((wanted: number) => {
    const mine = ++sequence.current;
    setCheck({ status: "validating" });
    invoke<EpsgAnswer>("validate_epsg_code", { epsgCode: wanted, requireProjected: true, rejectCompound: true }).then(
      (answer) => {
        if (mine !== sequence.current) return;
        setCheck({ status: answer.valid ? "valid" : "invalid", message: answer.message ?? "", rejection: answer.rejection ?? null, name: answer.name ?? "" });
      },
      () => {
        if (mine === sequence.current) setCheck({ status: "invalid", message: "", rejection: null, name: "", failed: true });
      },
    );
  }, []);
  useEffect(() => {
    sequence.current++;
    setCheck({ status: "idle" });
    if (!active || code === null) return;
    timer.current = setTimeout(() => run(code), CUSTOM_CODE_DELAY_MS);
    return () => clearTimeout(timer.current);
  }, [active, code, run]);
  const checkNow = useCallback(() => {
    clearTimeout(timer.current);
    if (active && code !== null) run(code);
  }, [active, code, run]);
  return { check, checkNow };
}
