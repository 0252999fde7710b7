#pragma once
// Watch-together video search: one page of YouTube or Rutube results, or
// the videos related to one, checked, cached for the process and encoded
// as the JSON text the call page reads. Nothing is kept on disk.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace kx::http {
class Transport;
}

namespace kx::watchsearch {

struct Item {
  std::string Provider;
  std::string ContentID;
  std::string Title;
  std::string Author;
  std::int64_t Duration = 0;
  bool Live = false;
  std::string Views;
  std::string Published;
  std::string Thumb;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("provider", &Item::Provider), field("content_id", &Item::ContentID),
                  field("title", &Item::Title), field("author", &Item::Author, omitempty),
                  field("duration", &Item::Duration, omitempty), field("live", &Item::Live, omitempty),
                  field("views", &Item::Views, omitempty), field("published", &Item::Published, omitempty),
                  field("thumb", &Item::Thumb, omitempty));
  }
  bool operator==(const Item&) const = default;
};

// One page of results and the cursor of the page after it ("" for none).
struct Result {
  std::vector<Item> Items;
  std::string Next;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("items", &Result::Items), field("next", &Result::Next, omitempty));
  }
};

const Error& ErrUnsupported();
const Error& ErrBadQuery();

// Where the two providers are reached. The defaults are the real hosts
// over the process's default transport and the system clock.
struct Options {
  std::string youtubeBase;
  std::string rutubeBase;
  // nullptr: the process's default transport, taken at each request.
  std::shared_ptr<http::Transport> transport;
  // nullptr: SystemClock(). Read by the cache and the Rutube wording.
  const Clock* clock = nullptr;
};
// Replaces the options (empty bases: the real ones); returns the old.
Options SetOptions(Options o);
// Empties the process's cache.
void ResetCache();

// provider: "youtube" or "rutube" (blanks and case aside); cursor: "" for
// the first page, else the next of an earlier page.
kx::Result<Result> Search(const Context& ctx, std::string provider, std::string query, std::string cursor);
kx::Result<Result> Related(const Context& ctx, std::string provider, std::string id);
// The page's JSON text: {"status":true,"items":[...],"next":"..."} or
// {"status":false,"code":...,"message":...}; only "unavailable" is logged.
std::string Reply(const kx::Result<Result>& r);

}  // namespace kx::watchsearch
