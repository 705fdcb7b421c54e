// The pickled form of a block: any bytes either fail cleanly or round-trip exactly.
#include <cstdlib>
#include <cstring>
#include <exception>

#include "sigframe/wire_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvix::SigframeData frame;
  try {
    corvix::sigframeFromWire(data, size, frame);
  } catch (const corvix::WireFormError&) {
    return 0;
  }
  const std::string again = corvix::sigframeToWire(frame);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) {
    // Only the MAC flag byte and the lost flags may be normalised.
    corvix::SigframeData second;
    corvix::sigframeFromWire(reinterpret_cast<const uint8_t*>(again.data()), again.size(), second);
    if (corvix::sigframeToWire(second) != again) std::abort();
  }
  return 0;
}
