// The catalogue of a repository: its catalog.ini read into memory.
#pragma once

#include "zumrelay.h"

#include <string>
#include <vector>

namespace zumrelay {

struct Component {
  ZUMRELAY_EntityItem entity;
  std::string package;  // file name under components/
};

struct Product {
  std::string key;  // name in [All_Product]
  ZUMRELAY_EntityItem entity;
  std::vector<Component> components;
};

struct Catalog {
  std::vector<Product> products;
};

// A relay repository keeps its own catalogue and package directory. The
// names differ from the older package tree (server.ini, packages/) on purpose:
// the update module prunes that older tree after a copy, and the relay's
// copy must outlive the prune.
inline constexpr const char kCatalogFile[] = "catalog.ini";
inline constexpr const char kPackageDir[] = "components";

constexpr size_t kMaxCatalogBytes = 1u << 20;
constexpr size_t kMaxCatalogEntries = 10000;

// Parses catalog.ini text. Lines that are no entries are skipped; an entry
// with a bad number, a bad package name or an unknown product fails.
bool ParseCatalog(const std::string& text, Catalog& out, std::string* error = nullptr);
std::string FormatCatalog(const Catalog& catalog);

// Reads dir/catalog.ini; false when it is missing, too large or bad.
bool LoadCatalog(const std::string& dir, Catalog& out);
// Replaces path whole with text (zorb_file_replace.h).
bool WriteThroughTemp(const std::string& path, const std::string& text);
// Writes dir/catalog.ini through a temporary file and a rename.
bool SaveCatalog(const std::string& dir, const Catalog& catalog);

// A request field of -1 matches any value; class and type must be equal.
bool Matches(const ZUMRELAY_EntityItem& request, const ZUMRELAY_EntityItem& item);
bool SameIdentity(const ZUMRELAY_EntityItem& a, const ZUMRELAY_EntityItem& b);

// Plain file names only: no directory part, no "." or "..".
bool IsPlainFileName(const std::string& name);

}  // namespace zumrelay
