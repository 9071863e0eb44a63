// The data-type table and its "./dt.ini" overrides.
#include "scanctrl_datatype.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "scanctrl_internal.h"

namespace {

// MIME text shared by the generic rows at the end of the table, whose extension and accepted lists
// are all "*".
constexpr const char* kOctet = "application/octet-stream";

// Rows with values of their own first, then the generic ones; within a
// type, rows with a definite subtype come before its -1 row.
const DataTypeRow kBuiltIn[] = {
    {-2, -1, "unknown/unknown", "*", "*"},
    {1, 6, "application/vnd.ms-outlook", ";msg;", ";msg;"},
    {1, 7, "application/vnd.ms-publisher", ";pub;", ";pub;"},
    {1, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    {2, -1, "application/vnd.ms-powerpoint", ";ppt;pot;pps;ppa;", ";ppt;pot;pps;ppa;"},
    {4, -1, "application/vnd.ms-excel", ";xls;xlt;xla;", ";xls;xlt;xla;"},
    {5, -1, "application/com", ";com;", ";com;"},
    {-1, 11, "application/octet-stream", "*", ";com;"},
    {6, -1, "image/ico", ";ico;", ";ico;"},
    {7, -1, "application/octet-stream", "*", ";exe;com;"},
    {10, -1, "image/x-pcx", ";pcx;", ";pcx;"},
    {11, -1, "application/x-cpio", "*", "*"},
    {12, -1, "image/ppm", ";ppm;", ";ppm;"},
    {15, -1, "application/x-arc-compressed", ";arc;", ";arc;"},
    {18, -1, "text/plain", "*", ";txt;msg;bat;cmd;btm;"},
    {20, -1, "application/x-tar", ";tar;", ";tar;"},
    {22, -1, "video/x-fli", ";fli;", ";fli;"},
    {23, -1, "unknown/unknown", "*", "*"},
    {25, -1, "application/rar", ";rar;", ";rar;"},
    {26, -1, "application/msaccess", ";mdb;", ";mdb;"},
    {28, 1, "text/html", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {28, -1, "text/plain", "*", ";txt;msg;bat;cmd;btm;"},
    {29, -1, "text/plain", "*", "*"},
    {30, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    {31, -1, "video/x-ms-asf", ";asf;wma;wmv;", ";asf;wma;wmv;"},
    {32, -1, "video/quicktime", ";heic;heics;heif;heifs;m4a;m4b;m4p;m4r;m4v;mov;movie;mp4;qt;", ";heic;heics;heif;heifs;m4a;m4b;m4p;m4r;m4v;mov;movie;mp4;qt;"},
    {33, -1, "video/mpeg", "*", "*"},
    {34, -1, "image/png", ";png;", ";png;"},
    {37, -1, "image/x-pict", ";pct;", ";pct;"},
    {39, -1, "application/postscript", ";ai;", ";ai;"},
    {40, -1, "audio/x-aiff", ";aiff;aif;aifc;", ";aiff;aif;aifc;"},
    {54, -1, "application/x-director", ";dcr;", ";dcr;"},
    {58, 0, "image/vnd.dwg", ";dwg;", ";dwg;"},
    {58, 1, "image/vnd.dwg", ";dwg;", ";dwg;"},
    {71, -1, "text/plain", "*", "*"},
    {87, -1, "audio/x-realaudio", ";ra;", ";ra;"},
    {94, -1, "video/x-scm", ";scm;", ";scm;"},
    {110, -1, "image/x-wmf", ";wmf;", ";wmf;"},
    {117, -1, "unknown/unknown", "*", "*"},
    {118, -1, "unknown/unknown", "*", "*"},
    {120, -1, "image/x-cpt", ";cpt;", ";cpt;"},
    {121, -1, "application/x-bzip2", "*", "*"},
    {4000, -1, "text/plain", "*", ";txt;msg;bat;cmd;btm;"},
    {4002, -1, "image/jpeg", ";jpg;jpeg;jpe;jif;jfif;jfi;", ";jpg;jpeg;jpe;jif;jfif;jfi;"},
    {4003, 3, "application/x-silverlight-app", ";xap;", ";xap;"},
    {4004, -1, "audio/basic", ";snd;au;", ";snd;au;"},
    {4003, -1, "application/zip", ";zip;zipx;", ";zip;zipx;"},
    {4005, -1, "application/x-java-class", ";class;", ";class;"},
    {4021, -1, "image/msp", ";msp;", ";msp;"},
    {4022, -1, "image/msp", ";msp;", ";msp;"},
    {4024, -1, "image/tiff", ";tif;tiff;", ";tif;tiff;"},
    {4025, -1, "application/wordperfect", ";wp;wp5;wp6;wpd;w60;w61;", ";wp;wp5;wp6;wpd;w60;w61;"},
    {4026, -1, "image/x-ras", ";ras;", ";ras;"},
    {4028, -1, "audio/midi", ";mid;midi;rmi;mdi;kar;", ";mid;midi;rmi;mdi;kar;"},
    {4029, -1, "application/msword", ";doc;dot;", ";doc;dot;"},
    {4031, -1, "audio/x-mpeg-3", ";mp3;", ";mp3;"},
    {4036, -1, "application/vnd.rn-realmedia", ";rm;", ";rm;"},
    {4037, -1, "font/ttf", ";dfont;otc;otf;ttc;tte;ttf;", ";dfont;otc;otf;ttc;tte;ttf;"},
    {4038, -1, "application/x-shockwave-flash", ";swf;", ";swf;"},
    {4043, -1, "application/postscript", ";ps;", ";ps;"},
    {4045, 1, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ";docx;dotx;docm;dotm;", ";docx;dotx;docm;dotm;"},
    {4045, 2, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ";xlsx;xltx;xlsm;xltm;xlam;xlsb;", ";xlsx;xltx;xlsm;xltm;xlam;xlsb;"},
    {4045, 3, "application/vnd.openxmlformats-officedocument.presentationml.presentation", ";pptx;potx;ppsx;ppam;pptm;potm;ppsm;", ";pptx;potx;ppsx;ppam;pptm;potm;ppsm;"},
    {4046, -1, "image/vnd.ms-modi", ";mdi;", ";mdi;"},
    {4047, -1, "video/x-flv", ";flv;", ";flv;"},
    {4048, -1, "application/vnd.oasis.opendocument", ";odf;", ";odf;"},
    {4049, -1, "application/java-archive", ";ear;jar;rar;sar;war;zip;", ";ear;jar;rar;sar;war;zip;"},
    {6002, -1, "text/plain", "*", "*"},
    {6005, -1, "image/gif", ";gif;", ";gif;"},
    {6007, -1, "application/postscript", ";ps;", ";ps;"},
    {6008, -1, "application/rtf", ";rtf;", ";rtf;"},
    {6010, -1, "text/plain", "*", "*"},
    {6014, -1, "audio/x-voc", ";voc;", ";voc;"},
    {6015, -1, "application/pdf", ";pdf;", ";pdf;"},
    {2001, -1, "image/bmp", ";bmp;", ";bmp;"},
    {2003, -1, "application/x-gzip", "*", "*"},
    {-1, 1, "application/javascript", ";js;jsxinc;jsx;ztl;", ";js;jsxinc;jsx;ztl;"},
    {-1, 2, "application/ecmascript", ";es;", ";es;"},
    {-1, 4, "application/sar", ";sar;", ";sar;"},
    {-1, 5, "application/x-alf", ";alf;", ";alf;"},
    {-1, 6, "application/x-otf", ";otf;", ";otf;"},
    {-1, 7, "application/x-kep", ";kep;", ";kep;"},
    {-1, 8, "application/x-sim", ";sim;", ";sim;"},
    {-1, 9, "application/x-sapshortcut", ";sap;sapc;", ";sap;sapc;"},
    {-1, 10, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 1, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 2, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 3, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, -1, "text/xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {-1, 12, "image/svg+xml", ";svg;", ";svg;"},
    {-1, 13, "text/xsl", ";xsl;", ";xsl;"},
    {-1, 14, "application/x-vbs", "*", "*"},
    {-1, 15, "application/xhtml+xml", "*", ";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {-1, 16, "text/csv", "*", ";csv;txt;"},
    {-1, 17, "application/hta", ";hta;", ";hta;"},
    {-1, 18, "text/x-msdos-batch", "*", ";bat;cmd;btm;txt;"},
    {1006, -1, "font/ttf", ";dfont;otc;otf;ttc;tte;ttf;", ";dfont;otc;otf;ttc;tte;ttf;"},
    {3, -1, kOctet, "*", "*"},
    {8, -1, kOctet, "*", "*"},
    {9, -1, kOctet, "*", "*"},
    {13, -1, kOctet, "*", "*"},
    {14, -1, kOctet, "*", "*"},
    {16, -1, kOctet, "*", "*"},
    {17, -1, kOctet, "*", "*"},
    {19, -1, kOctet, "*", "*"},
    {21, -1, kOctet, "*", "*"},
    {24, -1, kOctet, "*", "*"},
    {27, -1, kOctet, "*", "*"},
    {35, -1, kOctet, "*", "*"},
    {36, -1, kOctet, "*", "*"},
    {38, -1, kOctet, "*", "*"},
    {41, -1, kOctet, "*", "*"},
    {42, -1, kOctet, "*", "*"},
    {43, -1, kOctet, "*", "*"},
    {44, -1, kOctet, "*", "*"},
    {45, -1, kOctet, "*", "*"},
    {46, -1, kOctet, "*", "*"},
    {47, -1, kOctet, "*", "*"},
    {48, -1, kOctet, "*", "*"},
    {49, -1, kOctet, "*", "*"},
    {51, -1, kOctet, "*", "*"},
    {52, -1, kOctet, "*", "*"},
    {53, -1, kOctet, "*", "*"},
    {57, -1, kOctet, "*", "*"},
    {58, -1, kOctet, "*", "*"},
    {61, -1, kOctet, "*", "*"},
    {65, -1, kOctet, "*", "*"},
    {66, -1, kOctet, "*", "*"},
    {68, -1, kOctet, "*", "*"},
    {69, -1, kOctet, "*", "*"},
    {70, -1, kOctet, "*", "*"},
    {72, -1, kOctet, "*", "*"},
    {74, -1, kOctet, "*", "*"},
    {75, -1, kOctet, "*", "*"},
    {76, -1, kOctet, "*", "*"},
    {78, -1, kOctet, "*", "*"},
    {79, -1, kOctet, "*", "*"},
    {80, -1, kOctet, "*", "*"},
    {81, -1, kOctet, "*", "*"},
    {83, -1, kOctet, "*", "*"},
    {84, -1, kOctet, "*", "*"},
    {85, -1, kOctet, "*", "*"},
    {86, -1, kOctet, "*", "*"},
    {90, -1, kOctet, "*", "*"},
    {92, -1, kOctet, "*", "*"},
    {95, -1, kOctet, "*", "*"},
    {96, -1, kOctet, "*", "*"},
    {97, -1, kOctet, "*", "*"},
    {98, -1, kOctet, "*", "*"},
    {99, -1, kOctet, "*", "*"},
    {100, -1, kOctet, "*", "*"},
    {101, -1, kOctet, "*", "*"},
    {102, -1, kOctet, "*", "*"},
    {103, -1, kOctet, "*", "*"},
    {104, -1, kOctet, "*", "*"},
    {106, -1, kOctet, "*", "*"},
    {107, -1, kOctet, "*", "*"},
    {109, -1, kOctet, "*", "*"},
    {112, -1, kOctet, "*", "*"},
    {115, -1, kOctet, "*", "*"},
    {116, -1, kOctet, "*", "*"},
    {119, -1, kOctet, "*", "*"},
    {122, -1, kOctet, "*", "*"},
    {123, -1, kOctet, "*", "*"},
    {124, -1, kOctet, "*", "*"},
    {125, -1, kOctet, "*", "*"},
    {126, -1, kOctet, "*", "*"},
    {127, -1, kOctet, "*", "*"},
    {128, -1, kOctet, "*", "*"},
    {129, -1, kOctet, "*", "*"},
    {200, -1, kOctet, "*", "*"},
    {201, -1, kOctet, "*", "*"},
    {202, -1, kOctet, "*", "*"},
    {203, -1, kOctet, "*", "*"},
    {4001, -1, kOctet, "*", "*"},
    {4006, -1, kOctet, "*", "*"},
    {4007, -1, kOctet, "*", "*"},
    {4008, -1, kOctet, "*", "*"},
    {4009, -1, kOctet, "*", "*"},
    {4010, -1, kOctet, "*", "*"},
    {4011, -1, kOctet, "*", "*"},
    {4012, -1, kOctet, "*", "*"},
    {4013, -1, kOctet, "*", "*"},
    {4014, -1, kOctet, "*", "*"},
    {4015, -1, kOctet, "*", "*"},
    {4016, -1, kOctet, "*", "*"},
    {4017, -1, kOctet, "*", "*"},
    {4018, -1, kOctet, "*", "*"},
    {4019, -1, kOctet, "*", "*"},
    {4020, -1, kOctet, "*", "*"},
    {4023, -1, kOctet, "*", "*"},
    {4027, -1, kOctet, "*", "*"},
    {4030, -1, kOctet, "*", "*"},
    {4032, -1, kOctet, "*", "*"},
    {4033, -1, kOctet, "*", "*"},
    {4034, -1, kOctet, "*", "*"},
    {4035, -1, kOctet, "*", "*"},
    {4039, -1, kOctet, "*", "*"},
    {4040, -1, kOctet, "*", "*"},
    {4041, -1, kOctet, "*", "*"},
    {4042, -1, kOctet, "*", "*"},
    {4044, -1, kOctet, "*", "*"},
    {4045, -1, kOctet, "*", "*"},
    {4050, -1, kOctet, "*", "*"},
    {6000, -1, kOctet, "*", "*"},
    {6001, -1, kOctet, "*", "*"},
    {6003, -1, kOctet, "*", "*"},
    {6004, -1, kOctet, "*", "*"},
    {6006, -1, kOctet, "*", "*"},
    {6011, -1, kOctet, "*", "*"},
    {6012, -1, kOctet, "*", "*"},
    {6013, -1, kOctet, "*", "*"},
    {6016, -1, kOctet, "*", "*"},
    {6017, -1, kOctet, "*", "*"},
    {6018, -1, kOctet, "*", "*"},
    {6019, -1, kOctet, "*", "*"},
    {2000, -1, kOctet, "*", "*"},
    {2002, -1, kOctet, "*", "*"},
    {2004, -1, kOctet, "*", "*"},
    {2005, -1, kOctet, "*", "*"},
    {1000, -1, kOctet, "*", "*"},
};
// Adding or removing a row stops the build until this count is changed to match.
static_assert(sizeof kBuiltIn / sizeof kBuiltIn[0] == 221);

// With is_transparent and the std::equal_to<> comparator, the map's find takes a std::string_view
// directly, so a look-up builds no std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Each entry of the rows' accepted-extension lists to the rows that list it:
// the check of a file's extension runs for every file scanned, and walking
// every row's list for it was a large part of a small file's cost.
class AcceptedExtensions {
 public:
  // Walks each row's list from one ';' to the next: ";doc;dot;" yields "doc" then "dot", and the
  // search past the last ';' finds none and ends the loop. An extension listed by several rows
  // gets one pair per row, in row order; "txt", for example, maps to every row whose accepted list
  // names it.
  AcceptedExtensions(const DataTypeRow* rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const char* list = rows[i].accepted_extensions;
      // Rows appended from the file carry a NULL accepted list, so they never enter the index.
      if (list == nullptr) continue;
      // Entries lie between two ';': text before the first or after the last
      // is none (a "*" list has none).
      const char* start = strchr(list, ';');
      while (start != nullptr) {
        const char* end = strchr(start + 1, ';');
        if (end == nullptr) break;
        // Skips empty entries such as the gap in ";;".
        if (end > start + 1) {
          // operator[] creates the vector the first time an entry is seen; later rows append to
          // it. Keys are stored exactly as written: the built-in lists are lower case, and Load
          // lowers the lists it reads from the file.
          std::vector<DataTypePair>& pairs = by_entry_[std::string(start + 1, end)];
          pairs.push_back({rows[i].type, rows[i].subtype});
        }
        start = end;
      }
    }
  }
  // Exact, case-sensitive match on the whole entry. The pointer is into this index and stays valid
  // as long as the index exists.
  const std::vector<DataTypePair>* Find(std::string_view ext) const {
    auto it = by_entry_.find(ext);
    return it == by_entry_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, std::vector<DataTypePair>, TextHash, std::equal_to<>> by_entry_;
};

// Function-local static, so it is built once on first use (C++ makes that initialisation
// thread-safe) and lasts until the program exits.
const AcceptedExtensions& BuiltInAccepted() {
  static const AcceptedExtensions index(kBuiltIn, sizeof kBuiltIn / sizeof kBuiltIn[0]);
  return index;
}

// A table as it is put in force: built whole first, never changed after.
struct Table {
  const DataTypeRow* rows;
  size_t count;
  // Built from exactly rows[0..count), so every pair it returns names a row of this same table.
  const AcceptedExtensions* accepted;
};

// The table used before any Init or Reset (when g_in_force is still null), after a Reset, and
// whenever a load fails.
const Table& BuiltInTable() {
  static const Table table{kBuiltIn, sizeof kBuiltIn / sizeof kBuiltIn[0], &BuiltInAccepted()};
  return table;
}

// A loaded table owns its texts, rows and index.
struct LoadedTable {
  // Each string sits in its own heap block, so the c_str pointer that Keep hands out stays put
  // when this vector grows.
  std::vector<std::unique_ptr<std::string>> texts;
  // Grows while Load runs; the table view points into it only after the last push_back, because a
  // push_back can reallocate.
  std::vector<DataTypeRow> rows;
  std::unique_ptr<AcceptedExtensions> accepted;
  Table table{};
  // Copies text and returns a pointer that lives as long as this LoadedTable does.
  const char* Keep(const std::string& text) {
    texts.push_back(std::make_unique<std::string>(text));
    return texts.back()->c_str();
  }
};

// The table in force: a reader takes it once and reads that table only, so
// its rows and their count always belong together.
std::atomic<const Table*> g_in_force{nullptr};
// Every table loaded since the last reset, the one in force last. A copy of
// the module kept for a scan still inside it shares this state with the copy
// loaded after it, whose load replaces the table that scan may be reading or
// hold a row of: replaced tables stay until the reset.
std::mutex g_loaded_mutex;
// Guarded by g_loaded_mutex; only Reset frees its entries.
std::vector<std::unique_ptr<LoadedTable>> g_loaded;

// The acquire load pairs with the release stores in Init and Reset, so every row and index built
// before a store is visible to a reader that sees the new pointer.
const Table& InForce() {
  const Table* table = g_in_force.load(std::memory_order_acquire);
  return table != nullptr ? *table : BuiltInTable();
}

// g_ascii_tolower changes only ASCII A to Z, byte by byte; other bytes pass through unchanged.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(g_ascii_tolower(c));
  return text;
}

// The built-in table with the rows of path's [DataTypeTable] section, or
// NULL when path cannot be read.
std::unique_ptr<LoadedTable> Load(const char* path) {
  // An unreadable path returns NULL, and InitDataTypeTable then puts the built-in table in force.
  FILE* file = fopen(path, "r");
  if (file == nullptr) return nullptr;
  auto table = std::make_unique<LoadedTable>();
  // Starts from copies of all 221 built-in rows, in their order, so file rows replace rows in
  // place and new pairs land after them.
  for (const DataTypeRow& row : kBuiltIn)
    table->rows.push_back({row.type, row.subtype, table->Keep(row.mime), table->Keep(row.extensions),
                           table->Keep(row.accepted_extensions)});
  // Lines before any header, and lines under the object-type header, are read and then ignored.
  enum { kNone, kDataTypes, kObjectTypes } section = kNone;
  char line[4096];
  while (fgets(line, sizeof line, file) != nullptr) {
    // Strips the line end, including the "\r\n" that DumpDataTypeTable writes, so a dumped file
    // reads back.
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0') continue;
    // The header must fill the whole line; case is ignored, but surrounding spaces would stop it
    // from matching.
    if (g_ascii_strcasecmp(line, "[DataTypeTable]") == 0) {
      section = kDataTypes;
      continue;
    }
    if (g_ascii_strcasecmp(line, "[TolviObjectTypeTable]") == 0) {
      section = kObjectTypes;
      continue;
    }
    if (section != kDataTypes) continue;
    char* fields[5] = {nullptr};
    char* save = nullptr;
    fields[0] = strtok_r(line, "\t", &save);
    // strtok_r treats a run of tabs as a single separator, so an empty field cannot be written; a
    // line needs five non-empty fields, and anything after the fifth tab-separated token is
    // ignored.
    for (int i = 1; i < 5 && fields[i - 1] != nullptr; ++i) fields[i] = strtok_r(nullptr, "\t", &save);
    // A short line is logged and ends the read: it and every line after it are dropped, while rows
    // already read are kept.
    if (fields[4] == nullptr) {
      SCAN_LOG(5, "Invalid line: '%s','%s','%s','%s','%s'", fields[0] ? fields[0] : "",
               fields[1] ? fields[1] : "", fields[2] ? fields[2] : "", fields[3] ? fields[3] : "", "");
      break;
    }
    // strtol is given no end pointer, so non-numeric text reads as 0.
    const int32_t type = static_cast<int32_t>(strtol(fields[0], nullptr, 10));
    const int32_t subtype = static_cast<int32_t>(strtol(fields[1], nullptr, 10));
    // Extension lists are lowered so that lower-case look-ups match them; the MIME text is kept as
    // written.
    const std::string ext = Lower(fields[3]);
    const std::string accepted = Lower(fields[4]);
    bool replaced = false;
    // Replaces the first row with exactly this pair. Here -1 matches only -1: a line "1\t-1\t..."
    // replaces the (1,-1) row, not the (1,6) row.
    for (DataTypeRow& row : table->rows) {
      if (row.type != type || row.subtype != subtype) continue;
      row.mime = table->Keep(fields[2]);
      row.extensions = table->Keep(ext);
      row.accepted_extensions = table->Keep(accepted);
      replaced = true;
      break;
    }
    // A pair with no built-in row is appended with a NULL accepted list, so its accepted field is
    // not kept. FindDataTypeRow reaches it only if no earlier row matches.
    if (!replaced) table->rows.push_back({type, subtype, table->Keep(fields[2]), table->Keep(ext), nullptr});
  }
  fclose(file);
  // Built only once rows has stopped growing, so the pointers the index was made from stay valid.
  table->accepted = std::make_unique<AcceptedExtensions>(table->rows.data(), table->rows.size());
  // From here on rows must not change: the view and the index both point into it.
  table->table = {table->rows.data(), table->rows.size(), table->accepted.get()};
  return table;
}

}  // namespace

// The built-in table is put in force before any loaded table is freed, so a reader that loads
// g_in_force after the store never gets a freed table.
void ResetDataTypeTable(void) {
  std::lock_guard<std::mutex> lock(g_loaded_mutex);
  g_in_force.store(&BuiltInTable(), std::memory_order_release);
  g_loaded.clear();
}

// A null path, like an unreadable file, puts the built-in table in force.
void InitDataTypeTable(const char* path) {
  // Built with no lock held (the file may be slow to read); the table in
  // force serves meanwhile.
  std::unique_ptr<LoadedTable> table = path != nullptr ? Load(path) : nullptr;
  std::lock_guard<std::mutex> lock(g_loaded_mutex);
  // The built-in table replaces whatever was in force; earlier loaded tables stay in g_loaded
  // until a Reset.
  if (table == nullptr) {
    g_in_force.store(&BuiltInTable(), std::memory_order_release);
    return;
  }
  // Taken before the move: the Table lives inside the heap LoadedTable, so its address does not
  // change when the unique_ptr moves into g_loaded.
  const Table* next = &table->table;
  try {
    g_loaded.push_back(std::move(table));
  } catch (...) {
    // Without memory to list it: never freed, and still put in force.
    (void)table.release();
  }
  // The release store publishes a table that is already complete.
  g_in_force.store(next, std::memory_order_release);
}

// Each call reads the table in force anew, so a count and a first row taken by two separate calls
// can come from different tables if a load happens between them.
unsigned long DataTypeRowCount(void) { return InForce().count; }

const DataTypeRow* DataTypeFirstRow(void) {
  const Table& table = InForce();
  // The built-in table has 221 rows and a loaded one at least as many, so the null branch is
  // reached only by an empty table.
  return table.count > 0 ? &table.rows[0] : nullptr;
}

// Writes in the form Load reads back: the section header, then one tab-separated line per row,
// each ending in "\r\n". A NULL accepted list is written as empty text.
void DumpDataTypeTable(const char* path) {
  if (path == nullptr) return;
  FILE* file = fopen(path, "w");
  if (file == nullptr) return;
  fputs("[DataTypeTable]\r\n", file);
  const Table& table = InForce();
  for (size_t i = 0; i < table.count; ++i) {
    const DataTypeRow& row = table.rows[i];
    fprintf(file, "%d\t%d\t%s\t%s\t%s\r\n", row.type, row.subtype, row.mime, row.extensions,
            row.accepted_extensions ? row.accepted_extensions : "");
  }
  fclose(file);
}

// Linear scan in table order that returns the first match. Because a -1 subtype matches any
// subtype, rows with a definite subtype must come first: (1,6) finds the msg row, (1,9) finds the
// (1,-1) row, and (58,5) falls through to the generic (58,-1) row near the end.
const DataTypeRow* FindDataTypeRow(int32_t type, int32_t subtype) {
  const Table& table = InForce();
  for (size_t i = 0; i < table.count; ++i) {
    const DataTypeRow& row = table.rows[i];
    if (row.type == type && (row.subtype == subtype || row.subtype == -1)) return &row;
  }
  return nullptr;
}

// The vector belongs to the table in force at the time of the call and stays readable until
// ResetDataTypeTable.
const std::vector<DataTypePair>* RowsAcceptingExtension(std::string_view ext) {
  return InForce().accepted->Find(ext);
}
