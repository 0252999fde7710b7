// The manifest's versions with the installed ones first, each group in the
// manifest's order (newest first); installed versions the manifest does not
// list (old or custom ones) are kept.
export function orderVersions(manifest: readonly string[], installed: readonly string[], query: string): { id: string; installed: boolean }[] {
  const have = new Set(installed.map((v) => v.toLowerCase()));
  const q = query.trim().toLowerCase();
  const listed = new Set(manifest.map((v) => v.toLowerCase()));
  const first = [...manifest.filter((v) => have.has(v.toLowerCase())), ...installed.filter((v) => !listed.has(v.toLowerCase()))];
  const rest = manifest.filter((v) => !have.has(v.toLowerCase()));
  return [...first.map((id) => ({ id, installed: true })), ...rest.map((id) => ({ id, installed: false }))].filter((v) => !q || v.id.toLowerCase().includes(q));
}
