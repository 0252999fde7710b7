// Calls of bound methods, typed by the back end's own bind list: a method
// that is not bound, or a call with the wrong number of arguments, does
// not compile. Results are typed by the caller (each area keeps its
// records); a refusal rejects with a BridgeError holding the back end's
// text as it came.
import { bound, type Bound } from "@kx/bound";
import { errorWords, rememberDetails } from "./errorWords";
import { goTree } from "./runtime";

type Tuple<N extends number, A extends unknown[] = []> = number extends N
  ? unknown[]
  : N extends -1
    ? unknown[]
    : A["length"] extends N
      ? A
      : Tuple<N, [...A, unknown]>;

export type Pkg = keyof Bound & string;
export type TypeIn<P extends Pkg> = keyof Bound[P] & string;
export type MethodIn<P extends Pkg, T extends TypeIn<P>> = keyof Bound[P][T] & string;
export type ArgsOf<P extends Pkg, T extends TypeIn<P>, M extends MethodIn<P, T>> = Tuple<
  Bound[P][T][M] extends number ? Bound[P][T][M] : number
>;

export class BridgeError extends Error {
  override name = "BridgeError";
}

function text(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

function invoke(pkg: string, type: string, name: string, args: unknown[]): Promise<unknown> {
  const fn = goTree()?.[pkg]?.[type]?.[name];
  if (!fn) return Promise.reject(new BridgeError(`unknown bound method "${pkg}.${type}.${name}"`));
  return fn(...args).catch((reason: unknown) => {
    throw new BridgeError(text(reason));
  });
}

// A bound method as a function of its own, for an area's api.ts:
//   const getSettings = method("launcherconfig", "Service", "GetSettings");
//   getSettings<Settings>()
export function method<P extends Pkg, T extends TypeIn<P>, M extends MethodIn<P, T>>(pkg: P, type: T, name: M) {
  return <R = unknown>(...args: ArgsOf<P, T, M>): Promise<R> => invoke(pkg, type, name, args) as Promise<R>;
}

// Whether the back end this page was built against binds the method.
export function isBound(pkg: string, type: string, name: string): boolean {
  const p = (bound as Record<string, Record<string, Record<string, number>>>)[pkg];
  return p?.[type]?.[name] !== undefined;
}

// Whether this window's bridge offers the method (a child window binds
// fewer than the main one).
export function isOffered(pkg: string, type: string, name: string): boolean {
  return typeof goTree()?.[pkg]?.[type]?.[name] === "function";
}

// What a page shows for a failure: Russian words by its kind; the back
// end's own text is kept for the details line of the place that shows
// them (errorDetails).
export function errorText(err: unknown): string {
  const raw = text(err);
  const words = errorWords(raw);
  rememberDetails(words, raw);
  return words;
}
