import { describe, expect, it } from "vitest";
import { failureText, taskTitle } from "./model";
import type { TaskSnapshot } from "./types";

describe("a failed file's row", () => {
  // The errors as the downloader and its HTTP layer write them.
  it.each([
    ["http 404: {\"error\":\"not found\"} (url=http://127.0.0.1:8080/files/a.jar)", "Файла нет на сервере (код 404)"],
    ["http 403: forbidden (url=https://cdn.example/a.jar)", "Сервер не дал скачать файл (код 403)"],
    ["http 503: Service Unavailable (url=https://cdn.example/a.jar)", "Сервер не смог отдать файл (код 503)"],
    ["http 429: slow down (url=https://cdn.example/a.jar)", "Сервер ответил ошибкой (код 429)"],
    ["hash mismatch (sha1): got=da39a3ee want=5ba93c9d", "Файл пришёл повреждённым: контрольная сумма не совпала"],
    ["download copy: write /home/p/.kestrova/a.jar: no space left on device", "На диске не хватает места"],
    ["create file: open /opt/games/a.jar: permission denied", "Нет прав на запись в папку загрузки"],
    ["mkdir: mkdir /media/x: input/output error", "Не удалось сохранить файл на диск"],
    ["http do: Get \"https://cdn.example/a.jar\": dial tcp 10.0.0.1:443: i/o timeout", "Сервер не ответил вовремя"],
    ["http do: Get \"https://cdn.example/a.jar\": context deadline exceeded", "Сервер не ответил вовремя"],
    ["http do: Get \"https://cdn.example/a.jar\": dial tcp: lookup cdn.example: no such host", "Нет связи с сервером"],
    ["http do: Get \"http://127.0.0.1:9/a.jar\": dial tcp 127.0.0.1:9: connect: connection refused", "Нет связи с сервером"],
    ["http do: Get \"https://cdn.example/a.jar\": tls: failed to verify certificate: x509: certificate has expired", "Не удалось установить защищённое соединение"],
    ["download copy: unexpected EOF", "Связь оборвалась во время загрузки"],
    ["download copy: read tcp 10.0.0.2:5000->10.0.0.1:443: read: connection reset by peer", "Связь оборвалась во время загрузки"],
    ["something nobody expected", "Не удалось скачать файл"],
  ])("%s reads as %s", (error, text) => {
    expect(failureText(error)).toBe(text);
  });
});

describe("a row's title", () => {
  const task = (context: { title?: string; detail?: string } | undefined, Path = "/games/x/mods/a.jar") =>
    ({ Task: { Path, context } }) as unknown as TaskSnapshot;
  it.each([
    ["the back end's title in Russian", { title: "Minecraft install (meta)" }, "Установка Minecraft и загрузчика"],
    ["with its detail", { title: "Modrinth mrpack file", detail: "mods/a.jar" }, "Файл сборки Modrinth · mods/a.jar"],
    ["a title of no known task as it came", { title: "Что-то своё" }, "Что-то своё"],
    ["no title: the file's name", undefined, "a.jar"],
  ])("%s", (_name, context, want) => {
    expect(taskTitle(task(context))).toBe(want);
  });
});
