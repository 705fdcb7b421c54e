#include "parsewell/frame_cutter.h"

#include <algorithm>
#include <utility>

#include "kitbag/checksum.h"

namespace corvix::parsewell {

void FrameCutter::clear() {
  bytes_.clear();
  examined_ = 0;
  waiting_.clear();
}

FrameCutter::Verdict FrameCutter::judge(size_t position, size_t size, const Take& take, size_t& end) const {
  const uint8_t start = bytes_[position];
  const bool universal = framing_ == Framing::Universal;
  if (start != 0x55 && !(universal && start == 0xAA)) return Verdict::Next;
  if (position + 1 >= size) return Verdict::AtEnd;
  const size_t n = bytes_[position + 1];
  if (n < 2) return Verdict::Next;
  const size_t checkBytes = universal ? 2 : 1;
  const size_t last = position + 1 + n + checkBytes;  // the frame's last byte
  if (last >= size) return Verdict::Incomplete;
  const uint8_t* payload = bytes_.data() + position + 2;
  if (universal) {
    const uint16_t sent = static_cast<uint16_t>(payload[n] | (payload[n + 1] << 8));
    if (sent != crc16Swapped(payload, n)) return Verdict::Next;
  } else if (payload[n] != crc8(payload, n)) {
    return Verdict::Next;
  }
  const FrameKind kind = start == 0xAA ? FrameKind::Response : FrameKind::Data;
  if (!take(kind, std::span<const uint8_t>(payload, n))) return Verdict::Next;
  end = last + 1;
  return Verdict::Consumed;
}

FrameCutter::PassResult FrameCutter::pass(Framing framing, const Take& take, const std::atomic<bool>& running) {
  if (framing != framing_) {
    // What was judged under the other framing means nothing under this one.
    framing_ = framing;
    examined_ = 0;
    waiting_.clear();
  }
  const size_t size = bytes_.size();
  PassResult result;
  size_t cut = 0;     // bytes up to the end of the last consumed frame
  size_t skipTo = 0;  // the inside of a consumed frame is not looked at
  // Starts that were incomplete come first: they lie before every position not judged yet.
  const std::vector<size_t> old = std::exchange(waiting_, {});
  size_t nextOld = 0;
  size_t position = examined_;  // the next position not judged yet
  std::vector<size_t> kept;     // incomplete starts after the last consumed frame, in order

  const auto keepOld = [&] {
    for (; nextOld < old.size(); ++nextOld)
      if (old[nextOld] >= skipTo) kept.push_back(old[nextOld]);
  };
  const auto finish = [&](bool sizeCheck) {
    keepOld();
    examined_ = std::max(position, cut);
    waiting_ = std::move(kept);
    if (cut > 0) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(cut));
      examined_ -= cut;
      for (size_t& w : waiting_) w -= cut;  // all lie after the cut
      result.consumed = true;
    } else if (sizeCheck && bytes_.size() > kMaxBufferSize) {
      clear();
      result.overflowed = true;
    }
  };

  try {
    for (;;) {
      while (nextOld < old.size() && old[nextOld] < skipTo) ++nextOld;
      const bool fromOld = nextOld < old.size();
      if (!fromOld) {
        position = std::max(position, skipTo);
        if (position >= size) break;
      }
      if (!running.load(std::memory_order_relaxed)) {
        result.stopped = true;
        break;
      }
      const size_t at = fromOld ? old[nextOld] : position;
      size_t end = 0;
      const Verdict verdict = judge(at, size, take, end);  // a throw leaves `at` to judge again
      if (verdict == Verdict::AtEnd) break;                // only a new position can be last
      if (fromOld) ++nextOld; else ++position;
      if (verdict == Verdict::Incomplete) {
        kept.push_back(at);
      } else if (verdict == Verdict::Consumed) {
        kept.clear();  // earlier incomplete starts go with the cut
        cut = skipTo = end;
      }
    }
  } catch (...) {
    finish(false);
    throw;
  }
  finish(true);
  return result;
}

}  // namespace corvix::parsewell
