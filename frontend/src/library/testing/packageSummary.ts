// The answer of "read_project_package_command" for a package of one
// project without segments.
export const packageSummary = (projectId: string) => ({
  manifest: {
    bundleFormatVersion: 1,
    appVersion: "0.9.5",
    createdAt: 1,
    projectId,
    projectName: "Packed",
    segmentPath: "standard",
    imageMode: "copy",
    selectedProducts: ["sparse"],
    segments: [],
    files: [],
  },
  project: { projectId, projectName: "Packed", projectCreateUnixTimestamp: 1, projectLastModifiedUnixTimestamp: 2 },
});
