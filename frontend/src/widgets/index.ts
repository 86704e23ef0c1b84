export { Badge, Caption, CornerMarks, DialogCornerMarks, DialogHeader } from "./elements";
export { useFolderDropHook } from "./FolderDropHook";
export { GridBackground, gridBackgroundStyle } from "./GridBackground";
export { HintIcon, WarningHintIcon } from "./HintIcon";
export { LoadingScreen } from "./LoadingScreen";
export { Logo } from "./Logo";
export { OverlayDock } from "./OverlayDock";
export { RuntimeGauge } from "./RuntimeGauge";
export { SplatCloudArt } from "./SplatCloudArt";
