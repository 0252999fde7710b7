#pragma once
// The game's multiplayer server list, "servers.dat": one uncompressed,
// big-endian NBT file whose root holds a List of Compound named "servers".
// Merge puts servers ahead of the player's own and leaves every other byte
// of meaning in the file as it was: the reader knows all twelve tag types,
// keeps floats bit for bit and duplicate names in their order, so whatever
// it reads it writes back unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace kx::mine::serversdat {

// One server to add.
struct Entry {
  std::string Name;
  std::string Address;
};

// Adds the entries at the top of "servers.dat" in dir, skipping addresses
// already listed (compared trimmed and lower-cased). The result is whether
// the file was written. A file that cannot be read for a reason other than
// its absence ends the merge with that error and is left alone; content
// that has to be dropped (a file that does not parse, a "servers" tag of
// the wrong kind) is first kept beside it as
// "servers.dat.bak-YYYYMMDD-HHMMSS" in local time from clock.
Result<bool> Merge(std::string_view dir, const std::vector<Entry>& entries, const Clock& clock = SystemClock());

namespace detail {

enum TagType : std::uint8_t {
  TagEnd = 0,
  TagByte = 1,
  TagShort = 2,
  TagInt = 3,
  TagLong = 4,
  TagFloat = 5,
  TagDouble = 6,
  TagByteArray = 7,
  TagString = 8,
  TagList = 9,
  TagCompound = 10,
  TagIntArray = 11,
  TagLongArray = 12,
};

// Deeper nesting than this (the root compound is level 1) is refused: the
// reader recurses once per level and a crafted file must not exhaust the
// stack. The game itself refuses the same depth.
inline constexpr int kMaxDepth = 512;
inline constexpr size_t kMaxStringBytes = 65535;

struct namedTag;
struct value;

struct listValue {
  std::uint8_t elemType = TagEnd;
  std::vector<value> items;
};

struct compound {
  std::vector<namedTag> tags;  // file order, duplicates kept
};

// A payload by its type: Byte to Long as the signed number, Float and
// Double as their IEEE bits, Byte array and String as the bytes stored.
struct value {
  using Data = std::variant<std::int64_t, std::string, listValue, compound, std::vector<std::int32_t>,
                            std::vector<std::int64_t>>;
  std::uint8_t typ = TagEnd;
  Data data;
  // A list or number array whose count was negative reads as empty; the
  // count is kept so that the value is written back as it was read.
  std::int32_t negativeCount = 0;

  static value String(std::string s) { return {TagString, std::move(s)}; }
  static value List(listValue l) { return {TagList, std::move(l)}; }
  static value Compound(compound c) { return {TagCompound, std::move(c)}; }
};

struct namedTag {
  std::string name;
  value val;
};

struct Root {
  std::string name;
  compound root;
};

// Errors: "nbt: root tag is %d, want compound", "nbt: length %d out of
// bounds", "nbt: unknown tag type %d", "nbt: nesting deeper than 512
// levels", and EOF for a compound cut short before its closing byte.
Result<Root> parseRoot(std::string_view data);
// Fails only for a text longer than a String can hold, which the reader
// never produces: a length is never written wrapped.
Result<std::string> encodeRoot(std::string_view name, const compound& root);

}  // namespace detail

}  // namespace kx::mine::serversdat
