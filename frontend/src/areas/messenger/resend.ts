// A received file sent on again as our own: the launcher uploads its kept
// copy anew (fetching it first when it is not kept), and the new
// attachment goes out in the same chat.
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { method } from "../../bridge/call";
import { addToConversation, send } from "./api";
import type { Attachment, AttachmentResp } from "./types";

const reuploadAttachment = method("messenger", "Service", "ReuploadAttachment");

function outboxKey(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

export function useResendAttachment(conversationID: number) {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: async (a: Attachment) => {
      const up = await reuploadAttachment<AttachmentResp>(a.id);
      if (!up.attachment) throw new Error(a.file_name ?? String(a.id));
      // Kind 2: a message whose attachments are its content.
      return send(conversationID, outboxKey(), 2, "", { attachment_ids: [up.attachment.id] }, 0);
    },
    onSuccess: (r) => {
      if (!r.queued && r.message) addToConversation(qc, r.message);
    },
  });
}
