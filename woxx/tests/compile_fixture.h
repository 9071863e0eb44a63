// Runs the compiler in-process over a document held in memory and keeps
// what it produced (tables, diagnostics) for the test to look at.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pinfo.h"
#include "woxc_compiler.h"

namespace woxx_test {

class Compiled {
 public:
  explicit Compiled(const std::string& xml, const std::string& dir = "/nonexistent") {
    woxc_build_case_tables();
    BIO* in = BIO_new_mem_buf(xml.data(), static_cast<int>(xml.size()));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    rc = woxc_compile(dir.c_str(), in, &hdr, &kept);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    BIO_free(in);
  }
  ~Compiled() {
    if (rc == 0 && written) {
      woxc_release_kept(&kept);
    } else if (rc == 0) {
      // The writer is what releases the tables.
      FILE* f = fopen("/dev/null", "wb");
      testing::internal::CaptureStdout();
      woxx_write_filters(&hdr, f);
      testing::internal::GetCapturedStdout();
      fclose(f);
      woxc_release_kept(&kept);
    }
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  template <typename T>
  std::vector<T> Vec(const void* p, int n) const {
    const T* t = static_cast<const T*>(p);
    return n > 0 ? std::vector<T>(t, t + n) : std::vector<T>();
  }
  std::vector<woxc::PacketRule> Rules() const {
    return Vec<woxc::PacketRule>(hdr.pfilter->pktrules.data, hdr.pfilter->pktrules.count);
  }
  std::vector<woxc::LogPolicy> Policies() const { return Vec<woxc::LogPolicy>(hdr.logrules, hdr.nlogrules); }
  std::vector<woxc::Instruction> Insns() const { return Vec<woxc::Instruction>(hdr.fconf->insns, hdr.fconf->ninsns); }
  std::vector<woxc::AppType> AppTypes() const { return Vec<woxc::AppType>(hdr.fconf->v1856, hdr.fconf->n1848); }
  std::vector<woxc::PortRange> Ports() const {
    return Vec<woxc::PortRange>(hdr.pfilter->v112.data, hdr.pfilter->v112.count);
  }
  std::vector<woxc::AddrEntry> Masked() const {
    return Vec<woxc::AddrEntry>(hdr.pfilter->v128.data, hdr.pfilter->v128.count);
  }
  std::vector<woxc::Mac> Macs() const { return Vec<woxc::Mac>(hdr.pfilter->v48.data, hdr.pfilter->v48.count); }
  std::vector<woxc::IfConf> IfConfs() const {
    return Vec<woxc::IfConf>(hdr.pfilter->ifconfs.data, hdr.pfilter->ifconfs.count);
  }
  uint32_t Setting(int id) const { return hdr.settings[id]; }

  // Writes the blob to `path` (as woxc would, without the rename); false when
  // the writer failed.
  bool WriteTo(const std::string& path) {
    if (rc != 0 || written) return false;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    testing::internal::CaptureStdout();
    const int wrc = woxx_write_filters(&hdr, f);
    testing::internal::GetCapturedStdout();
    written = true;
    return fclose(f) == 0 && wrc == 0;
  }

  // Writes the blob and reads it back with the reader: the header of the
  // read blob, whose pointers lead into `blob`. The compiled records are
  // released by the writer, so only the read form is left afterwards.
  const woxc_blob_header* ReadBack() {
    if (rc != 0 || written) return written ? reinterpret_cast<const woxc_blob_header*>(blob.data()) : nullptr;
    FILE* f = tmpfile();
    testing::internal::CaptureStdout();
    const int wrc = woxx_write_filters(&hdr, f);
    testing::internal::GetCapturedStdout();
    written = true;
    fseek(f, 0, SEEK_END);  // the writer ends on its header rewrite
    const long size = ftell(f);
    blob.assign(static_cast<size_t>(size) / 8 + 1, 0);
    rewind(f);
    const size_t got = fread(blob.data(), 1, static_cast<size_t>(size), f);
    fclose(f);
    const int rrc = wrc == 0 && got == static_cast<size_t>(size) ? woxx_read_filters(got, blob.data()) : -2;
    if (rrc != 0) ADD_FAILURE() << "blob write " << wrc << " size " << size << " read " << rrc;
    if (rrc != 0) return nullptr;
    return reinterpret_cast<const woxc_blob_header*>(blob.data());
  }

  int rc;
  std::string out, err;
  woxc_blob_header hdr{};
  woxc_kept kept{};
  bool written = false;
  std::vector<uint64_t> blob;  // the read-back blob, 8-byte aligned
};

// A document: the given body inside <fset> with the agent port set.
inline std::string Doc(const std::string& body) {
  return "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n" + body + "\n</fset>\n";
}

}  // namespace woxx_test
