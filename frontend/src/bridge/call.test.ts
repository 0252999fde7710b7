// Texts of refusals as the back end's clients write them: the request, its
// status and the server's body as it came (Python's JSON escapes every
// letter outside ASCII, so the development world's bodies arrive so).
import { describe, expect, it } from "vitest";
import { BridgeError, errorText } from "./call";

const world = "http://127.0.0.1:35581";

describe("errorText", () => {
  it.each([
    {
      what: "the friends client's list, the world's refusal in escapes",
      raw: String.raw`GET ${world}/api/friends http 503: {"message": "\u0421\u0435\u0440\u0432\u0438\u0441 \u0434\u0440\u0443\u0437\u0435\u0439 \u043d\u0435\u0434\u043e\u0441\u0442\u0443\u043f\u0435\u043d", "status": false}`,
      shown: "Сервис друзей недоступен (HTTP 503)",
    },
    {
      what: "the messenger's send, the status before the message",
      raw: String.raw`POST ${world}/api/msg/conversations/1/calls http 409: {"status": false, "message": "\u0432 \u044d\u0442\u043e\u043c \u0440\u0430\u0437\u0433\u043e\u0432\u043e\u0440\u0435 \u0443\u0436\u0435 \u0438\u0434\u0451\u0442 \u0437\u0432\u043e\u043d\u043e\u043a"}`,
      shown: "в этом разговоре уже идёт звонок (HTTP 409)",
    },
    {
      what: "an empty message and the error beside it",
      raw: `GET ${world}/api/servers/9 http 404: {"ok": false, "code": 404, "message": "", "error": "server not found"}`,
      shown: "server not found (HTTP 404)",
    },
    {
      what: "a request named by a path, its words kept before it",
      raw: `загрузка сборки: POST /api/packs/upload http 422: {"status": false, "error": "sha256 mismatch"}`,
      shown: "загрузка сборки: sha256 mismatch (HTTP 422)",
    },
    {
      what: "a request named by its purpose",
      raw: `ms token http 400: {"error": "invalid_grant", "error_description": "AADSTS70000"}`,
      shown: "ms token: invalid_grant (HTTP 400)",
    },
    {
      what: "a status and body alone",
      raw: `http 500: {"message": "internal"}`,
      shown: "internal (HTTP 500)",
    },
    { what: "a plain text body", raw: `GET ${world}/api/friends http 502: Bad Gateway`, shown: null },
    { what: "an HTML body", raw: `GET ${world}/api/friends http 502: <html><body>nginx</body></html>`, shown: null },
    {
      what: "a body cut at the reply limit",
      raw: String.raw`GET ${world}/api/friends http 503: {"message": "\u0421\u0435\u0440`,
      shown: null,
    },
    {
      what: "a JSON body without a message",
      raw: `GET ${world}/api/friends http 503: {"status": false, "code": 503}`,
      shown: null,
    },
    { what: "a message that is no text", raw: `GET ${world}/x http 400: {"message": {"ru": "нет"}}`, shown: null },
    { what: "a JSON array", raw: `GET ${world}/x http 400: ["нет"]`, shown: null },
    {
      what: "more text after the body",
      raw: `http 404: {"message": "no file"} (url=${world}/files/blob/1)`,
      shown: null,
    },
    { what: "a refusal that is no request", raw: "velkapi error: user not found", shown: null },
    { what: "a word that ends in http", raw: `GEThttp 500: {"message": "x"}`, shown: null },
  ])("$what", ({ raw, shown }) => {
    expect(errorText(new BridgeError(raw))).toBe(shown ?? raw);
  });

  it("reads the text of whatever was thrown", () => {
    const raw = `GET ${world}/api/friends http 503: {"message": "нет"}`;
    expect([raw, new Error(raw), new BridgeError(raw)].map(errorText)).toEqual(Array(3).fill("нет (HTTP 503)"));
    expect(errorText(42)).toBe("42");
  });
});
