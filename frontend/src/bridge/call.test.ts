// The texts of failures as the back end writes them (its HTTP clients, its
// transport, its file system calls, its own sentinels) and as the
// development world refuses (Python's JSON escapes every letter outside
// ASCII, so its bodies arrive so): the page says each in Russian words and
// keeps the text as it came for the details.
import { describe, expect, it } from "vitest";
import { ru } from "../i18n/ru";
import { BridgeError, errorText } from "./call";
import { errorDetails } from "./errorWords";

const world = "http://127.0.0.1:35581";
const f = ru.failure;

describe("errorText", () => {
  it.each([
    // The maker's API refusing in Russian: its words are the player's.
    {
      what: "the friends client's list, the world's refusal in escapes",
      raw: String.raw`GET ${world}/api/friends http 503: {"message": "\u0421\u0435\u0440\u0432\u0438\u0441 \u0434\u0440\u0443\u0437\u0435\u0439 \u043d\u0435\u0434\u043e\u0441\u0442\u0443\u043f\u0435\u043d", "status": false}`,
      shown: "Сервис друзей недоступен",
    },
    {
      what: "the messenger's send, the status before the message",
      raw: String.raw`POST ${world}/api/msg/conversations/1/calls http 409: {"status": false, "message": "\u0432 \u044d\u0442\u043e\u043c \u0440\u0430\u0437\u0433\u043e\u0432\u043e\u0440\u0435 \u0443\u0436\u0435 \u0438\u0434\u0451\u0442 \u0437\u0432\u043e\u043d\u043e\u043a"}`,
      shown: "в этом разговоре уже идёт звонок",
    },
    {
      what: "a wallet top-up with too little money",
      raw: `POST ${world}/api/hosting/orders/7/pay http 402: {"status": false, "message": "Недостаточно средств на балансе"}`,
      shown: "Недостаточно средств на балансе",
    },
    {
      what: "a request named by a path, Russian words kept before it",
      raw: `загрузка сборки: POST /api/packs/upload http 422: {"status": false, "error": "Файл слишком большой для редактора"}`,
      shown: "загрузка сборки: Файл слишком большой для редактора",
    },
    { what: "the envelope's refusal", raw: "velkapi error: Пользователь не найден", shown: "Пользователь не найден" },
    {
      what: "a Russian refusal the back end wrapped",
      raw: "import modpack: cannot plan install: не удалось определить версию Minecraft — выберите её вручную",
      shown: "не удалось определить версию Minecraft — выберите её вручную",
    },
    // English bodies and bare statuses: the status's words and code.
    { what: "the world's fault route", raw: `GET ${world}/api/servers http 503: {"status": false, "message": "devworld fault"}`, shown: f.code(f.serverDown, "503") },
    { what: "an English error beside an empty message", raw: `GET ${world}/api/servers/9 http 404: {"ok": false, "code": 404, "message": "", "error": "server not found"}`, shown: f.code(f.notFound, "404") },
    { what: "a refused token", raw: `GET ${world}/api/user http 401: {"status": false, "message": "invalid token"}`, shown: f.signIn },
    { what: "a token refused with another status", raw: `GET ${world}/api/user http 400: {"status": false, "message": "invalid token"}`, shown: f.signIn },
    { what: "the installer's meta file", raw: `install minecraft/modloader: GET ${world}/net.minecraft/1.20.1.json: http 503`, shown: f.code(f.serverDown, "503") },
    { what: "the CurseForge proxy's refusal", raw: `import: curseforge proxy error: 404 Not Found: {"error": "project not found"}`, shown: f.code(f.notFound, "404") },
    { what: "the Microsoft token's refusal", raw: `ms token http 400: {"error": "invalid_grant", "error_description": "AADSTS70000"}`, shown: f.code(f.badRequest, "400") },
    { what: "a status and body alone", raw: `http 500: {"message": "internal"}`, shown: f.code(f.serverDown, "500") },
    { what: "a plain text body", raw: `GET ${world}/api/friends http 502: Bad Gateway`, shown: f.code(f.serverDown, "502") },
    { what: "an HTML body", raw: `GET ${world}/api/friends http 502: <html><body>nginx</body></html>`, shown: f.code(f.serverDown, "502") },
    { what: "a body cut at the reply limit", raw: String.raw`GET ${world}/api/friends http 503: {"message": "\u0421\u0435\u0440`, shown: f.code(f.serverDown, "503") },
    { what: "more text after the body", raw: `http 404: {"message": "no file"} (url=${world}/files/blob/1)`, shown: f.code(f.notFound, "404") },
    { what: "a skin's download", raw: "skin download http 403", shown: f.code(f.denied, "403") },
    { what: "too many requests", raw: `GET ${world}/api/mods/search http 429: {"error": "slow down"}`, shown: f.code(f.tooMany, "429") },
    { what: "the downloader's bad status", raw: "bad status 404 Not Found", shown: f.code(f.notFound, "404") },
    { what: "a status no kind names", raw: "organizations/mine: http 418", shown: f.code(f.status, "418") },
    // The transport, as the HTTP layer writes it.
    { what: "a refused connection", raw: `Get "${world}/api/friends": dial tcp 127.0.0.1:35581: connect: connection refused`, shown: f.offline },
    { what: "a name that does not resolve", raw: "dial tcp: lookup api.kestrova.example: no such host", shown: f.noHost },
    { what: "a dial that timed out", raw: "dial tcp 10.0.0.1:443: i/o timeout", shown: f.timeout },
    { what: "headers that never came", raw: "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", shown: f.timeout },
    { what: "a certificate for another name", raw: "tls: failed to verify certificate: x509: certificate is not valid for api.example", shown: f.secure },
    { what: "a connection the peer reset", raw: "read tcp 127.0.0.1:40000->127.0.0.1:35581: read: connection reset by peer", shown: f.cut },
    { what: "a body that ended early", raw: "unexpected EOF", shown: f.cut },
    { what: "the shared socket down", raw: "ws not connected", shown: f.offline },
    { what: "a reply that is no JSON", raw: "decode json: invalid character '<' looking for beginning of value", shown: f.badReply },
    { what: "a setting the service refuses", raw: "download_threads must be <= 100", shown: f.invalid },
    // The file system and archives.
    { what: "no room on the disk", raw: "write /home/u/.kestrova/packs/a/mods/x.jar: no space left on device", shown: f.noSpace },
    { what: "a folder without rights", raw: "open /home/u/.kestrova/launcher.json: permission denied", shown: f.noAccess },
    { what: "a missing file", raw: "stat /home/u/mods/x.jar: no such file or directory", shown: f.noFile },
    { what: "a name already taken", raw: "cannot migrate packs: destination already exists", shown: f.exists },
    { what: "another disk failure", raw: "rename /a/x.tmp /a/x: input/output error", shown: f.disk },
    { what: "a file that is no archive", raw: "open pack: zip: not a valid zip file", shown: f.badArchive },
    // The launcher's own sentinels.
    { what: "no screen capture here", raw: "native_capture_not_implemented", shown: f.noCapture },
    { what: "the secure runtime off Windows", raw: "secure runtime is only available on Windows", shown: f.windowsOnly },
    { what: "not signed in", raw: "empty launcher bearer token (not authorized)", shown: f.signIn },
    { what: "a call given up", raw: "context canceled", shown: f.canceled },
    { what: "a method this window lacks", raw: `unknown bound method "calls.Service.Start"`, shown: f.notHere },
    {
      what: "the mod installer's conflict",
      raw: "cannot install Auto Chunky: conflicts with already-installed Chunky (fALzjamp). Remove the conflicting mod first or pick another file.",
      shown: f.conflictMod("Auto Chunky", f.modConflicts("Chunky (fALzjamp)")),
    },
    { what: "nothing that names its kind", raw: "relay fallback is not configured", shown: f.other },
    { what: "a word that ends in http", raw: `GEThttp 500: {"message": "x"}`, shown: f.other },
    { what: "no text at all", raw: "", shown: f.other },
  ])("$what", ({ raw, shown }) => {
    const words = errorText(new BridgeError(raw));
    expect(words).toBe(shown);
    expect(words).toMatch(/[\u0400-\u04ff]/);
    if (raw !== "" && words !== raw) expect(errorDetails(words)).toBe(raw);
  });

  it("reads the text of whatever was thrown", () => {
    const raw = `GET ${world}/api/friends http 503: {"message": "нет"}`;
    expect([raw, new Error(raw), new BridgeError(raw)].map(errorText)).toEqual(Array(3).fill("нет"));
    expect(errorText(42)).toBe(f.other);
    expect(errorDetails(f.other)).toBe("42");
  });

  it("keeps the text of the latest failure the same words told", () => {
    errorText("dial tcp 127.0.0.1:1: connect: connection refused");
    errorText("dial tcp 127.0.0.1:2: connect: connection refused");
    expect(errorDetails(f.offline)).toBe("dial tcp 127.0.0.1:2: connect: connection refused");
  });
});
