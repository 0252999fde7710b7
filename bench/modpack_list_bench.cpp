// decodePublishedList of a 5,000-pack catalog reply (about 20 MB, ids,
// authors, loaders and categories in every shape the catalog sends)
// against python3's json.loads of the same bytes, timed inside the
// interpreter, measured in the same run. Goal: ratio <= 1.
#include <cstdio>
#include <string>
#include <vector>

#include "backend/velkapi/modpacks/client.h"
#include "core/files.h"
#include "core/goformat.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"
#include "timing.h"

namespace {

using namespace kx;

std::string pack(int i) {
  // Odd packs carry the id as a number and even ones as a string. The loader and categories below
  // switch on the same parity while the author cycles by three, so the combinations repeat every
  // six packs.
  const std::string id = i % 2 ? std::to_string(i) : "\"" + std::to_string(i) + "\"";
  // For example, pack 3 gets a plain string, pack 4 an object with a login, and pack 5 null.
  const std::string author = i % 3 == 0   ? R"("author-)" + std::to_string(i) + "\""
                             : i % 3 == 1 ? R"({"public_id":"p)" + std::to_string(i) + R"(","login":"user)" +
                                                std::to_string(i) + R"(","avatar":"https://cdn.example/a.png"})"
                                          : "null";
  const std::string loader =
      i % 2 ? R"("fabric")" : R"({"type":"neoforge","version":"21.1.)" + std::to_string(i % 90) + R"("})";
  // The object form also mixes types between its two entries: id is the number 3 in one and the
  // string "5" in the other, and sort_order is a quoted number.
  const std::string cats = i % 2 ? R"(["Tech Mods","Magic","Adventure & RPG"])"
                                 : R"([{"id":3,"name":"Tech","slug":"tech","sort_order":"2","parent_id":"1"},)"
                                   R"({"id":"5","name":"Magic","slug":"magic","color":"#aa00ff"}])";
  std::string files = "[";
  for (int f = 0; f < 12; ++f) {
    if (f) files += ',';
    // The arguments follow the placeholders: pack and file for the icon, file for the name and
    // again for the description, then pack and file for the url. The spaces around the icon
    // address are part of the data.
    files += Sprintf(R"({"type":"mod","icon":" https://cdn.example/icons/%d/%d.png ","name":"Mod number %d",)"
                     R"("description":"A mod that adds things to the game, number %d.","url":"https://cdn.example/m/%d/%d.jar"})",
                     i, f, f, f, i, f);
  }
  files += "]";
  std::string versions = "[";
  for (int v = 0; v < 3; ++v) {
    if (v) versions += ',';
    // Only the last of the three versions is marked current. %064d pads the pack number with zeros
    // to 64 digits, so the hash field has a fixed length.
    versions += Sprintf(R"({"build_id":%d,"version_label":"1.%d","minecraft_version":"1.21.1","modloader_type":"fabric",)"
                        R"("fingerprint_hash":"%064d","meta_url":"https://cdn.example/meta/%d/%d.vekta","total_size":%d,)"
                        R"("mod_count":12,"download_count":%d,"current":%s,"published_at":1700000000})",
                        v + 1, v, i, i, v, i * 1000, i * 7, v == 2 ? "true" : "false");
  }
  versions += "]";
  // The seven plain i arguments after id fill the fields from uuid to author_id, so a new
  // placeholder needs its argument at the same position. Being raw strings, the \n and \" stay as
  // JSON escapes for the parser to decode. created_at is a number while updated_at is a date
  // string.
  return Sprintf(
      R"({"id":%s,"uuid":"0000-%d","modpack_uuid":"0000-%d","name":"  Pack %d  ","description":"\n\nA long )"
      R"(description of pack %d with \"quotes\" and unicode: Привет, мир. It goes on for a while to look like )"
      R"(the real thing, with several sentences about what the pack holds and how to play it.",)"
      R"("short_description":"Pack %d","icon_url":"https://cdn.example/p/%d.png","status":"published",)"
      R"("author_id":%d,"author":%s,"minecraft_version":"1.21.1","modloader":%s,"modloader_version":"",)"
      R"("version_label":"2.%d","fingerprint_hash":"%064d","rating_average":4.25,"rating_sum":17,)"
      R"("rating_count":4,"download_count":%d,"created_at":%d,"updated_at":"2024-05-01T10:00:00Z",)"
      R"("meta_url":"https://cdn.example/meta/%d.vekta","files":%s,"categories":%s,"keywords":["a","b","c"],)"
      R"("versions":%s,"recommended_ram":4096,"pack_size":123456789,"can_edit":false})",
      id, i, i, i, i, i, i, i, author, loader, i % 10, i, i * 13, 1700000000 + i, i, files, cats, versions);
}

}  // namespace

int main() {
  // The closing part of the body states 5000 again as per_page and total, so those literals must
  // follow a change here.
  constexpr int kPacks = 5000;
  constexpr int kRuns = 7;
  std::string body = R"({"status":true,"items":[)";
  for (int i = 0; i < kPacks; ++i) {
    if (i) body += ',';
    body += pack(i);
  }
  body += R"(],"page":1,"per_page":5000,"total":5000,"total_pages":1})";

  testing::TempDir dir;
  const std::string path = dir / "list.json";
  // The script reads its input from this file, so both parsers get the same bytes.
  if (!WriteFile(path, body)) {
    std::fprintf(stderr, "modpack list bench: cannot write %s\n", path.c_str());
    return 1;
  }

  std::vector<double> ours, python;
  for (int run = 0; run < kRuns; ++run) {
    size_t items = 0;
    // The result is local to the lambda, so the time includes freeing it. Python's side likewise
    // drops the parsed object before its second clock reading. A failed decode leaves items at 0,
    // which the count check below turns into an exit.
    ours.push_back(bench::TimeMs([&] {
      auto r = velkapi::modpacks::decodePublishedList(body);
      items = r ? r->Items.size() : 0;
    }));
    if (items != kPacks) {
      std::fprintf(stderr, "modpack list bench: decoded %zu packs of %d\n", items, kPacks);
      return 1;
    }
    // The file is read before the clock starts. It is opened in binary mode, so json.loads also
    // has to decode the UTF-8 within the timed part, as the input on our side is raw bytes too.
    proc::Command py;
    py.path = "python3";
    py.args = {"-c",
               "import json,sys,time\n"
               "d=open(sys.argv[1],'rb').read()\n"
               "t=time.perf_counter(); json.loads(d); print((time.perf_counter()-t)*1000)",
               path};
    py.stdoutMode = proc::Output::Capture;
    auto out = proc::Run(Context::Background(), py);
    if (!out) {
      std::fprintf(stderr, "modpack list bench: python3: %s\n", out.error().message().c_str());
      return 1;
    }
    // stod takes the leading number and ignores the newline that print adds.
    python.push_back(std::stod(out->stdoutData));
  }
  const double a = bench::Median(ours), b = bench::Median(python);
  // The size is in decimal megabytes, and a ratio below 1 means ours was faster.
  std::printf("decodePublishedList, %d packs, %.1f MB: ours %.1f ms, python json.loads %.1f ms, ratio %.2f (goal <= 1)\n",
              kPacks, static_cast<double>(body.size()) / 1e6, a, b, a / b);
  return 0;
}
