// The pump's accumulation buffer (_concatDataBuffer) and the cutting of frames out of it.
//
// Two framings:
// - concatenated: 0x55, n, n payload bytes, CRC-8/SMBUS of the payload (n + 3 bytes);
// - universal stream: 0x55 (data) or 0xAA (response), n, payload, CRC-16/MODBUS of the
//   payload high byte first (n + 4 bytes).
// A frame needs n >= 2. Frames follow each other without alignment and may arrive split
// over several appends; bytes between frames are skipped.
//
// A pass walks the bytes in order and offers every frame whose check holds to the
// caller's `take`. A frame taken is consumed: the walk goes on after it, and at the end of
// the pass everything up to the end of the last consumed frame is cut away (stray bytes
// and frames not taken before it go too). A frame not taken is passed over byte by byte,
// since a check that holds by chance may hide a real frame inside it. A pass that
// consumes nothing and leaves more than kMaxBufferSize bytes empties the buffer.
//
// Each byte position is judged once. A position that starts no frame, a length below 2, a
// failing check and a frame offered (taken or not) are final; only the start of a frame
// that is not complete yet is looked at again, by a later pass, once its bytes are there.
// So passes cost time in proportion to the bytes appended, however long an incomplete
// frame or a run of frames nobody takes stays in the buffer, and no frame is offered twice.
//
// Not thread-safe: the owner's lock guards it. append() and clear() may come between passes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "pyutil/export.h"

namespace corvix::parsewell {

enum class Framing { Concatenated, Universal };
enum class FrameKind { Data, Response };

class CORVIX_EXPORT FrameCutter {
 public:
  static constexpr size_t kMaxBufferSize = 65536;

  // What one pass did.
  struct PassResult {
    bool consumed = false;      // at least one frame was taken, and cut away
    bool overflowed = false;    // nothing taken and over kMaxBufferSize: the buffer was emptied
    bool stopped = false;       // `running` was found false before the end
  };
  // Offered each valid frame in order; true takes (consumes) it. The payload is valid for
  // the call only.
  using Take = std::function<bool(FrameKind kind, std::span<const uint8_t> payload)>;

  void append(std::span<const uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void clear();
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // One pass over what has not been judged yet. Stops at the next position once `running`
  // is false, keeping the cut of what it consumed so far. What `take` throws comes out
  // after the cut of the frames consumed before that one, which the next pass judges again.
  PassResult pass(Framing framing, const Take& take, const std::atomic<bool>& running);

 private:
  enum class Verdict { Next, Incomplete, AtEnd, Consumed };
  Verdict judge(size_t position, size_t size, const Take& take, size_t& end) const;

  std::vector<uint8_t> bytes_;
  Framing framing_ = Framing::Concatenated;
  // Every position below examined_ has been judged, or is in waiting_: starts of frames
  // that were incomplete, in order. A frame is at most 259 bytes, so waiting_ stays short.
  size_t examined_ = 0;
  std::vector<size_t> waiting_;
};

}  // namespace corvix::parsewell
