// Decoding any bytes as a data block either fails cleanly or gives a block that
// encodes and decodes back to itself.
#include <cstdlib>
#include <exception>

#include "framevault/framevault.h"
#include "sigframe/flatbuffer_codec.h"

namespace {

bool sameSamples(const corvix::SigframeData& a, const corvix::SigframeData& b) {
  const auto& x = a.channelSamples.channels;
  const auto& y = b.channelSamples.channels;
  if (x.size() != y.size()) return false;
  for (size_t c = 0; c < x.size(); ++c) {
    if (x[c]->size() != y[c]->size()) return false;
    for (size_t i = 0; i < x[c]->size(); ++i)
      if (x[c]->at(i).rawData != y[c]->at(i).rawData ||
          x[c]->at(i).sampleIndex != y[c]->at(i).sampleIndex)
        return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static corvix::Framevault pool(4, 64);
  corvix::SigframeData frame;
  corvix::PooledSamples sink(pool);
  try {
    corvix::decodeSigframe(data, size, frame, sink);
  } catch (const std::exception&) {
    pool.releaseSigframe(std::make_shared<corvix::SigframeData>(std::move(frame)));
    return 0;
  }
  // Decoded values came from 32-bit fields, so encoding them again cannot overflow.
  const std::string again = corvix::encodeSigframe(frame);
  corvix::SigframeData second;
  corvix::NewSamples fresh;
  corvix::decodeSigframe(reinterpret_cast<const uint8_t*>(again.data()), again.size(), second, fresh);
  if (second.kindTag != frame.kindTag || second.channelMask != frame.channelMask ||
      second.deviceMac != frame.deviceMac || !sameSamples(frame, second))
    std::abort();
  pool.releaseSigframe(std::make_shared<corvix::SigframeData>(std::move(frame)));
  return 0;
}
