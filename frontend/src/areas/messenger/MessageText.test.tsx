import { afterEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render } from "@testing-library/react";
import { windowOps } from "../../bridge/window";
import { MessageText } from "./MessageText";
import { MessageRowView, type RowActions } from "./MessageRow";
import type { Row } from "./model";
import { installFakeBridge, removeFakeBridge } from "../../test/fakeBridge";

afterEach(() => {
  vi.restoreAllMocks();
  removeFakeBridge();
});

describe("message text", () => {
  it("shows markup, script and javascript: links as the text they are", () => {
    installFakeBridge({});
    const text = '<b>bold</b><img src=x onerror="alert(1)"><script>alert(2)</script> <a href="javascript:alert(3)">x</a> javascript:alert(4)';
    const { container } = render(<MessageText text={text} />);
    expect(container.textContent).toBe(text);
    expect(container.querySelector("b, img, script")).toBeNull();
    expect(container.querySelectorAll("a")).toHaveLength(0);
  });

  it("opens a web link in the browser, not in the page", () => {
    const opened: string[] = [];
    installFakeBridge({});
    vi.spyOn(windowOps, "openExternal").mockImplementation((u: string) => void opened.push(u));
    const { container } = render(<MessageText text="look: https://example.com/page." />);
    const a = container.querySelector("a")!;
    expect(a.getAttribute("href")).toBe("https://example.com/page");
    const ev = fireEvent.click(a);
    expect(ev).toBe(false);
    expect(opened).toEqual(["https://example.com/page"]);
  });
});

describe("a message's attachment", () => {
  it("shows a file name with markup as its text", () => {
    installFakeBridge({});
    const name = '<img src=x onerror="alert(1)">.txt';
    const row: Row = {
      kind: "message",
      key: "m-1",
      head: true,
      message: {
        id: 1, conversation_id: 1, seq: 1, sender_user_id: 2, client_message_id: "", kind: 2, body: "", created_at: 1,
        attachments: [{ id: 9, kind: 3, mime: "text/plain", file_name: name, size: 10, url: "", scan_status: 1 }],
      },
    };
    const act = { me: 1, peerReadSeq: 0, lastOwnSeq: 0, senderName: () => "boris", showSenders: false } as unknown as RowActions;
    const { getByTestId, container } = render(<MessageRowView row={row} act={act} />);
    expect(getByTestId("messenger-file-name").textContent).toBe(name);
    expect(container.querySelector("img")).toBeNull();
  });
});
