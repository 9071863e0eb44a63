// Test helpers for XMLObject trees: deep comparison, a check of printed
// text with xmllint, and the peak memory a parse takes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <woxa_core/xml_object.h>

namespace woxa_test {

inline std::vector<WoxaCore::AttributeInfo> Attributes(const WoxaCore::XMLObject& o) {
  std::vector<WoxaCore::AttributeInfo> out;
  o.EnumAttributes([&](const WoxaCore::AttributeInfo& a) { out.push_back(a); });
  return out;
}

inline std::vector<const WoxaCore::XMLObject*> Children(const WoxaCore::XMLObject& o) {
  std::vector<const WoxaCore::XMLObject*> out;
  o.EnumChildObjects([&](const WoxaCore::XMLObject& c) { out.push_back(&c); });
  return out;
}

// Same element names, attribute values and presence, children, recursively.
// Parse marks are compared only when withParseMarks.
inline ::testing::AssertionResult TreesEqual(const WoxaCore::XMLObject& a, const WoxaCore::XMLObject& b,
                                             bool withParseMarks = true, const std::string& path = "") {
  const std::string here = path + "/" + a.GetElementName().utf8_string();
  if (a.GetElementName() != b.GetElementName())
    return ::testing::AssertionFailure() << here << ": element " << b.GetElementName().utf8_string();
  const auto aa = Attributes(a), ba = Attributes(b);
  if (aa.size() != ba.size()) return ::testing::AssertionFailure() << here << ": attribute count";
  for (size_t i = 0; i < aa.size(); ++i) {
    const auto &x = aa[i], &y = ba[i];
    if (x.name != y.name || x.type != y.type || x.text != y.text || x.present != y.present ||
        (withParseMarks && x.parsed != y.parsed))
      return ::testing::AssertionFailure()
             << here << "@" << x.name.utf8_string() << ": \"" << x.text.utf8_string() << "\" (present "
             << x.present << ") vs \"" << y.text.utf8_string() << "\" (present " << y.present << ")";
  }
  const auto ac = Children(a), bc = Children(b);
  if (ac.size() != bc.size()) return ::testing::AssertionFailure() << here << ": child count";
  for (size_t i = 0; i < ac.size(); ++i) {
    auto r = TreesEqual(*ac[i], *bc[i], withParseMarks, here);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

// Exit status of `xmllint --noout` on the text.
inline int XmllintStatus(const std::string& text) {
  const std::string path = ::testing::TempDir() + "xmllint-" + std::to_string(getpid()) + ".xml";
  { std::ofstream(path, std::ios::binary) << text; }
  const std::string cmd = "xmllint --noout --nonet '" + path + "' 2>/dev/null";
  const int status = std::system(cmd.c_str());
  std::remove(path.c_str());
  return status;
}

inline std::string Utf8(const wxString& s) { return s.utf8_string(); }

// Peak resident growth (KiB) while a fresh Root parses doc; -1 when it
// cannot be measured. Measured in a child so that earlier tests do not hide
// it: the kernel starts a child's peak at its current size.
template <class Root>
long ParseGrowthKiB(const std::string& doc) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(pipeFds[0]);
    auto statusKiB = [](const char* key) {
      std::ifstream in("/proc/self/status");
      std::string line;
      while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
      return -1L;
    };
    const long before = statusKiB("VmRSS:");
    {
      Root root;
      root.FromXML(doc.data(), doc.size());
    }
    const long growth = statusKiB("VmHWM:") - before;
    const ssize_t written = write(pipeFds[1], &growth, sizeof growth);
    _exit(written == sizeof growth ? 0 : 1);
  }
  close(pipeFds[1]);
  long growth = -1;
  if (read(pipeFds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return growth;
}

}  // namespace woxa_test
