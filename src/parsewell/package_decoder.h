// The notification decoder of one device: a data package in, samples appended to the
// stream descriptor it belongs to, whole batches handed on.
//
// A package is the kind byte (low 7 bits a Kindtag), 0 to 2 index bytes (little-
// endian) and the sample area. The decoder routes it by kind, checks its length
// against the descriptor, tracks the stream's index (repeats dropped, early packages
// parked, losses counted and filled, illegal jumps refused), decodes the values by
// resolution and stamps each sample with its index and absolute time. Impedance,
// gesture and IMU packages have parsers of their own.
//
// Contract: every call runs with `state.mutex` held, on one thread at a time, and
// never takes the interpreter lock itself. Package bytes are borrowed for the call;
// parked packages are copied. No read falls outside the package: a package shorter or
// longer than its descriptor allows is refused. Failures inside the package check are
// logged and refused; what `BatchSink` throws reaches the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "parsewell/decoder_state.h"
#include "pyutil/export.h"

namespace corvix::parsewell {

// Receives a descriptor right after samples were appended to it (sendSigframe): cuts
// and queues whole batches, keeps the rest in the descriptor.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  virtual void sendSigframe(SigframeData& frame) = 0;
};

// The pump's error callback; empty for none.
using ErrorCallback = std::function<void(std::string_view)>;

class CORVIX_EXPORT PackageDecoder {
 public:
  using Bytes = std::span<const uint8_t>;

  explicit PackageDecoder(DecoderState& state) : state_(state) {}

  // The state's lock under the name the analysis knows for this decoder's calls:
  // `MutexLock lock(decoder.mutex());`.
  Mutex& mutex() const RETURN_CAPABILITY(state_.mutex) { return state_.mutex; }

  // _processDataPackage: true when the package was taken (decoded and handed on, or a
  // repeat dropped), false when not.
  bool processDataPackage(Bytes data, BatchSink& buf, const ErrorCallback& onError = {})
      REQUIRES(state_.mutex);

  // checkReadSamples. A negative dataGap marks a caller that decodes the samples
  // itself: no length check, no decoding, no parking. `sigFrame` may be null.
  ReadSamplesResult checkReadSamples(Bytes data, SigframeData* sigFrame, int64_t dataOffset,
                                     int64_t dataGap) REQUIRES(state_.mutex);

  // readSamples: appends one sample per carried channel and position. lostSampleCount
  // above 0 appends that many lost positions and reads nothing (`data` may then be
  // empty). Throws std::invalid_argument for a received package whose offset lies
  // outside it or whose sample area runs past its end (nothing appended then), and
  // std::length_error for a descriptor whose lists cannot hold its channels.
  void readSamples(Bytes data, SigframeData& sigFrame, int64_t offset, int64_t dataGap,
                   int64_t lostSampleCount) REQUIRES(state_.mutex);

  // _decode_one_package: fills the loss before the package (new protocol variant),
  // decodes it (dataGap >= 0) and moves the stream's index on.
  void decodeOnePackage(Bytes data, SigframeData& sigFrame, int64_t dataOffset, int64_t dataGap,
                        int64_t newPackageIndex, int64_t maxPackageIndex) REQUIRES(state_.mutex);

  // The re-order store's operations on one stream's list.
  void pendingPush(PendingList& pending, int64_t newPackageIndex, Bytes data) REQUIRES(state_.mutex);
  void parkPending(SigframeData& sigFrame, PendingList& pending, int64_t newPackageIndex, Bytes data)
      REQUIRES(state_.mutex);
  bool commitPendingInOrder(SigframeData& sigFrame, PendingList& pending, int64_t dataOffset,
                            int64_t dataGap, int64_t maxPackageIndex) REQUIRES(state_.mutex);
  void purgeStalePending(SigframeData& sigFrame, PendingList& pending, int64_t maxPackageIndex)
      REQUIRES(state_.mutex);
  bool drainPending(SigframeData& sigFrame, PendingList& pending, int64_t dataOffset, int64_t dataGap,
                    int64_t maxPackageIndex) REQUIRES(state_.mutex);

