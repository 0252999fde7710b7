import { pathsFromDrop } from "../../ui/dropPath";

// The import takes one file or folder: the first the drop names.
export function pathFromDrop(dt: Pick<DataTransfer, "getData"> | null): string | null {
  return pathsFromDrop(dt)[0] ?? null;
}
