// The FlatBuffers form of a data block: one self-contained byte string per block,
// holding every field and sample except the three stream-start anchors.
//
// The layout is that of the schema in src/fb/sigframe.fbs (table sensor.fb.Sigframe
// with its 40-byte struct sensor.fb.Sample), taken from fb/schema_layout.h and read
// through fb::FlatReader, as the Python schema modules do, so buffers made here read
// the same through them, and the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "pyutil/export.h"
#include "sigframe/block_view.h"
#include "sigframe/sigframe_data.h"

namespace corvix {

// A buffer that cannot be read: a read would fall outside it.
class CORVIX_EXPORT MalformedFrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A kind code that names no data kind.
class CORVIX_EXPORT UnknownKindError : public std::runtime_error {
 public:
  explicit UnknownKindError(int code);
  int code() const { return code_; }

 private:
  int code_;
};

// The device MAC is not valid UTF-8.
class CORVIX_EXPORT InvalidMacTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where decoded samples go: the decoder hands each one over with its values.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void append(SampleChannel& channel, const SampleValue& value) = 0;
};

// Appends every sample as a new plain slot.
class CORVIX_EXPORT NewSamples final : public SampleSink {
 public:
  void append(SampleChannel& channel, const SampleValue& value) override {
    channel.push(value);
  }
};

// Encodes `frame`. Throws std::overflow_error when an integer does not fit its 32-bit
// field or a finite real number overflows a 32-bit float field; nothing is returned
// then and `frame` is untouched either way.
CORVIX_EXPORT std::string encodeSigframe(const SigframeData& frame);

// Makes `frame` what decodeSigframe(encodeSigframe(frame)) gives, but for the identity of
// its lists and samples (a shared sample is changed in place): the real values go through
// 32 bits, no MAC reads as the empty one.
// Throws what encodeSigframe throws, checking in its order; `frame` may then be left
// partly narrowed. A block that never leaves the process is thus handed on as its
// FlatBuffers form would rebuild it, without building and reading that form.
CORVIX_EXPORT void narrowAsEncoded(SigframeData& frame);
// The same in its two steps, for a block whose `sampleCount` samples are held apart from
// it: first its fields (the channel lists aside), then the run of its samples, channel
// after channel; each throws as the encoder would, which meets the samples last first.
CORVIX_EXPORT void narrowFieldsAsEncoded(SigframeData& frame, size_t sampleCount);
CORVIX_EXPORT void narrowSamplesAsEncoded(SampleValue* samples, size_t count);
// Copies `count` samples narrowed; false when one is refused, narrowSamplesAsEncoded then
// naming which (`to` is unspecified). The check of every sample costs no branch. `to` and
// `from` do not overlap.
CORVIX_EXPORT bool copyNarrowedAsEncoded(SampleValue* to, const SampleValue* from, size_t count) noexcept;

// Throws what decodeSigframe throws for the encoding of `block`, which narrowAsEncoded
// has made; that encoding is well formed, so only its values can be refused.
CORVIX_EXPORT void checkAsDecoded(const BlockView& block);

// Decodes `size` bytes into `frame`, which is reset first and then filled field by
// field in a fixed order (MAC, kind, scalars, channels). On failure the error is
// thrown from the step that failed and `frame` keeps what the earlier steps did; a
// channel list that was being filled is dropped. Never reads outside the buffer.
CORVIX_EXPORT void decodeSigframe(const uint8_t* data, size_t size, SigframeData& frame, SampleSink& sink);

}  // namespace corvix
