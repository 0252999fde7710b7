#include "backend/mine/launch_crash.h"

#include <unistd.h>

#include "core/goformat.h"
#include "core/strings.h"

namespace kx::mine {

using strings::Contains;
using strings::ToLower;
using strings::TrimSpace;
using strings::TrimSpaceView;

namespace {

std::mutex g_packFolderMu;
PackFolderLookup g_packFolder;

void writeAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::write(fd, d.data(), d.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    d.remove_prefix(static_cast<size_t>(n));
  }
}

// The launcher's own copy of the game's output, masked line by line as the
// console log is: the game prints its command line, tokens included. A
// line still open when the run ends is written, masked, as the copy goes.
crashdiagnostics::ByteSink ownStream(int fd, std::vector<std::string> secrets) {
  struct ownCopy {
    int fd;
    std::vector<std::string> secrets;
    std::mutex mu;
    std::string open;
    ~ownCopy() {
      if (!open.empty()) writeAll(fd, crashdiagnostics::MaskLaunchLine(open, secrets));
    }
  };
  auto c = std::make_shared<ownCopy>(fd, std::move(secrets));
  return [c](std::string_view d) {
    std::lock_guard lk(c->mu);
    std::string out;
    // Whole lines of a chunk in which nothing can need masking go out as
    // they came, with no line taken apart.
    if (const size_t last = d.rfind('\n'); last != std::string_view::npos && c->open.empty()) {
      const std::string_view whole = d.substr(0, last + 1);
      if (!crashdiagnostics::mayHoldSecretWord(whole) && !crashdiagnostics::mayHoldValue(whole, c->secrets)) {
        out.assign(whole);
        d.remove_prefix(last + 1);
      }
    }
    // The values are looked for once in the chunk when no line of it began
    // in the last one.
    static const std::vector<std::string> none;
    const auto& values = c->open.empty() && !crashdiagnostics::mayHoldValue(d, c->secrets) ? none : c->secrets;
    while (!d.empty()) {
      const size_t nl = d.find('\n');
      if (nl == std::string_view::npos) {
        c->open.append(d);
        break;
      }
      if (const std::string_view line = d.substr(0, nl); !c->open.empty()) {
        c->open.append(line);
        out += crashdiagnostics::MaskLaunchLine(c->open, values);
        c->open.clear();
      } else if (values.empty() && !crashdiagnostics::mayHoldSecretWord(line)) {
        out += line;
      } else {
        out += crashdiagnostics::MaskLaunchLine(line, values);
      }
      out += '\n';
      d.remove_prefix(nl + 1);
    }
    writeAll(c->fd, out);
  };
}

proc::LineFunc fanOut(std::vector<crashdiagnostics::ByteSink> sinks) {
  return [sinks = std::move(sinks)](std::string_view d) {
    for (const auto& s : sinks) s(d);
  };
}

}  // namespace

std::string crashdiagnosticsLoaderType(std::string_view packLoaderType) {
  auto t = TrimSpace(packLoaderType);
  auto l = ToLower(t);
  if (l.empty() || l == "none" || l == "other" || l == "vanilla") return "Vanilla";
  if (l == "forge") return "Forge";
  if (l == "neoforge" || l == "neoforged") return "NeoForge";
  if (l == "fabric" || l == "neofabric") return "Fabric";
  if (l == "quilt") return "Quilt";
  return t;
}

std::string inferLoaderLabel(std::string_view versionID) { return crashdiagnostics::loaderLabelFromVersion(versionID); }

std::shared_ptr<crashdiagnostics::Service> newCrashDiagnosticsService(const Context& ctx, std::string_view versionID,
                                                                      std::string_view javaPath,
                                                                      const std::vector<std::string>& javaArgs,
                                                                      std::string_view gameDir,
                                                                      const crashDiagnosticsRun& run) {
  crashdiagnostics::SessionInfo info;
  info.MinecraftVersion = TrimSpace(versionID);
  info.LoaderType = "Vanilla";
  if (run.pack) {
    const auto& p = *run.pack;
    info.InstanceID = TrimSpace(p.PackID);
    info.InstanceName = TrimSpace(p.Name);
    if (auto v = TrimSpace(p.MinecraftVersion); !v.empty()) info.MinecraftVersion = v;
    info.LoaderType = crashdiagnosticsLoaderType(p.Modloader.Type);
    info.LoaderVersion = TrimSpace(p.Modloader.Version);
  }
  if (info.LoaderType == "Vanilla" && info.LoaderVersion.empty()) info.LoaderType = inferLoaderLabel(versionID);
  info.JavaPath = std::string(javaPath);
  info.JVMArgs = javaArgs;
  info.GameArgs = run.gameArgs;
  info.WorkDir = run.workDir;
  info.GameDir = std::string(gameDir);
  info.InstanceRoot = TrimSpace(run.instanceRoot).empty() ? std::string(gameDir) : run.instanceRoot;
  info.LogsDir = run.logsDir;
  info.Secrets = run.secrets;
  return crashdiagnostics::Service::NewService(ctx, std::move(info));
}

