// Reading the metrics record (the payload of a metrics dispatch result) by
// byte offset: most of its regions belong to the modules that fill them and
// are opaque bytes in the core's declaration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "zorb_dispatch.h"

namespace WoxaPluginAm {

class MetricsRecordView {
 public:
  explicit MetricsRecordView(const EventDispatchResultMetrics& record) : record_(record) {}

  const EventDispatchResultMetrics& Record() const { return record_; }
  // A 64-bit signed word, a 32-bit signed int and an unsigned byte at offset.
  // An offset past the record reads 0.
  long long Word(size_t offset) const { return Read<int64_t>(offset); }
  int Int(size_t offset) const { return Read<int32_t>(offset); }
  unsigned Byte(size_t offset) const { return Read<uint8_t>(offset); }
  // A text stored in the record from offset, taken up to its NUL or to the
  // end of its reserved field of fieldBytes bytes, whichever comes first.
  std::string InlineText(size_t offset, size_t fieldBytes) const {
    if (offset >= sizeof record_) return std::string();
    const size_t room = sizeof record_ - offset;
    const char* text = Bytes() + offset;
    return std::string(text, strnlen(text, fieldBytes < room ? fieldBytes : room));
  }

 private:
  const char* Bytes() const { return reinterpret_cast<const char*>(&record_); }
  template <class T>
  T Read(size_t offset) const {
    T value{};
    if (offset <= sizeof record_ - sizeof value) std::memcpy(&value, Bytes() + offset, sizeof value);
    return value;
  }

  const EventDispatchResultMetrics& record_;
};

}  // namespace WoxaPluginAm
