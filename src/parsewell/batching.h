// The batching step (sendSigframe): whole batches cut out of a stream descriptor, encoded
// as data blocks or kept as what their encoding would hold, and what one decoder call
// leaves for the pump to hand on once the decoder's lock is released (the batches, texts
// for the pump's error callback, universal-stream answers for the link).
//
// Contract: BatchCutter and BatchingSink run with the decoder's lock held, like the
// decoder that calls them; they make no Python object and never take the interpreter
// lock. Delivery (which runs the data callback) never happens here, so a data callback
// may read the context, which takes the decoder's lock, without a deadlock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parsewell/decoder_log.h"
#include "parsewell/decoder_state.h"
#include "parsewell/kept_batch.h"
#include "parsewell/package_decoder.h"
#include "pyutil/export.h"
#include "sigframe/sigframe_data.h"

namespace corvix::parsewell {

// One batch of a parse-result queue item: its FlatBuffers encoding, or, where the batch
// never has to be bytes (the context's own native queue), the batch kept as that encoding
// would rebuild it. A kept batch is encoded only where bytes are asked for: a Python
// queue, or ParseResultQueue.get.
struct ParsedBatch {
  KeptBatch kept;
  std::string encoded;  // when nothing is kept
};

// One parse-result queue item: the batches one sendSigframe call cut, oldest samples
// first, all of one stream.
using ParsedItem = std::vector<ParsedBatch>;

class CORVIX_EXPORT BatchCutter {
 public:
  // Cuts every whole batch of the descriptor's batch size (`_minPackageSampleCount`
  // samples per channel, counted on channel 0) and appends them to `items` as one item,
  // encoded when `encode` is set and as narrowed blocks otherwise; the samples after the last whole batch stay in the descriptor, which then
  // holds one list per channel. A channel shorter than channel 0 gives shorter batch lists
  // (nothing is filled in); a longer one keeps its surplus. A batch block carries the
  // descriptor's MAC, kind, rate, channel count, package and batch sizes and loss count, and a reset
  // block's values otherwise. A batch that cannot be encoded (or narrowed: the same
  // refusal) is logged and left out. A
  // batch size below 1 takes everything held as one batch; so does `whole`, which leaves
  // nothing behind however short the batch. Throws std::length_error, the descriptor's
  // samples gone, when it holds fewer channel lists than its channel count.
  void cut(SigframeData& frame, DecoderLog& log, std::vector<ParsedItem>& items, bool encode, bool whole = false);

 private:
  SigframeData block_;  // the batch block, its lists (to encode) kept with their storage
  KeptBatchWriter keeper_;
};

struct DecoderOutput {
  // Batches go out encoded, for a queue that holds bytes.
  bool encodeBatches = false;
  std::vector<ParsedItem> items;
  std::vector<std::string> errors;
  std::vector<std::vector<uint8_t>> responses;

  bool empty() const { return items.empty() && errors.empty() && responses.empty(); }
  void clear() {
    items.clear();
    errors.clear();
    responses.clear();
  }
  // The decoder's error callback, collecting into `errors`.
  ErrorCallback errorCollector() {
    return [this](std::string_view text) { errors.emplace_back(text); };
  }
};

// The decoder's BatchSink for a context with a parse-result queue: while the context is
// transferring, whole batches go to `out`; otherwise the samples wait in the descriptor.
class CORVIX_EXPORT BatchingSink final : public BatchSink {
 public:
  BatchingSink(BatchCutter& cutter, const DecoderState& state, DecoderOutput& out)
      : cutter_(cutter), state_(state), out_(out) {}
  void sendSigframe(SigframeData& frame) override;

 private:
  BatchCutter& cutter_;
  const DecoderState& state_;
  DecoderOutput& out_;
};

// Leaves the decoded samples in their descriptors (a decoder call without a queue).
class RetainingSink final : public BatchSink {
 public:
  void sendSigframe(SigframeData&) override {}
};

}  // namespace corvix::parsewell
