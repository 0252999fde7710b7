// What a back end's failure says to the player: a few Russian words by the
// failure's kind, never its own text, which is English, names addresses and
// system calls, and is kept for the details line. The kinds are read from
// the texts the back end builds in one place each: a server's refusal
// ("<method> <url> http <status>: <body>", "velkapi error: <text>"), the
// transport's ("dial tcp …: connection refused", "i/o timeout", "tls: …"),
// the file system's ("open <path>: permission denied") and the launcher's
// own sentinels. A text the maker's API or the back end wrote in Russian is
// meant for the player and is shown as it came.
import { ru } from "../i18n/ru";

const f = ru.failure;

const cyrillic = /[\u0400-\u04ff]/;

// A request the server refused: its status and the body that follows. Found
// by scanning, not by one pattern over the whole text: a long body would
// make a backtracking pattern quadratic.
const refusal = /(?:^|[\s:])(?:http|status) (\d{3})(?::? |$)/i;
// "curseforge proxy error: 404 Not Found: …" and the like.
const reasonPhrase = /(?:^|:\s)(\d{3}) [A-Z][A-Za-z ]+(?::|$)/;

function serverMessage(body: string): string | null {
  let reply: unknown;
  try {
    reply = JSON.parse(body);
  } catch {
    return null;
  }
  if (typeof reply !== "object" || reply === null || Array.isArray(reply)) return null;
  const { message, error } = reply as { message?: unknown; error?: unknown };
  for (const m of [message, error]) if (typeof m === "string" && m.trim() !== "") return m.trim();
  return null;
}

const address = /^(?:[a-z][a-z0-9+.-]*:\/\/|\/)\S*$/;

// The text before the request: the request's method and address dropped.
function beforeRequest(head: string): string {
  const words = head.trimEnd().split(/(\s+)/);
  if (words.length > 0 && address.test(words[words.length - 1]!)) {
    words.pop();
    if (words.length > 1 && /^[A-Z]+$/.test(words[words.length - 2]!)) words.splice(-2);
  }
  return words.join("").replace(/[\s:]+$/, "");
}

function byStatus(code: string): string {
  const n = Number(code);
  const text =
    n === 400 || n === 422
      ? f.badRequest
      : n === 401
        ? f.signIn
        : n === 402
          ? f.noMoney
          : n === 403
            ? f.denied
            : n === 404 || n === 410
              ? f.notFound
              : n === 409
                ? f.conflict
                : n === 413
                  ? f.tooLarge
                  : n === 429
                    ? f.tooMany
                    : n >= 500
                      ? f.serverDown
                      : f.status;
  return f.code(text, code);
}

// The launcher's own sentinels and the kinds a text names, in the order
// they are told apart: a time-out says "dial tcp" too, a TLS failure may
// end in EOF.
const kinds: readonly (readonly [RegExp, string])[] = [
  [/\bnative_capture_not_implemented\b/, f.noCapture],
  [/secure runtime is only available on Windows/, f.windowsOnly],
  [/^unknown bound method\b/, f.notHere],
  [/\bcontext canceled\b/, f.canceled],
  [/\bnot authorized\b|\binvalid token\b|empty launcher (?:bearer )?token|no refresh token|\bnot signed in\b/i, f.signIn],
  [/i\/o timeout|deadline exceeded|timed? ?out\b|Timeout was reached/i, f.timeout],
  [/\btls:|\bx509:|certificate/i, f.secure],
  [/no such host|Could not resolve host|server misbehaving/i, f.noHost],
  [/connection refused|network is unreachable|no route to host|Couldn't connect|ws not connected|velkapi ws send timeout/i, f.offline],
  [/connection reset|broken pipe|unexpected EOF|use of closed network connection|(?:^|: )EOF$/, f.cut],
  [/no space left on device|disk quota exceeded/i, f.noSpace],
  [/permission denied|read-only file system|operation not permitted/i, f.noAccess],
  [/no such file or directory/i, f.noFile],
  [/file exists|destination already exists/i, f.exists],
  [/\bzip: |not a valid zip|gzip: invalid header|archive\/tar/, f.badArchive],
  [/^(?:open|stat|lstat|rename|mkdir|remove|unlinkat|readdirent|write|read|close|chmod|sync) .*: |is a directory|not a directory/, f.disk],
  [/ must be | is required$|^invalid (?:value|argument)|out of range/, f.invalid],
  [/unexpected end of JSON input|invalid character .* looking for|json: cannot unmarshal|cannot decode response/, f.badReply],
];

// The mod installer's refusal names the mods: "cannot install <name>:
// conflicts with already-installed <other>[. Remove the conflicting …]".
const modConflict = /cannot install (.+?): conflicts with already-installed (.+?)(?:\. Remove the conflicting mod first or pick another file\.)?$/;

// The Russian part of a text the back end wrapped with its own English
// context ("import: velkapi error: Сборка не найдена"): from the first
// wrapped part that is written in Russian to the end.
function russianTail(raw: string): string | null {
  if (!cyrillic.test(raw)) return null;
  const parts = raw.split(": ");
  for (let i = 0; i < parts.length; i++) {
    if (cyrillic.test(parts[i]!)) return parts.slice(i).join(": ").trim();
  }
  return null;
}

export function errorWords(raw: string): string {
  const text = raw.trim();
  if (text === "") return f.other;

  const m = refusal.exec(text);
  if (m) {
    const body = text.slice(m.index + m[0].length);
    const message = body.startsWith("{") ? serverMessage(body) : null;
    if (message !== null && cyrillic.test(message)) {
      // Russian words the caller put before the request stay before them.
      const head = beforeRequest(text.slice(0, m.index));
      const before = cyrillic.test(head) ? head : "";
      return before ? `${before}: ${message}` : message;
    }
    if (message !== null && /\binvalid token\b/i.test(message)) return f.signIn;
    return byStatus(m[1]!);
  }

  const conflict = modConflict.exec(text);
  if (conflict) return f.conflictMod(conflict[1]!, f.modConflicts(conflict[2]!));

  const russian = russianTail(text);
  if (russian !== null) return russian;

  for (const [re, words] of kinds) if (re.test(text)) return words;

  const phrase = reasonPhrase.exec(text);
  if (phrase) return byStatus(phrase[1]!);

  return f.other;
}

// The back end's own text of what the words last said, for the details
// line under them. Pages get the words as a string (a toast, an error
// state, a field's note) and the place that shows them looks the text up
// here; the same words from two failures show the later one's text.
const LIMIT = 64;
const details = new Map<string, string>();

export function rememberDetails(words: string, raw: string) {
  if (words === raw) return;
  details.delete(words);
  details.set(words, raw);
  if (details.size > LIMIT) details.delete(details.keys().next().value!);
}

export function errorDetails(words: string): string | undefined {
  return details.get(words);
}