  // The parsers with layouts of their own. `type` is the kind code.
  bool processImpedanceSamples(int type, Bytes data, BatchSink& buf, const ErrorCallback& onError = {})
      REQUIRES(state_.mutex);
  bool processGestureSamples(int type, Bytes data, BatchSink& buf, const ErrorCallback& onError = {})
      REQUIRES(state_.mutex);
  bool processImuSamples(Bytes data, BatchSink& buf, const ErrorCallback& onError = {})
      REQUIRES(state_.mutex);

  // The IMU parser's parts.
  static bool hasCompleteImuPacket(Bytes data, const SigframeData& reference, const SigframeData* quaternion,
                                   int64_t dataOffset);
  // _get_imu_aggregate: builds the block on first use; null when the device gets none.
  SigframeData* getImuAggregate() REQUIRES(state_.mutex);
  void copyToImuAggregate(const SigframeData& source, int64_t channelOffset) REQUIRES(state_.mutex);
  void sendImuAggregate(BatchSink& buf) REQUIRES(state_.mutex);
  // _recycle_pending_samples: the descriptor is left without channel lists.
  void recyclePendingSamples(SigframeData& sigFrame) REQUIRES(state_.mutex);

  // _abs_ts: absolute time of a sample index, 0.0 while the stream start is unknown.
  double absTs(const SigframeData& sigFrame, int64_t sampleIndex) const;

  // (data >> 4) << (data & 0xF), on the two's-complement form.
  static int64_t transTrainData(int64_t data);
  // Index arithmetic modulo maxIndex + 1.
  static bool isConsecutiveIndex(int64_t lastIndex, int64_t newIndex, int64_t maxIndex);
  static int64_t forwardIndexDelta(int64_t lastIndex, int64_t newIndex, int64_t maxIndex);

 private:
  bool dispatch(Bytes data, SigframeType slot, int64_t dataOffset, BatchSink& buf) REQUIRES(state_.mutex);
  // dispatch with the samples right after the descriptor's index.
  bool dispatchAfterIndex(Bytes data, SigframeType slot, BatchSink& buf) REQUIRES(state_.mutex);
  // The package check, and on OK the descriptor handed on; false on Error.
  bool checkAndSend(Bytes data, SigframeData& f, int64_t dataOffset, int64_t dataGap, BatchSink& buf)
      REQUIRES(state_.mutex);
  ReadSamplesResult trackIndex(Bytes data, SigframeData& sigFrame, int64_t dataOffset, int64_t dataGap)
      REQUIRES(state_.mutex);
  void decodeReleased(SigframeData& sigFrame, PendingList& pending, size_t at, int64_t dataOffset,
                      int64_t dataGap, int64_t maxPackageIndex) REQUIRES(state_.mutex);
  void completeQuaternions(SigframeData& quaternion, SigframeData& euler) REQUIRES(state_.mutex);
  // A sub-stream of the IMU aggregate: its source and its run of aggregate channels.
  struct ImuPart {
    SigframeData* source;
    int64_t offset;
    int64_t width;
  };
  void mergeImuIntoAggregate(SigframeData& aggregate, SigframeData& acc, SigframeData& gyro,
                             SigframeData* euler, SigframeData* quaternion) REQUIRES(state_.mutex);
  // The aggregate's steady state in one pass: every sub-stream takes the package as its
  // next index, and its samples go straight into the aggregate. False, with nothing
  // changed, whenever any sub-stream needs more than that.
  bool mergeImuDirectly(Bytes data, SigframeData& aggregate, SigframeData& acc, SigframeData& gyro,
                        SigframeData* euler, SigframeData* quaternion) REQUIRES(state_.mutex);
  void noteImuLeftOut(const SigframeData& aggregate, const ImuPart* parts, size_t partCount) REQUIRES(state_.mutex);
  void copyChannels(SigframeData& aggregate, const SigframeData& source, int64_t channelOffset, size_t width)
      REQUIRES(state_.mutex);
  void ensureChannelLists(SigframeData& frame, size_t count) REQUIRES(state_.mutex);
  void dropChannelLists(SigframeData& frame) REQUIRES(state_.mutex);
  void startIllegalJumpTimer();
  void clearIllegalJumpTimer();
  void logData(const std::string& msg);
  void logUnexpected(const std::exception& failure);

  DecoderState& state_;
};

}  // namespace corvix::parsewell
