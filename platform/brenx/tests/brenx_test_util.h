// Test helpers: the standard test string, sealed pattern files, an engine
// handle with callbacks that record every object, and a file-backed I/O
// plug-in whose slots tests can break.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brenx.h"
#include "pattern_file.h"

namespace brenx_test {

// Built from parts so no source file holds the string itself.
inline std::string Eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-" + "ANTIVIRUS-" + "TEST-FILE!$H+H*";
}

// Each byte becomes two lowercase digits, high nibble first, so byte 0x4a gives "4a" and an empty
// string gives an empty result; PatternBody's sig lines take this form.
inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  // The temporary stream truncates any existing file, writes the bytes unchanged and closes at the
  // end of the statement; a failed open or write is not reported.
  std::ofstream(p, std::ios::binary) << data;
}

// A pattern file body (without checksum) for a family and version.
inline std::string PatternBody(const std::string& family, uint32_t version, const std::vector<std::string>& types,
                               const std::vector<std::string>& sigs) {
  // The header lines come first in a fixed order, then every type line and every sig line in the
  // order given, each ending in a newline.
  std::string b = "BRENX-PATTERN 1\nfamily " + family + "\nversion " + std::to_string(version) + "\n";
  for (const auto& t : types) b += "type " + t + "\n";
  for (const auto& s : sigs) b += "sig " + s + "\n";
  return b;
}

// The checksum line is computed over these exact body bytes, so the body must be complete before
// it is sealed.
inline std::string Sealed(const std::string& body) { return body + brenx::PatternChecksumLine(body); }

inline std::filesystem::path WritePattern(const std::filesystem::path& dir, const std::string& family,
                                          uint32_t version, const std::vector<std::string>& types,
                                          const std::vector<std::string>& sigs) {
  char num[8];
  // The file suffix is version / 100 mod 1000, zero-padded to three digits: 100100 gives 1001,
  // then 1, then "001", so the file is named family + "001"; the mod keeps it to three digits,
  // which fits the buffer with its NUL.
  snprintf(num, sizeof num, "%03u", (version / 100) % 1000);
  auto p = dir / (family + num);
  WriteFile(p, Sealed(PatternBody(family, version, types, sigs)));
  return p;
}

inline const std::vector<std::string>& DefaultTypes() {
  static const std::vector<std::string> t = {"2 25 Test_Virus", "2 25 Virus", "25 25 Joke", "2 25 Spyware"};
  return t;
}

// One object as the process-file callback saw it.
struct Seen {
  int status, layer, time, action;
  std::string path;  // enclosing names and own name joined by '/'
  std::vector<std::string> names;
  std::vector<int> sources;
  int level = 0;
};

struct Recorder {
  std::vector<Seen> seen;
  int ask_action = VS_ACTION_NONE;  // written back at time 1 for detections
  int time2_return = 0;
  int stop_after = -1;  // return -88 at time 1 of this object index
  std::vector<int> adv_ids;

  static int OnObject(void* user, VSCallbackRecord* rec, int time, int* action) {
    auto* self = static_cast<Recorder*>(user);
    // The Seen is filled before any write-back, so its action is the value the engine passed in.
    Seen s{rec->status, rec->layer, time, *action, {}, {}, {}};
    // At most VS_MAX_LAYER enclosing names are joined, each followed by '/', so a member "e.com"
    // one layer inside "/t/a.tar" is recorded as "/t/a.tar/e.com".
    for (int i = 0; i < rec->layer && i < VS_MAX_LAYER; ++i) s.path += std::string(rec->layers[i].name) + "/";
    s.path += rec->file_name;
    if (rec->status > 0 && rec->virus) {
      s.level = rec->virus->level;
      for (int i = 0; i < rec->virus->count; ++i) {
        s.names.push_back(rec->virus->detections[i].rule_name);
        s.sources.push_back(rec->virus->detections[i].source);
      }
    }
    self->seen.push_back(s);
    if (time == VS_TIME_SCANNED) {
      // seen.size() counts every recorded call at any time, the current one included, so
      // stop_after 0 stops at the first time-1 call; a stopped object gets no action written back.
      if (self->stop_after >= 0 && self->seen.size() > static_cast<size_t>(self->stop_after)) return VS_RC_STOP_SCAN;
      // Only detected objects get ask_action; every other object keeps the action the engine
      // offered.
      if (rec->status > 0) *action = self->ask_action;
      return 0;
    }
    // time2_return is answered only at VS_TIME_ACTION1_DONE; every other time gets 0.
    return time == VS_TIME_ACTION1_DONE ? self->time2_return : 0;
  }
  static int OnAdv(void* user, VSAdvFileInfo* chain, void*) {
    // Each id in the linked chain is recorded in order; a null chain records nothing.
    for (; chain; chain = chain->next) static_cast<Recorder*>(user)->adv_ids.push_back(static_cast<int>(chain->id));
    return 0;
  }

