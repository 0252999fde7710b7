#pragma once
// Starting a local pack: its content is brought back in line with its
// record, its servers are applied, and the pack's loader version is
// installed in the pack folder before the version launch takes over with
// that folder as its game root (the settings' game root is left alone).
// Both calls block until the game has ended.
#include <string>
#include <string_view>

#include "backend/mine/launch.h"
#include "backend/model/modpack.h"
#include "core/context.h"
#include "core/error.h"

namespace kx::mine {

// By pack id, from the process-wide pack store; opts carries no pack
// record (the launch puts its own copy in).
Status StartMinePackIDWithOptionsContext(const Context& ctx, std::string_view packID, LaunchOptions opts,
                                         const VersionLaunchEnv& env);

// By pack folder; opts.Modpack is the pack's record.
Status startModpackAtRootWithOptionsContext(const Context& ctx, std::string_view instanceRoot, LaunchOptions opts,
                                            const VersionLaunchEnv& env);

// The loader's component uid for a record's loader type; none for the
// plain game (empty, "vanilla", "none", "other" and unknown types).
std::optional<std::string> packLoaderUID(std::string_view loaderType);

// Game version, loader type and loader version of a record become path
// segments and meta URLs; records arrive from other users, so a value that
// could step out of the pack folder is refused, naming the field.
Status checkPackLaunchFields(const model::Modpack& pack);

}  // namespace kx::mine
