// Helpers for the text-primitive tests: byte strings, units of a mode, and
// running a stream decoder whole or in pieces.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "bt_text.h"

using Bytes = std::string;

inline const uint8_t* U8(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// ASCII (or Latin-1) text as units of a mode.
inline Bytes InMode(const std::string& ascii, uint32_t mode) {
  if (mode == 0) return ascii;
  Bytes out;
  for (unsigned char c : ascii) {
    if (mode == 1) {
      out.push_back(char(c));
      out.push_back('\0');
    } else {
      out.push_back('\0');
      out.push_back(char(c));
    }
  }
  return out;
}

// A stream step: (source, length, output, in/out length, final) -> consumed.
using StreamStep = std::function<uint32_t(const uint8_t*, uint32_t, uint8_t*, uint32_t*, bool)>;

// Feeds `input` in pieces of `piece` bytes, re-offering what a call leaves
// unconsumed, as a scanner reading a stream window by window does.
inline Bytes DecodeInPieces(const StreamStep& step, const Bytes& input, size_t piece) {
  Bytes pending, output;
  size_t offered = 0;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    const size_t take = std::min(piece, input.size() - offered);
    pending += input.substr(offered, take);
    offered += take;
    const bool final_flag = offered == input.size();
    Bytes out(pending.size() * 4 + 16, '\0');
    uint32_t out_len = uint32_t(out.size());
    const uint32_t used = step(U8(pending), uint32_t(pending.size()), reinterpret_cast<uint8_t*>(out.data()), &out_len,
                               final_flag);
    output.append(out.data(), out_len);
    pending.erase(0, used);
    if (final_flag) return output;
  }
  return output;
}

inline Bytes DecodeWhole(const StreamStep& step, const Bytes& input) {
  return DecodeInPieces(step, input, input.size() ? input.size() : 1);
}
