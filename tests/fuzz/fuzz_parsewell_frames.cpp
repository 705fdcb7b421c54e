// The pump's frame cutting over bytes from a device. The input's first byte picks the
// framing, the rest is a sequence of appends (a length byte, that many bytes, a byte
// that says which frames the taker refuses or that a pass stops early), each followed by
// a pass. No read may leave the buffer, every frame offered must be a whole payload
// (2 to 255 bytes), and the buffer must stay bounded whatever arrives.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "parsewell/frame_cutter.h"

using corvix::fuzzing::Input;
using corvix::parsewell::FrameCutter;
using corvix::parsewell::FrameKind;
using corvix::parsewell::Framing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const Framing framing = in.byte() & 1 ? Framing::Universal : Framing::Concatenated;
  FrameCutter cutter;
  std::atomic<bool> running{true};
  while (!in.empty()) {
    const size_t length = in.byte();
    const std::vector<uint8_t> chunk = in.take(length == 255 ? 4096 : length);
    const uint8_t policy = in.byte();
    cutter.append(chunk);
    size_t offered = 0;
    const FrameCutter::Take take = [&](FrameKind kind, std::span<const uint8_t> payload) {
      if (payload.size() < 2 || payload.size() > 255) std::abort();
      if (framing == Framing::Concatenated && kind == FrameKind::Response) std::abort();
      ++offered;
      if ((policy & 0x80) && offered > (policy & 0x07)) running = false;  // closed mid-pass
      return ((payload[0] ^ policy) & 0x03) != 0;
    };
    running = true;
    const FrameCutter::PassResult result = cutter.pass(framing, take, running);
    if (result.overflowed && !cutter.empty()) std::abort();
    // What stays after a pass: at most the limit, plus the append that took it past.
    if (!result.stopped && cutter.size() > FrameCutter::kMaxBufferSize + 4096) std::abort();
  }
  return 0;
}
