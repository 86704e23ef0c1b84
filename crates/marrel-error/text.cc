/*
 * Decodes UTF-8 one sequence at a time and rebuilds text from the results, copying valid sequences
 * unchanged and replacing bad bytes one by one.
 */
#include "crates/marrel-error/text.h"

namespace marrel {

// `at` must be below bytes.size() on entry, since the lead byte is read first.
char32_t DecodeUtf8(std::string_view bytes, size_t& at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  size_t length = 0;
  char32_t c = 0, min = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead >> 5) == 0x6) {
    length = 2, c = lead & 0x1f, min = 0x80;
  } else if ((lead >> 4) == 0xe) {
    length = 3, c = lead & 0x0f, min = 0x800;
  } else if ((lead >> 3) == 0x1e) {
    length = 4, c = lead & 0x07, min = 0x10000;
  }
  bool valid = length != 0 && at + length <= bytes.size();
  for (size_t k = 1; valid && k < length; ++k) {
    const auto b = static_cast<unsigned char>(bytes[at + k]);
    valid = (b >> 6) == 0x2;
    c = (c << 6) | (b & 0x3f);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF: C0 AF decodes to 0x2F, below the
  // two-byte minimum of 0x80.
  valid = valid && c >= min && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
  if (!valid) {
    ++at;
    return 0xfffd;
  }
  at += length;
  return c;
}

std::string LossyUtf8(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const size_t start = i;
    const char32_t c = DecodeUtf8(bytes, i);
    // A genuine U+FFFD in the input advances by three bytes and a failure by one, which tells the
    // two apart.
    if (c == 0xfffd && !(i - start == 3 && bytes.substr(start, 3) == "\xef\xbf\xbd")) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace marrel
