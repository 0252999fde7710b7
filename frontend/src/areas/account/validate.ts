// The sign-in and registration forms' own checks, before anything is sent.
import { ru } from "../../i18n/ru";

export interface LoginForm {
  login: string;
  password: string;
}
export interface RegisterForm {
  email: string;
  username: string;
  password: string;
  repeat: string;
}
export type Errors<T> = Partial<Record<keyof T, string>>;

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
// The game accepts 3 to 16 Latin letters, digits and underscores.
const NICKNAME = /^[A-Za-z0-9_]{3,16}$/;
export const MIN_PASSWORD = 8;

export function nicknameError(name: string): string | undefined {
  const n = name.trim();
  if (!n) return ru.account.errors.nicknameEmpty;
  if (n.length < 3 || n.length > 16) return ru.account.errors.nicknameLength;
  if (!NICKNAME.test(n)) return ru.account.errors.nicknameChars;
  if (/^\d+$/.test(n)) return ru.account.errors.nicknameDigits;
  return undefined;
}

export function validateLogin(f: LoginForm): Errors<LoginForm> {
  const e: Errors<LoginForm> = {};
  if (!f.login.trim()) e.login = ru.account.errors.loginEmpty;
  if (!f.password) e.password = ru.account.errors.passwordEmpty;
  return e;
}

export function validateRegister(f: RegisterForm): Errors<RegisterForm> {
  const e: Errors<RegisterForm> = {};
  if (!f.email.trim()) e.email = ru.account.errors.emailEmpty;
  else if (!EMAIL.test(f.email.trim())) e.email = ru.account.errors.emailInvalid;
  const nick = nicknameError(f.username);
  if (nick) e.username = nick;
  if (!f.password) e.password = ru.account.errors.passwordEmpty;
  else if (f.password.length < MIN_PASSWORD) e.password = ru.account.errors.passwordShort(MIN_PASSWORD);
  else if (f.password.trim() !== f.password) e.password = ru.account.errors.passwordSpaces;
  if (f.repeat !== f.password) e.repeat = ru.account.errors.repeatDiffers;
  return e;
}

export function hasErrors<T>(e: Errors<T>): boolean {
  return Object.values(e).some(Boolean);
}

// The reason codes of the nickname check, in the page's words.
export function nicknameReasonText(reason: string | undefined, fallback: string | undefined): string {
  switch (reason) {
    case "taken":
      return ru.account.errors.nicknameTaken;
    case "too_long":
      return ru.account.errors.nicknameLength;
    case "invalid_character":
      return ru.account.errors.nicknameChars;
    case "digits_only":
      return ru.account.errors.nicknameDigits;
    case "empty":
      return ru.account.errors.nicknameEmpty;
    default:
      return fallback || ru.account.errors.nicknameTaken;
  }
}
