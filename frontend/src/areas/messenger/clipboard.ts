// What the system clipboard holds for the composer, read by the launcher
// (the web view only hands a page the text of a paste): copied files, a
// picture, or the address of one.
import { method } from "../../bridge/call";
import type { AttachmentResp, FileInfo } from "./types";

const clipboardFilePaths = method("messenger", "Service", "ClipboardFilePaths");
const clipboardImage = method("messenger", "Service", "ClipboardImage");
const clipboardImageURL = method("messenger", "Service", "ClipboardImageURL");
const statFiles = method("messenger", "Service", "StatFiles");
const uploadImageFromURL = method("messenger", "Service", "UploadImageFromURL");

export type Pasted = { kind: "files"; files: FileInfo[] } | { kind: "image"; dataURI: string } | { kind: "link"; url: string } | { kind: "none" };

// A paste carries more than text when it names files, a picture or a
// list of addresses, or nothing the web view can read (it hands a page no
// picture of the system clipboard); plain text is the text box's own.
export function pasteIsRich(types: readonly string[]): boolean {
  return types.length === 0 || types.some((t) => t === "Files" || t === "text/uri-list" || t.startsWith("image/"));
}

// Files first (a file manager's copy may also carry their icons), then a
// picture, then a picture's address.
export async function readClipboard(): Promise<Pasted> {
  const paths = (await clipboardFilePaths<string[] | null>()) ?? [];
  if (paths.length > 0) return { kind: "files", files: (await statFiles<FileInfo[] | null>(paths)) ?? [] };
  const dataURI = await clipboardImage<string>();
  if (dataURI) return { kind: "image", dataURI };
  const url = await clipboardImageURL<string>();
  if (url) return { kind: "link", url };
  return { kind: "none" };
}

export function uploadLinkedImage(url: string) {
  return uploadImageFromURL<AttachmentResp>(url);
}
