// Texts the dongle module reads from outside (transport monikers, device addresses) and
// a peer's connection-parameter values, over any bytes: the readers never read past the
// input, a moniker that parses is exactly its parts, and quoting for the shell keeps the
// text whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "stickport/dongle_names.h"

namespace sp = corvix::stickport;

namespace {

// What a POSIX shell makes of a single word: '...' stretches, "'" between double quotes,
// the rest literal.
std::string unquote(std::string_view word) {
  std::string out;
  for (size_t i = 0; i < word.size();) {
    if (word[i] == '\'') {
      const size_t end = word.find('\'', i + 1);
      if (end == std::string_view::npos) std::abort();
      out.append(word.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (word[i] == '"') {
      const size_t end = word.find('"', i + 1);
      if (end == std::string_view::npos) std::abort();
      out.append(word.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out.push_back(word[i++]);
    }
  }
  return out;
}

std::string hex4(uint16_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, value >>= 4) out[i] = digits[value & 0xF];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto moniker = sp::parseIndexedMoniker(text)) {
    if (text.find("+sco=") != std::string_view::npos) std::abort();
    if (moniker->forced != (!text.empty() && text.back() == '!')) std::abort();
    const std::string body = std::string(text.substr(0, text.size() - moniker->forced));
    const size_t colon = body.find(':');
    const size_t hash = body.find('#', colon);
    if (colon == std::string::npos || hash == std::string::npos) std::abort();
    // The ids read back as the fields written, whatever their case and leading zeros.
    std::string vendor = body.substr(0, colon), product = body.substr(colon + 1, hash - colon - 1);
    for (std::string* field : {&vendor, &product}) {
      for (char& c : *field) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
      while (field->size() > 4 && field->front() == '0') field->erase(0, 1);
      if (field->size() > 4) std::abort();
      field->insert(0, 4 - field->size(), '0');
    }
    if (vendor != hex4(moniker->vendor) || product != hex4(moniker->product)) std::abort();
    sp::UsbSlot slot{1, {static_cast<int64_t>(moniker->index % 128) + 1}};
    if (sp::translatedBody(slot, moniker->forced).find(':') != std::string::npos) std::abort();
  }

  if (const auto mac = sp::logMacOfAddress(text)) {
    if (mac->size() != 17) std::abort();
  }

  const std::string quoted = sp::shellQuoted(text);
  if (text.find('\0') == std::string_view::npos && unquote(quoted) != text) std::abort();

  sp::dongleLoopThreadName(text);
  sp::scanRelatedText(text);

  if (size >= 16) {
    int64_t latency, timeout;
    std::memcpy(&latency, data, 8);
    std::memcpy(&timeout, data + 8, 8);
    if (sp::connectionParametersAcceptable(latency, timeout) &&
        (latency < 0 || latency > 499 || timeout < 10 || timeout > 3200 || 2 * timeout <= 3 * (1 + latency)))
      std::abort();
  }
  return 0;
}
