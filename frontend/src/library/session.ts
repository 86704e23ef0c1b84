// What the library does once per session: the hardware notice, the update
// check and the dialog of a found update.
import type { AppState } from "../state/actions";
import { capabilityOf, hardwareVerdict } from "../workstation/hardware";

export interface SessionDue {
  hardwareNotice: boolean;
  updateCheck: boolean;
  updateDialog: boolean;
}

export function sessionDue(state: AppState): SessionDue {
  const capability = capabilityOf(state.hardwareCapability);
  return {
    hardwareNotice: capability !== null && hardwareVerdict(capability) !== "ok" && !state.hardwareNoticeShownThisSession,
    updateCheck: state.startupDataLoaded && !state.updateCheckedThisSession,
    updateDialog: state.availableUpdate !== null && !state.availableUpdateAutoShownThisSession,
  };
}

export const isBlocked = (state: Pick<AppState, "hardwareCapability">) =>
  hardwareVerdict(capabilityOf(state.hardwareCapability)) === "blocked";
