// A batch that never leaves the process, kept between the batching step and delivery in
// place of its FlatBuffers encoding: the batch block's fields, its MAC, the sample count of
// each channel list and the samples, channel after channel, as one record whose values
// are those the encoding would hold (narrowAsEncoded).
//
// Records are cut one after another out of shared slabs. Under sustained input the pump
// decodes a whole burst before it delivers any of it, so every batch of the burst is held
// at once; held as blocks (a block, its MAC, a list object and a sample array per channel)
// they cost the allocator more than everything else the pump does, while a slab serves
// many records with one allocation.
//
// Contract
// - KeptBatchWriter is used by one thread at a time (the batching step, under the
//   decoder's lock). A record is immutable once made and may be read and dropped on any
//   thread: a slab counts its records atomically and goes with the last of them.
// - Reading a record does not consume it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pyutil/export.h"
#include "sigframe/block_view.h"
#include "sigframe/sigframe_data.h"

namespace corvix::parsewell {

class KeptSlab;

class CORVIX_EXPORT KeptBatch {
 public:
  KeptBatch() = default;
  KeptBatch(KeptBatch&& other) noexcept;
  KeptBatch& operator=(KeptBatch&& other) noexcept;
  KeptBatch(const KeptBatch&) = delete;
  KeptBatch& operator=(const KeptBatch&) = delete;
  ~KeptBatch();

  explicit operator bool() const { return record_ != nullptr; }

  // The block's fields and MAC into `block`, reset first (its channel list emptied in
  // place); the stream-start anchors stay at a reset block's values.
  void fieldsInto(SigframeData& block) const;
  // The batch read in place, its stream-start anchors at a reset block's values.
  BlockView view() const;
  size_t sampleCount() const;
  // Throws what decoding its encoding would throw (checkAsDecoded), from what the writer
  // found when it kept it.
  void checkAsDecoded() const;
  // The channel lists into `block`: new plain lists, appended to its channel list. The
  // first time, the lists are lent the record's own samples, which they may change; later
  // calls copy them.
  void samplesInto(SigframeData& block);

 private:
  friend class KeptBatchWriter;
  struct Record;
  KeptBatch(KeptSlab* slab, Record* record) : slab_(slab), record_(record) {}
  void release();

  KeptSlab* slab_ = nullptr;
  Record* record_ = nullptr;
  bool lent_ = false;
};

class CORVIX_EXPORT KeptBatchWriter {
 public:
  KeptBatchWriter() = default;
  KeptBatchWriter(const KeptBatchWriter&) = delete;
  KeptBatchWriter& operator=(const KeptBatchWriter&) = delete;
  ~KeptBatchWriter();

  // A record of `block`'s fields and MAC (its channel lists are not looked at) and, for
  // each of `lists`, its samples [from, to) as far as it has them. `block` is narrowed in
  // place. Throws what encodeSigframe throws for such a block; nothing is kept then.
  KeptBatch keep(SigframeData& block, std::span<const SharedChannel> lists, size_t from, size_t to);

 private:
  // Room for `bytes` more in the current slab, or a new slab; the writer's own count of
  // the slab is kept until the slab is left behind.
  unsigned char* take(size_t bytes);
  // Gives back the counts of the current slab that no record took.
  void leaveSlab();

  KeptSlab* slab_ = nullptr;
  size_t used_ = 0;
  size_t handed_ = 0;  // counts of the slab handed to records
  // The last MAC and kind checked as a decoder would, and the outcome.
  bool checked_ = false, checkedDecodes_ = false;
  uint8_t checkedKind_ = 0;
  std::string checkedMac_;
};

}  // namespace corvix::parsewell
