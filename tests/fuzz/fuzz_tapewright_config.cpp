// The configuration block decoder over any bytes: it refuses or decodes without
// reading outside the input, its texts are valid UTF-8, and a decoded map encodes to a
// block that decodes and encodes to the same bytes again (texts aside, whose cut may
// fall inside a character).
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "tapewright/config_codec.h"

namespace tw = corvix::tapewright;

namespace {

bool validUtf8(const std::string& text) {
  return tw::decodeUtf8Lossy(text) == text;
}

void checkTexts(const tw::ConfigValue& value) {
  switch (value.kind()) {
    case tw::ConfigValue::Kind::Text:
      if (!validUtf8(value.text())) std::abort();
      break;
    case tw::ConfigValue::Kind::Map:
      for (const tw::ConfigEntry& entry : value.map()) checkTexts(entry.value);
      break;
    case tw::ConfigValue::Kind::Sequence:
      for (const tw::ConfigValue& item : value.sequence()) checkTexts(item);
      break;
    default:
      break;
  }
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The block without its text fields.
std::string numbers(std::string block) {
  std::memset(block.data() + 8, 0, 18);
  std::memset(block.data() + 56, 0, 32 + 128);
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tw::ConfigDecodeResult result = tw::decodeBinConfig({data, size});
  if (result.status == tw::ConfigDecodeStatus::UnsupportedVersion)
    tw::unsupportedConfigVersionMessage(result.version);
  if (size >= tw::kConfigUsedSize) {  // the version decoders alone, whatever the header says
    checkTexts(tw::decodeBinConfigV2({data, size}));
    checkTexts(tw::decodeBinConfigV3({data, size}));
  }
  if (result.status != tw::ConfigDecodeStatus::Decoded) return 0;
  if (size < tw::kConfigBlockSize) std::abort();
  checkTexts(result.config);

  const std::string first = tw::encodeBinConfig(result.config);
  const tw::ConfigDecodeResult again = tw::decodeBinConfig(bytes(first));
  if (first.size() != tw::kConfigBlockSize || again.status != tw::ConfigDecodeStatus::Decoded) std::abort();
  const std::string second = tw::encodeBinConfig(again.config);
  if (numbers(first) != numbers(second)) std::abort();
  return 0;
}
