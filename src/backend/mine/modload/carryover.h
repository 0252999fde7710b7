#pragma once
// Catalog data a content entry carries that the disk cannot give back
// (titles, icons, URLs, catalog ids, how the file came into the pack), and
// the rules every rebuild or merge of a file list follows to keep it.
#include <string>
#include <string_view>

#include "backend/model/modpack.h"

namespace kx::mine::modload {

// "modrinth", "curseforge" and "kestrova" rank 2, "local" 1, anything else 0.
int catalogSourceRank(std::string_view source);
// The maker's own source word survives only in a published pack whose
// entry downloads from the maker's file hosting; otherwise it is "local".
void normalizeKestrovaFileSource(const model::Modpack* pack, model::File& f);
bool isKestrovaDownloadURL(std::string_view url);
// Fills the target's blank identity fields from old.
void preserveCatalogIdentity(model::File& target, const model::File& old);
// Fills blanks of target from a remembered entry.
void applyCatalogMetadata(model::File& target, const model::File& remembered);
// Gives the record's uncatalogued content entries back the catalog data of
// the copy remembered for the folder.
void mergeRememberedCatalogMetadata(model::Modpack* pack, std::string_view packDir);
// base with incoming's file entries merged in; nothing else of incoming.
model::Modpack MergePackCatalogFiles(const model::Modpack& base, const model::Modpack& incoming);
void mergeCatalogFileEntry(model::File& base, const model::File& incoming);

// Whether a files entry is pack content ("mod", "resourcepack", "shaderpack").
bool isSyncFileType(std::string_view type);

}  // namespace kx::mine::modload
