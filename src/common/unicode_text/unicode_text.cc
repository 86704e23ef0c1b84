/*
 * Lower-cases by way of ICU's UTF-16 string; names are trimmed first.
 */
#include "src/common/unicode_text/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "src/common/unicode_space.h"

namespace corvane::common {

std::string LowerCaseFull(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language: Turkish rules would turn
  // "I" into a dotless i.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string NormalizedName(std::string_view text) {
  return LowerCaseFull(TrimUnicodeSpace(text));
}

}  // namespace corvane::common
