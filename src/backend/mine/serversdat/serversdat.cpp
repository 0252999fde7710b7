#include "backend/mine/serversdat/serversdat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>

#include "core/files.h"
#include "core/goformat.h"
#include "core/io.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::serversdat {

namespace detail {

namespace {

bool knownType(std::uint8_t t) { return t >= TagByte && t <= TagLongArray; }
bool nests(std::uint8_t t) { return t == TagList || t == TagCompound; }

// The fewest bytes one payload of a type takes, so a count read from the
// file never makes the reader set aside more room than the input can fill.
size_t minPayloadSize(std::uint8_t t) {
  switch (t) {
    case TagShort: return 2;
    case TagInt: case TagFloat: case TagByteArray: case TagIntArray: case TagLongArray: return 4;
    case TagLong: case TagDouble: return 8;
    case TagList: return 5;
    default: return 1;
  }
}

std::uint64_t readBE(std::string_view b) {
  std::uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

class reader {
 public:
  explicit reader(std::string_view data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }

  Result<std::string_view> readN(std::int64_t n) {
    if (n < 0 || static_cast<std::uint64_t>(n) > remaining()) return Fail(Sprintf("nbt: length %d out of bounds", n));
    auto s = data_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }

  Result<std::uint8_t> readByte() {
    if (remaining() == 0) return Fail(ErrEOF());
    return static_cast<std::uint8_t>(data_[pos_++]);
  }

  Result<std::string> readString() {
    auto len = KX_TRY(readN(2));
    return std::string(KX_TRY(readN(static_cast<std::int64_t>(readBE(len)))));
  }

  // The payload of one value of type typ, found at nesting level depth.
  Result<value> readValue(std::uint8_t typ, int depth) {
    if (!knownType(typ)) return Fail(Sprintf("nbt: unknown tag type %d", typ));
    if (nests(typ) && depth > kMaxDepth) return Fail(Sprintf("nbt: nesting deeper than %d levels", kMaxDepth));
    value v{typ, {}};
    switch (typ) {
      case TagByte: v.data = static_cast<std::int64_t>(static_cast<std::int8_t>(readBE(KX_TRY(readN(1))))); break;
      case TagShort: v.data = static_cast<std::int64_t>(static_cast<std::int16_t>(readBE(KX_TRY(readN(2))))); break;
      case TagInt: v.data = static_cast<std::int64_t>(static_cast<std::int32_t>(readBE(KX_TRY(readN(4))))); break;
      case TagLong: v.data = static_cast<std::int64_t>(readBE(KX_TRY(readN(8)))); break;
      case TagFloat: v.data = static_cast<std::int64_t>(readBE(KX_TRY(readN(4)))); break;
      case TagDouble: v.data = static_cast<std::int64_t>(readBE(KX_TRY(readN(8)))); break;
      case TagByteArray: v.data = std::string(KX_TRY(readN(KX_TRY(readCount())))); break;
      case TagString: v.data = KX_TRY(readString()); break;
      case TagList: v.data = KX_TRY(readList(depth, v.negativeCount)); break;
      case TagCompound: v.data = KX_TRY(readCompound(depth)); break;
      case TagIntArray: v.data = KX_TRY(readArray<std::int32_t>(v.negativeCount)); break;
      case TagLongArray: v.data = KX_TRY(readArray<std::int64_t>(v.negativeCount)); break;
    }
    return v;
  }

  Result<compound> readCompound(int depth) {
    compound c;
    for (;;) {
      std::uint8_t t = KX_TRY(readByte());
      if (t == TagEnd) return c;
      std::string name = KX_TRY(readString());
      value v = KX_TRY(readValue(t, depth + 1));
      c.tags.push_back(namedTag{std::move(name), std::move(v)});
    }
  }

 private:
  Result<std::int64_t> readCount() {
    return static_cast<std::int64_t>(static_cast<std::int32_t>(readBE(KX_TRY(readN(4)))));
  }

  Result<listValue> readList(int depth, std::int32_t& negative) {
    listValue l;
    l.elemType = static_cast<std::uint8_t>(readBE(KX_TRY(readN(1))));
    std::int64_t count = KX_TRY(readCount());
    if (count < 0) negative = static_cast<std::int32_t>(count);
    if (count <= 0) return l;
    l.items.reserve(std::min<size_t>(static_cast<size_t>(count), remaining() / minPayloadSize(l.elemType)));
    for (std::int64_t i = 0; i < count; ++i) l.items.push_back(KX_TRY(readValue(l.elemType, depth + 1)));
    return l;
  }

  template <class T>
  Result<std::vector<T>> readArray(std::int32_t& negative) {
    std::int64_t count = KX_TRY(readCount());
    if (count < 0) negative = static_cast<std::int32_t>(count);
    if (count <= 0) return std::vector<T>{};
    // Bounds first: the numbers must all be in the input before any room
    // is taken for them.
    std::string_view raw = KX_TRY(readN(count * static_cast<std::int64_t>(sizeof(T))));
    std::vector<T> out(static_cast<size_t>(count));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<T>(readBE(raw.substr(i * sizeof(T), sizeof(T))));
    return out;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

class writer {
 public:
  std::string take() { return std::move(buf_); }

  void writeBE(std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) buf_.push_back(static_cast<char>(v >> (8 * i)));
  }

  Status writeString(std::string_view s) {
    if (s.size() > kMaxStringBytes) return Fail(Sprintf("nbt: string of %d bytes is too long", s.size()));
    writeBE(s.size(), 2);
    buf_.append(s);
    return Ok();
  }

  Status writeValue(const value& v) {
    switch (v.typ) {
      case TagByte: writeBE(static_cast<std::uint64_t>(std::get<std::int64_t>(v.data)), 1); break;
      case TagShort: writeBE(static_cast<std::uint64_t>(std::get<std::int64_t>(v.data)), 2); break;
      case TagInt: case TagFloat: writeBE(static_cast<std::uint64_t>(std::get<std::int64_t>(v.data)), 4); break;
      case TagLong: case TagDouble: writeBE(static_cast<std::uint64_t>(std::get<std::int64_t>(v.data)), 8); break;
      case TagByteArray: {
        const auto& b = std::get<std::string>(v.data);
        writeBE(b.size(), 4);
        buf_.append(b);
        break;
      }
      case TagString: return writeString(std::get<std::string>(v.data));
      case TagList: {
        const auto& l = std::get<listValue>(v.data);
        buf_.push_back(static_cast<char>(l.elemType));
        writeCount(v, l.items.size());
        for (const auto& item : l.items) KX_CHECK(writeValue(item));
        break;
      }
      case TagCompound: return writeCompound(std::get<compound>(v.data));
      case TagIntArray: writeArray(v, std::get<std::vector<std::int32_t>>(v.data)); break;
      case TagLongArray: writeArray(v, std::get<std::vector<std::int64_t>>(v.data)); break;
      default: return Fail(Sprintf("nbt: unknown tag type %d", v.typ));
    }
    return Ok();
  }

  Status writeCompound(const compound& c) {
    for (const auto& t : c.tags) {
      buf_.push_back(static_cast<char>(t.val.typ));
      KX_CHECK(writeString(t.name));
      KX_CHECK(writeValue(t.val));
    }
    buf_.push_back(static_cast<char>(TagEnd));
    return Ok();
  }

 private:
  // An empty list or array goes out with the count it came with, so a
  // merge never rewrites bytes it did not understand.
  void writeCount(const value& v, size_t n) {
    if (n == 0 && v.negativeCount < 0) writeBE(static_cast<std::uint32_t>(v.negativeCount), 4);
    else writeBE(n, 4);
  }

  template <class T>
  void writeArray(const value& v, const std::vector<T>& a) {
    writeCount(v, a.size());
    for (T x : a) writeBE(static_cast<std::uint64_t>(x), sizeof(T));
  }

  std::string buf_;
};

}  // namespace

Result<Root> parseRoot(std::string_view data) {
  reader r(data);
  std::uint8_t t = KX_TRY(r.readByte());
  if (t != TagCompound) return Fail(Sprintf("nbt: root tag is %d, want compound", t));
  Root root;
  root.name = KX_TRY(r.readString());
  root.root = KX_TRY(r.readCompound(1));
  return root;
}

Result<std::string> encodeRoot(std::string_view name, const compound& root) {
  writer w;
  w.writeBE(TagCompound, 1);
  KX_CHECK(w.writeString(name));
  KX_CHECK(w.writeCompound(root));
  return w.take();
}

}  // namespace detail

namespace {

using namespace detail;

constexpr std::string_view kServersFile = "servers.dat";
constexpr std::string_view kServersTag = "servers";

template <class C>
auto* findTag(C& c, std::string_view name) {
  for (auto& t : c.tags) {
    if (t.name == name) return &t;
  }
  return static_cast<decltype(&c.tags.front())>(nullptr);
}

std::string knownAddress(const value& item) {
  if (item.typ != TagCompound) return {};
  const auto* ip = findTag(std::get<compound>(item.data), "ip");
  if (!ip || ip->val.typ != TagString) return {};
  return strings::ToLower(strings::TrimSpaceView(std::get<std::string>(ip->val.data)));
}

// The "servers" list of root, made or replaced when it is missing or not a
// list of compounds. Sets dropsContent when something held there is lost.
listValue& serversList(compound& root, bool& dropsContent) {
  namedTag* tag = findTag(root, kServersTag);
  if (!tag) {
    root.tags.push_back(namedTag{std::string(kServersTag), value::List({TagCompound, {}})});
    return std::get<listValue>(root.tags.back().val.data);
  }
  if (tag->val.typ == TagList) {
    auto& list = std::get<listValue>(tag->val.data);
    if (list.items.empty()) list.elemType = TagCompound;
    // Compounds are never written under another element type, and the game
    // reads such a list as empty anyway.
    if (list.elemType == TagCompound) return list;
  }
  dropsContent = true;
  tag->val = value::List({TagCompound, {}});
  return std::get<listValue>(tag->val.data);
}

// "<path>.bak-YYYYMMDD-HHMMSS" in local time, or the first free one of the
// same followed by "-1" ... "-99"; never overwrites an earlier backup.
Result<std::string> writeBackup(const std::string& path, std::string_view data, const Clock& clock) {
  std::time_t now = WallClock::to_time_t(clock.Now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::string base = Sprintf("%s.bak-%04d%02d%02d-%02d%02d%02d", path, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                             tm.tm_hour, tm.tm_min, tm.tm_sec);
  for (int i = 0; i <= 99; ++i) {
    std::string name = i == 0 ? base : Sprintf("%s-%d", base, i);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(PathError("open", name, errno));
    }
    ::close(fd);
    KX_CHECK(WriteFileAtomic(name, data, WriteOptions{.mode = 0644}));
    return name;
  }
  return Fail(Sprintf("cannot find free bak name for %s", path));
}

// A length the format cannot hold is never written wrapped: such an entry
// is left out.
bool fitsString(std::string_view name, std::string_view address) {
  for (auto [field, text] : {std::pair{"name", name}, std::pair{"address", address}}) {
    if (text.size() > kMaxStringBytes) {
      log::Printf("servers.dat: server left out: its %s is %d bytes, more than %d", field, text.size(), kMaxStringBytes);
      return false;
    }
  }
  return true;
}

}  // namespace

Result<bool> Merge(std::string_view dirIn, const std::vector<Entry>& entries, const Clock& clock) {
  std::string dir = strings::TrimSpace(dirIn);
  if (dir.empty()) return Fail("empty dir");
  std::vector<const Entry*> kept;
  for (const auto& e : entries) {
    if (!strings::TrimSpaceView(e.Address).empty()) kept.push_back(&e);
  }
  if (kept.empty()) return false;

  std::string path = JoinPath({dir, kServersFile});
  Root file;
  std::string original;
  bool dropsContent = false;
  if (auto read = ReadFile(path)) {
    original = std::move(*read);
    if (auto parsed = parseRoot(original)) {
      file = std::move(*parsed);
    } else {
      dropsContent = !original.empty();
    }
  } else if (!IsNotExist(read.error())) {
    return Fail(read.error());
  }

  listValue& list = serversList(file.root, dropsContent);
  std::set<std::string> known;
  for (const auto& item : list.items) {
    if (auto addr = knownAddress(item); !addr.empty()) known.insert(std::move(addr));
  }

  std::vector<value> added;
  for (const Entry* e : kept) {
    std::string address = strings::TrimSpace(e->Address);
    std::string name = strings::TrimSpace(e->Name);
    if (name.empty()) name = address;
    if (!fitsString(name, address)) continue;
    if (!known.insert(strings::ToLower(address)).second) continue;
    compound server;
    server.tags.push_back(namedTag{"name", value::String(std::move(name))});
    server.tags.push_back(namedTag{"ip", value::String(std::move(address))});
    added.push_back(value::Compound(std::move(server)));
  }
  if (added.empty()) return false;

  added.reserve(added.size() + list.items.size());
  for (auto& item : list.items) added.push_back(std::move(item));
  list.items = std::move(added);

  std::string encoded = KX_TRY(encodeRoot(file.name, file.root));
  if (dropsContent) {
    auto backup = writeBackup(path, original, clock);
    if (!backup) return Fail(Wrap(backup.error(), "servers.dat: keep old content"));
    log::Printf("servers.dat: content the merge drops kept as %s", *backup);
  }
  KX_CHECK(WriteFileAtomic(path, encoded, WriteOptions{.mode = 0644}));
  return true;
}

}  // namespace kx::mine::serversdat
