// uPlot formats its axis numbers with the browser's language, read once
// when the module loads; the web view reports the process's locale as it
// is, and "C" (a bare POSIX environment) is no language tag, so the
// formatter throws and takes the whole page down. Such a language is read
// as the page's own.
try {
  new Intl.NumberFormat(navigator.language);
} catch {
  Object.defineProperty(Navigator.prototype, "language", { configurable: true, get: () => "ru-RU" });
}
export {};
