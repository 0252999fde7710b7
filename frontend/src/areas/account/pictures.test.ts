import { describe, expect, it } from "vitest";
import { cropFor, isSkinSize, keepsOriginal } from "./pictures";
import { nicknameError, validateLogin, validateRegister } from "./validate";
import { ru } from "../../i18n/ru";
import { refusalText } from "./api";

describe("avatar crop", () => {
  it.each([
    // w, h, zoom, panX, panY, side, x, y
    [400, 200, 1, 0, 0, 200, 100, 0],
    [400, 200, 1, -1, 0, 200, 0, 0],
    [400, 200, 1, 1, 0, 200, 200, 0],
    [200, 400, 2, 0, 1, 100, 50, 300],
    [300, 300, 1, 0.7, -0.4, 300, 0, 0],
    [300, 300, 3, 5, -5, 100, 200, 0],
  ])("%ix%i zoom %f pan %f,%f", (w, h, zoom, px, py, side, x, y) => {
    expect(cropFor(w, h, zoom, px, py)).toEqual({ side, x, y });
  });

  it("sends a small square picture as it is only while nothing was framed", () => {
    expect(keepsOriginal(300, 300, cropFor(300, 300, 1, 0, 0))).toBe(true);
    expect(keepsOriginal(300, 300, cropFor(300, 300, 1.5, 0, 0))).toBe(false);
    expect(keepsOriginal(1024, 1024, cropFor(1024, 1024, 1, 0, 0))).toBe(false);
    expect(keepsOriginal(400, 200, cropFor(400, 200, 1, -1, 0))).toBe(false);
  });

  it("knows the skin sizes", () => {
    expect([isSkinSize(64, 64), isSkinSize(64, 32), isSkinSize(128, 128), isSkinSize(32, 64)]).toEqual([true, true, false, false]);
  });
});

describe("sign-in forms", () => {
  it.each([
    ["", ru.account.errors.nicknameEmpty],
    ["ab", ru.account.errors.nicknameLength],
    ["a".repeat(17), ru.account.errors.nicknameLength],
    ["имя_игрока", ru.account.errors.nicknameChars],
    ["with space", ru.account.errors.nicknameChars],
    ["123456", ru.account.errors.nicknameDigits],
    ["Player_01", undefined],
  ])("nickname %j", (name, err) => {
    expect(nicknameError(name)).toBe(err);
  });

  it("refuses registration fields before anything is sent", () => {
    expect(validateRegister({ email: "x@", username: "ok_name", password: "short", repeat: "other" })).toEqual({
      email: ru.account.errors.emailInvalid,
      password: ru.account.errors.passwordShort(8),
      repeat: ru.account.errors.repeatDiffers,
    });
    expect(validateRegister({ email: "a@b.ru", username: "ok_name", password: " padded pw ", repeat: " padded pw " }).password).toBe(
      ru.account.errors.passwordSpaces,
    );
    expect(validateRegister({ email: " a@b.ru ", username: "ok_name", password: "long enough", repeat: "long enough" })).toEqual({});
  });

  it("keeps the password as typed: blanks are a password's own characters at login", () => {
    expect(validateLogin({ login: "  ", password: " " })).toEqual({ login: ru.account.errors.loginEmpty });
  });
});

describe("refusal texts", () => {
  it.each([
    ['Неверный логин или пароль | raw={"status": false}', "Неверный логин или пароль"],
    ["  Пользователь уже существует  ", "Пользователь уже существует"],
    [" | raw={}", ""],
    [undefined, undefined],
  ])("%j", (message, shown) => {
    expect(refusalText(message)).toBe(shown);
  });
});
