// RawQueue: the bounded queue of raw notification payloads between a device link (and
// its overflow recovery), which put them in, and the data context's pump, which takes
// them out. Its Python face offers the operations of queue.Queue (kitbag module).
//
// Payloads are copied into slots the queue keeps and swapped out to the taker: a
// producer and a consumer that reuse their buffers cost no allocation once warm.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kitbag/bounded_fifo.h"
#include "pyutil/export.h"

namespace corvix::kitbag {

using Packet = std::vector<uint8_t>;

class CORVIX_EXPORT RawQueue final : public BoundedFifo<Packet> {
 public:
  explicit RawQueue(size_t maxsize) : BoundedFifo<Packet>(maxsize) {}

  // Copies `payload` in; false when no room came in time.
  bool putPacket(std::span<const uint8_t> payload, const Wait& wait) {
    return put([payload](Packet& slot) { slot.assign(payload.begin(), payload.end()); }, wait);
  }
  // The oldest payload into `out`, whose old buffer the queue keeps for a later put.
  bool takePacket(Packet& out, const Wait& wait) {
    return get([&out](Packet& slot) { out.swap(slot); }, wait);
  }
  // Waiting payloads swapped out to next(Packet& payload) in order, each counted done;
  // see getDone.
  template <typename Next>
  size_t takePacketsDone(size_t limit, Next&& next) {
    return getDone(limit, std::forward<Next>(next));
  }
};

}  // namespace corvix::kitbag
