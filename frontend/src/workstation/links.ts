// The maker's addresses and legal texts. These are neutral placeholders: a
// release sets its own here (see the README).
export const LINKS = {
  documentation: "https://docs.example.com/corvane",
  homepage: "https://www.example.com/corvane",
  supportPortal: "https://support.example.com/corvane",
  supportEmail: "support@example.com",
  social: [
    { name: "GitHub", url: "https://github.com/example" },
    { name: "LinkedIn", url: "https://www.linkedin.com/company/example" },
  ],
} as const;

// The open-source projects the about dialog credits.
export const CREDITS = [
  { name: "React", url: "https://react.dev" },
  { name: "Ant Design", url: "https://ant.design" },
  { name: "deck.gl", url: "https://deck.gl" },
  { name: "PlayCanvas", url: "https://playcanvas.com" },
  { name: "Ceres Solver", url: "http://ceres-solver.org" },
  { name: "OpenCV", url: "https://opencv.org" },
  { name: "GDAL", url: "https://gdal.org" },
  { name: "CGAL", url: "https://www.cgal.org" },
] as const;

export const LEGAL_TEXTS = {
  eula:
    "This is a placeholder for the End User License Agreement. The release that ships this application replaces it " +
    "with the agreement under which the application is licensed.",
  privacy:
    "This is a placeholder for the Privacy Policy. The application processes your projects on this computer; the " +
    "release that ships it replaces this text with its privacy policy.",
} as const;

export const mailTo = (address: string, subject?: string) =>
  `mailto:${address}${subject === undefined ? "" : `?subject=${encodeURIComponent(subject)}`}`;