void attachCrashDiagnosticsIO(proc::Command* cmd, const std::shared_ptr<crashdiagnostics::Service>& svc,
                              std::vector<crashdiagnostics::ByteSink> extra) {
  if (!cmd) return;
  if (!svc && extra.empty()) return;
  std::vector<crashdiagnostics::ByteSink> out, err;
  if (svc) {
    out = {svc->StdoutWriter(), ownStream(STDOUT_FILENO, svc->LaunchSecretValues())};
    err = {svc->StderrWriter(), ownStream(STDERR_FILENO, svc->LaunchSecretValues())};
  }
  out.insert(out.end(), extra.begin(), extra.end());
  err.insert(err.end(), extra.begin(), extra.end());
  cmd->stdoutMode = proc::Output::Chunks;
  cmd->stderrMode = proc::Output::Chunks;
  cmd->onStdoutChunk = fanOut(std::move(out));
  cmd->onStderrChunk = fanOut(std::move(err));
}

std::optional<Error> finishCrashDiagnostics(const Context& ctx, const std::shared_ptr<crashdiagnostics::Service>& svc,
                                            const std::optional<Error>& procErr) {
  if (!svc) return procErr;
  const bool ctxCanceled = ctx.Err() && Is(*ctx.Err(), ErrCanceled());
  int code = 0;
  bool manual = false;
  if (!procErr) {
  } else if (auto* ee = As<proc::ExitError>(*procErr)) {
    code = ee->status.signal != 0 ? -1 : ee->status.code;
  } else if (Is(*procErr, ErrCanceled()) || ctxCanceled) {
    manual = true;
  } else {
    code = Contains(ToLower(procErr->message()), "exit status 0") ? 0 : 1;
  }
  if (ctxCanceled) manual = true;

  auto ei = svc->OnProcessExit(ctx, code, manual);
  if (ei.IsCrash) {
    auto path = TrimSpace(ei.CrashViewPath);
    if (path.empty()) path = TrimSpace(ei.ConsoleLogPath);
    auto cause = TrimSpace(ei.ShortCause);
    if (cause.empty() && procErr) cause = procErr->message();
    if (cause.empty()) cause = Sprintf("Minecraft завершился с ошибкой (exit code %d)", code);
    if (path.empty()) return Error(cause);
    return Error(Sprintf("%s (see %s)", cause, path));
  }
  if (!procErr) return std::nullopt;
  if (manual) return ErrCanceled();
  if (code != 0) return std::nullopt;
  return procErr;
}

PackFolderLookup SetPackFolderLookup(PackFolderLookup f) {
  std::lock_guard lk(g_packFolderMu);
  return std::exchange(g_packFolder, std::move(f));
}

std::string modpackInstanceRoot(std::string_view packID) {
  if (TrimSpaceView(packID).empty()) return {};
  PackFolderLookup f;
  {
    std::lock_guard lk(g_packFolderMu);
    f = g_packFolder;
  }
  return f ? TrimSpace(f(packID)) : std::string();
}

std::string instanceRootForLaunch(std::string_view gameDir, const std::optional<model::Modpack>& pack,
                                  std::string_view gameRoot) {
  if (!pack) return std::string(gameDir);
  if (!pack->PackID.empty())
    if (auto root = modpackInstanceRoot(pack->PackID); !root.empty()) return root;
  if (auto dir = TrimSpace(gameRoot); !dir.empty()) return dir;
  return std::string(gameDir);
}

Result<std::string> CreateDiagnosticArchiveForLastCrash() {
  auto svc = crashdiagnostics::LastService();
  if (!svc) return Fail(Error("no crash diagnostics session available"));
  return svc->CreateDiagnosticArchive();
}

}  // namespace kx::mine
