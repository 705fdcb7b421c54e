#include "parsewell/batching.h"

#include <algorithm>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>

#include "scrivlet/log_record.h"
#include "sigframe/flatbuffer_codec.h"

namespace corvix::parsewell {
namespace {

// Appends the values of source[from, to) to `out`; with `sameSamples`, a sample Python
// holds is appended as itself.
void copyRange(const SampleChannel& source, size_t from, size_t to, SampleChannel& out, bool sameSamples = false) {
  to = std::min(to, source.size());
  if (from >= to) return;
  if (source.allPlain()) {
    std::copy(source.plainData() + from, source.plainData() + to, out.extend(to - from));
    return;
  }
  for (size_t i = from; i < to; ++i) {
    if (sameSamples && source.sharedAt(i))
      out.push(source.sharedAt(i));
    else
      out.push(source.at(i));
  }
}

// The batch block's fields from the descriptor: its identity and sizes (a consumer reads
// the package size as getSampleCount); the rest stay at a reset block's values.
void copyIdentity(const SigframeData& frame, SigframeData& block) {
  if (block.deviceMac != frame.deviceMac) block.deviceMac = frame.deviceMac;
  block.kindTag = frame.kindTag;
  block.sampleRate = frame.sampleRate;
  block.channelCount = frame.channelCount;
  block.packageSampleCount = frame.packageSampleCount;
  block.minPackageSampleCount = frame.minPackageSampleCount;
  block.lostPackageCount = frame.lostPackageCount;
}

}  // namespace

void BatchCutter::cut(SigframeData& frame, DecoderLog& log, std::vector<ParsedItem>& items, bool encode,
                      bool whole) {
  auto& lists = frame.channelSamples.channels;
  if (lists.empty()) return;
  const size_t held = lists[0]->size();
  const size_t batch =
      frame.minPackageSampleCount >= 1 && !whole ? static_cast<size_t>(frame.minPackageSampleCount) : held;
  if (held == 0 || held < batch) return;
  const size_t channels = frame.channelCount > 0 ? static_cast<size_t>(frame.channelCount) : 0;
  if (lists.size() < channels) {
    const size_t have = lists.size();
    lists.clear();
    throw std::length_error("descriptor holds " + std::to_string(have) + " channel lists for " +
                            std::to_string(channels) + " channels");
  }
  const size_t batches = held / batch;

  ParsedItem item;
  item.reserve(batches);
  const auto refused = [&log](const std::exception& failure) {
    log.write(kLevelError, std::string("Failed to serialize Sigframe to FlatBuffers: ") + failure.what());
  };
  // The batch block: the descriptor's identity and sizes, a reset block's values else.
  copyIdentity(frame, block_);
  if (encode) {
    auto& blockLists = block_.channelSamples.channels;
    blockLists.resize(channels);
    for (SharedChannel& list : blockLists)
      if (!list) list = std::make_shared<SampleChannel>();
    for (size_t b = 0; b < batches; ++b) {
      for (size_t c = 0; c < channels; ++c) {
        blockLists[c]->clear();
        copyRange(*lists[c], b * batch, (b + 1) * batch, *blockLists[c]);
      }
      try {
        item.push_back({{}, encodeSigframe(block_)});
      } catch (const std::exception& failure) {
        refused(failure);
      }
    }
    for (SharedChannel& list : blockLists) list->clear();
  } else {
    const std::span<const SharedChannel> cutLists(lists.data(), channels);
    for (size_t b = 0; b < batches; ++b) {
      try {
        item.push_back({keeper_.keep(block_, cutLists, b * batch, (b + 1) * batch), {}});
      } catch (const std::exception& failure) {
        refused(failure);
      }
      copyIdentity(frame, block_);  // keep() narrowed it
    }
  }

  // The rest stays; a list held elsewhere keeps what it held, the descriptor gets a new one.
  const size_t taken = batches * batch;
  for (size_t c = 0; c < channels; ++c) {
    SharedChannel& list = lists[c];
    if (list.use_count() == 1) {
      list->eraseFront(taken);
    } else {
      auto rest = std::make_shared<SampleChannel>();
      copyRange(*list, taken, list->size(), *rest, true);
      list = std::move(rest);
    }
  }
  lists.resize(channels);
  if (!item.empty()) items.push_back(std::move(item));
}

void BatchingSink::sendSigframe(SigframeData& frame) {
  if (!state_.isDataTransfering.load(std::memory_order_relaxed)) return;
  cutter_.cut(frame, *state_.log, out_.items, out_.encodeBatches);
}

}  // namespace corvix::parsewell
