#pragma once
// Import sources built the way other tools leave them: a folder of files,
// and the same folder zipped by Python's zipfile.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "backend/mine/modload/pack_fixture.h"
#include "support/tempdir.h"

namespace kx::mine::modload::importer::testing {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;

// A folder under tmp holding the entries (name -> bytes); its path.
inline std::string Folder(const kx::testing::TempDir& tmp, const std::string& name, const Entries& entries) {
  const std::string dir = tmp / name;
  fs::create_directories(dir);
  for (const auto& [n, bytes] : entries) {
    fs::create_directories(fs::path(dir + "/" + n).parent_path());
    tmp.Write(name + "/" + n, bytes);
  }
  return dir;
}

// The folder's files zipped (deflated) under their relative names, plus
// folder entries for every sub-folder, as zip tools write them.
inline std::string ZipFolder(const kx::testing::TempDir& tmp, const std::string& folder, const std::string& zipName) {
  const std::string out = tmp / zipName;
  modload::testing::RunTool("python3",
                            {"-c",
                             "import os,sys,zipfile\n"
                             "root,out=sys.argv[1],sys.argv[2]\n"
                             "with zipfile.ZipFile(out,'w',zipfile.ZIP_DEFLATED) as z:\n"
                             "  for d,dirs,files in sorted(os.walk(root)):\n"
                             "    rel=os.path.relpath(d,root)\n"
                             "    if rel!='.': z.writestr(rel+'/','')\n"
                             "    for f in sorted(files): z.write(os.path.join(d,f),os.path.relpath(os.path.join(d,f),root))\n",
                             folder, out});
  return out;
}

inline std::string Zip(const kx::testing::TempDir& tmp, const std::string& zipName, const Entries& entries) {
  return ZipFolder(tmp, Folder(tmp, "stage-" + zipName, entries), zipName);
}

}  // namespace kx::mine::modload::importer::testing
