#include "json/Utf8.h"

namespace quorvane {

size_t BadUtf8RunLength(const char* p, const char* end) {
  const unsigned lead = static_cast<unsigned char>(p[0]);
  size_t continuations = 0;
  // The range of the second byte; the bounds other than 0x80 and 0xBF rule out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned low = 0x80;
  unsigned high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead == 0xE0) {
    continuations = 2;
    low = 0xA0;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xED) high = 0x9F;
  } else if (lead == 0xF0) {
    continuations = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;  // never the start of a character
  }
  const auto available = static_cast<size_t>(end - p);
  size_t length = 1;
  while (length <= continuations && length < available) {
    const unsigned byte = static_cast<unsigned char>(p[length]);
    if (byte < low || byte > high) break;
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace quorvane