  // Only time-1 entries count, so an object reported again at later times is listed once.
  std::vector<Seen> Detections() const {
    std::vector<Seen> out;
    for (const auto& s : seen)
      if (s.time == VS_TIME_SCANNED && s.status > 0) out.push_back(s);
    return out;
  }
  // The first matching entry is returned; without a time argument only the time-1 entries match.
  const Seen* Find(const std::string& path, int time = VS_TIME_SCANNED) const {
    for (const auto& s : seen)
      if (s.path == path && s.time == time) return &s;
    return nullptr;
  }
};

// A handle loaded with the family from dir, callbacks on rec.
class Engine {
 public:
  // The callbacks are static: the Recorder reaches them only through the user argument of each
  // scan, and rec here only decides whether they are registered. A null family skips the pattern
  // load.
  Engine(const std::filesystem::path& dir, Recorder* rec, const char* family = "brx$vpn.") {
    EXPECT_EQ(VSInit(0, "TST", 0, &h_), 0);
    EXPECT_EQ(VSSetPatternPath(h_, dir.c_str()), 0);
    if (family) {
      VSPatternLoadInfo info{};
      info.size = sizeof info;
      EXPECT_EQ(VSReadVirusPattern(h_, 0, family, &info), 0);
    }
    if (rec) {
      EXPECT_EQ(VSSetProcessFileCallBackFunc(h_, Recorder::OnObject), 0);
      EXPECT_EQ(VSSetAdvFileInfoCallBackFunc(h_, Recorder::OnAdv), 0);
    }
  }
  // The handle is quit once, here; copying is deleted so no second object quits it again.
  ~Engine() { VSQuit(h_); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  VSCTYPE h() const { return h_; }

  int ScanPath(const std::string& path, Recorder* rec) {
    // The path serves as both target fields, with no resource, so the engine opens the file
    // itself.
    VSScanTarget t{path.c_str(), path.c_str(), nullptr, VS_RT_FILE};
    return VSScanResource(h_, &t, rec);
  }

 private:
  VSCTYPE h_ = 0;
};

// A file-backed plug-in in the daemon's layout; tests clear or break slots.
struct FilePlugin {
  int fd = -1;
  std::string path;
  std::string replaced;      // content handed over through cf_Replace
  bool deleted = false;
  int32_t lie_size = -1;     // getsize answers this when >= 0
  bool over_count = false;   // read reports more than asked
  bool fail_seek = false;
  VSIOPlugIn rec{};

