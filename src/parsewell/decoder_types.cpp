/*
 * Names a kind code, falling back to decimal digits for unnamed codes.
 */
#include "parsewell/decoder_types.h"

#include "sigframe/kindtag.h"

namespace corvix::parsewell {

std::string kindTypeName(int64_t code) {
  const char* name = kindtagName(code);
  return name ? std::string(name) : std::to_string(code);
}

}  // namespace corvix::parsewell