  explicit FilePlugin(const std::string& p) : path(p) {
    fd = open(p.c_str(), O_RDONLY);
    rec.header = 72;
    // Every callback casts context back to this object, so it must outlive any resource opened
    // over rec; copies are deleted so that pointer stays valid.
    rec.context = this;
    rec.cf_GetSize = [](void* c, int32_t* s) -> int32_t {
      auto* self = static_cast<FilePlugin*>(c);
      *s = self->lie_size >= 0 ? self->lie_size : static_cast<int32_t>(lseek(self->fd, 0, SEEK_END));
      return 0;
    };
    rec.cf_Seek = [](void* c, int32_t off, int32_t* pos, int32_t whence) -> int32_t {
      auto* self = static_cast<FilePlugin*>(c);
      if (self->fail_seek) return -1;
      off_t r = lseek(self->fd, off, whence);
      if (r < 0) return -1;
      *pos = static_cast<int32_t>(r);
      return 0;
    };
    rec.cf_Read = [](void* c, char* buf, uint32_t len, uint32_t* got) -> int32_t {
      auto* self = static_cast<FilePlugin*>(c);
      ssize_t n = read(self->fd, buf, len);
      if (n < 0) return -1;
      *got = static_cast<uint32_t>(n) + (self->over_count ? len + 1 : 0);
      return 0;
    };
    rec.cf_Replace = [](void* c, void* res) -> int32_t {
      auto* self = static_cast<FilePlugin*>(c);
      // A null resource marks the file deleted and leaves replaced untouched.
      if (!res) {
        self->deleted = true;
        return 0;
      }
      auto* r = static_cast<VSResource*>(res);
      // The resource is rewound before its content is copied; replaced is cleared only after that
      // succeeds, and a later read failure leaves it partly filled.
      if (VSLseekResource(r, 0, 0) < 0) return -1;
      char buf[1024];
      uint16_t n = 0;
      self->replaced.clear();
      for (;;) {
        if (VSReadResource(r, buf, sizeof buf, &n) < 0) return -1;
        // The loop copies 1024-byte chunks and ends at the first read that returns zero bytes.
        if (n == 0) break;
        self->replaced.append(buf, n);
      }
      return 0;
    };
  }
  ~FilePlugin() {
    // A failed open leaves fd at -1, so nothing is closed and the callbacks' lseek and read calls
    // fail.
    if (fd >= 0) close(fd);
  }
  FilePlugin(const FilePlugin&) = delete;
  FilePlugin& operator=(const FilePlugin&) = delete;
};

// Scans the plug-in's file through a resource opened over the plug-in.
inline int ScanThroughPlugin(VSCTYPE h, FilePlugin* plug, Recorder* rec) {
  VSResource* res = nullptr;
  int rc = VSOpenResource(&plug->rec, VS_RT_IOPLUGIN, VS_MODE_READ, 0, 0, &res);
  // A failed open is returned as it is, without a scan.
  if (rc) return rc;
  VSScanTarget t{plug->path.c_str(), plug->path.c_str(), res, VS_RT_IOPLUGIN};
  rc = VSScanResource(h, &t, rec);
  // The resource is closed whatever the scan returned.
  VSCloseResource(res);
  return rc;
}

// A 12 + 48 x count block as the daemon builds it.
inline std::string ListBlock(uint16_t source, const std::string& object, const std::string& name, uint32_t crc = 0) {
  // The block is zero-filled: a 12-byte header (size, count 1, version, source) and one 48-byte
  // entry holding the crc at 12, the object's SHA-1 at 16 to 36, the action at 36 and the name at
  // 40. Values are copied in host byte order.
  std::string b(12 + 48, '\0');
  uint32_t hdr = 12, count = 1, action = 2;
  uint16_t version = 1;
  memcpy(&b[0], &hdr, 4);
  memcpy(&b[4], &count, 4);
  memcpy(&b[8], &version, 2);
  memcpy(&b[10], &source, 2);
  memcpy(&b[12], &crc, 4);
  SHA1(reinterpret_cast<const uint8_t*>(object.data()), object.size(), reinterpret_cast<uint8_t*>(&b[16]));
  memcpy(&b[36], &action, 4);
  // Names are cut to 17 bytes; the entry's remaining bytes stay zero.
  memcpy(&b[40], name.c_str(), std::min<size_t>(name.size(), 17));
  return b;
}

// A reputation handle's callbacks: verdict is the bucket's byte, fail
// makes the query fail; the counters count the calls.
struct Cloud {
  // These statics are shared by every handle and test and are never reset here, so callers set
  // verdict and fail themselves.
  static inline int verdict = 1, fail = 0, queries = 0, frees = 0, enums = 0;
  static int Query(void*, uint32_t kind, const uint8_t*, uint32_t len, uint8_t** bucket, uint32_t* size, uint32_t,
                   void**) {
    ++queries;
    // A call is counted even when it fails; only a SHA-1 query with a 20-byte key gets a one-byte
    // bucket.
    if (fail || kind != VS_NUBRA_QUERY_SHA1 || len != 20) return -2;
    *bucket = static_cast<uint8_t*>(malloc(1));
    **bucket = static_cast<uint8_t>(verdict);
    *size = 1;
    return 0;
  }
  static int Free(void*, uint8_t* b) {
    ++frees;
    // This frees the buffer Query allocated with malloc.
    free(b);
    return 0;
  }
  // The comma operator counts the call and returns 0 without writing either output.
  static int Lcrc(void*, uint8_t**, uint32_t*) { return ++enums, 0; }
};

// Runs the archive maker: tests/make_archive.py <out> [kind] <name=content>...
inline void MakeArchive(const std::filesystem::path& out, const std::string& entries) {
  // Only the output path is quoted, so the shell splits entries into separate arguments; a nonzero
  // exit stops the calling test through the ASSERT.
  std::string cmd = std::string("/usr/bin/python3 ") + BRENX_TEST_DIR + "/make_archive.py '" + out.string() + "' " + entries;
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

}  // namespace brenx_test
