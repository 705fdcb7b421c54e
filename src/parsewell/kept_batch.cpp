#include "parsewell/kept_batch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "sigframe/flatbuffer_codec.h"

namespace corvix::parsewell {

// A slab's memory follows its header: records, each at an alignment that suits its samples.
class KeptSlab {
 public:
  static constexpr size_t kAlignment = alignof(SampleValue);
  // Some dozen batches of a usual stream per slab.
  static constexpr size_t kDefaultBytes = size_t{64} << 10;

  // The writer's hold: as many counts as records can ever be made in a slab, so that
  // handing one to a record is no atomic operation. A locked one there would wait for the
  // record's stores, which go to memory not in the cache: the pump's costliest instruction.
  static constexpr size_t kWriterCounts = size_t{1} << 40;

  static KeptSlab* make(size_t capacity) {
    void* memory = ::operator new(sizeof(KeptSlab) + capacity);
    return ::new (memory) KeptSlab(capacity);
  }
  void hold() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void drop(size_t counts = 1) {
    if (refs_.fetch_sub(counts, std::memory_order_acq_rel) == counts) {
      this->~KeptSlab();
      ::operator delete(this);
    }
  }
  size_t capacity() const { return capacity_; }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }

 private:
  explicit KeptSlab(size_t capacity) : refs_(kWriterCounts), capacity_(capacity) {}

  std::atomic<size_t> refs_;
  size_t capacity_;
};
static_assert(sizeof(KeptSlab) % KeptSlab::kAlignment == 0);

// Followed by the counts (uint32 per list), the MAC's bytes, padding to the samples'
// alignment, and the samples.
struct KeptBatch::Record {
  uint8_t kindTag;
  double sampleRate;
  int64_t channelCount, packageSampleCount, packageIndexLength, lastPackageCounter, lastPackageIndex;
  int64_t lostPackageCount, resolutionBits, resolutionSigned, minPackageSampleCount;
  uint64_t channelMask;
  double K;
  uint32_t listCount;
  uint32_t macSize;
  bool decodes;  // checkAsDecoded passes: its MAC is text and its kind one of ours
  size_t sampleCount;

  uint32_t* counts() { return reinterpret_cast<uint32_t*>(this + 1); }
  const uint32_t* counts() const { return reinterpret_cast<const uint32_t*>(this + 1); }
  char* mac() { return reinterpret_cast<char*>(counts() + listCount); }
  const char* mac() const { return reinterpret_cast<const char*>(counts() + listCount); }
  static size_t samplesOffset(size_t lists, size_t macSize) {
    const size_t unaligned = sizeof(Record) + lists * sizeof(uint32_t) + macSize;
    return (unaligned + KeptSlab::kAlignment - 1) / KeptSlab::kAlignment * KeptSlab::kAlignment;
  }
  SampleValue* samples() {
    return reinterpret_cast<SampleValue*>(reinterpret_cast<unsigned char*>(this) + samplesOffset(listCount, macSize));
  }
  const SampleValue* samples() const { return const_cast<Record*>(this)->samples(); }
};

namespace {

// The fields of a block but its MAC and lists, between anything that names them as a block does.
template <typename From, typename To>
void copyScalars(const From& from, To& to) {
  to.kindTag = from.kindTag;
  to.sampleRate = from.sampleRate;
  to.channelCount = from.channelCount;
  to.packageSampleCount = from.packageSampleCount;
  to.packageIndexLength = from.packageIndexLength;
  to.lastPackageCounter = from.lastPackageCounter;
  to.lastPackageIndex = from.lastPackageIndex;
  to.lostPackageCount = from.lostPackageCount;
  to.resolutionBits = from.resolutionBits;
  to.resolutionSigned = from.resolutionSigned;
  to.minPackageSampleCount = from.minPackageSampleCount;
  to.channelMask = from.channelMask;
  to.K = from.K;
}

}  // namespace

KeptBatch::KeptBatch(KeptBatch&& other) noexcept
    : slab_(std::exchange(other.slab_, nullptr)),
      record_(std::exchange(other.record_, nullptr)),
      lent_(std::exchange(other.lent_, false)) {}

KeptBatch& KeptBatch::operator=(KeptBatch&& other) noexcept {
  if (this != &other) {
    release();
    slab_ = std::exchange(other.slab_, nullptr);
    record_ = std::exchange(other.record_, nullptr);
    lent_ = std::exchange(other.lent_, false);
  }
  return *this;
}

KeptBatch::~KeptBatch() { release(); }

void KeptBatch::release() {
  if (slab_) slab_->drop();
  slab_ = nullptr;
  record_ = nullptr;
  lent_ = false;
}

void KeptBatch::fieldsInto(SigframeData& block) const {
  const Record& r = *record_;
  block.reset();
  block.deviceMac = std::string(r.mac(), r.macSize);
  copyScalars(r, block);
}

BlockView KeptBatch::view() const {
  const Record& r = *record_;
  BlockView view;
  view.deviceMac = std::string_view(r.mac(), r.macSize);
  copyScalars(r, view);
  view.keptLists(r.listCount, r.counts(), r.samples());
  return view;
}

size_t KeptBatch::sampleCount() const { return record_->sampleCount; }

void KeptBatch::checkAsDecoded() const {
  if (!record_->decodes) corvix::checkAsDecoded(view());  // throws its refusal
}

void KeptBatch::samplesInto(SigframeData& block) {
  static_assert(alignof(Record) <= KeptSlab::kAlignment);
  Record& r = *record_;
  auto& lists = block.channelSamples.channels;
  lists.reserve(lists.size() + r.listCount);
  SampleValue* from = r.samples();
  for (uint32_t c = 0; c < r.listCount; ++c) {
    const uint32_t count = r.counts()[c];
    SampleStore values;
    if (lent_) {
      values.append(from, count);
    } else if (count > 0) {
      // The samples stay where they are: the list uses the slab's memory, which it holds.
      slab_->hold();
      values = SampleStore::lent(from, count, {[](void* slab) { static_cast<KeptSlab*>(slab)->drop(); }, slab_});
    }
    from += count;
    lists.push_back(std::make_shared<SampleChannel>(std::move(values)));
  }
  lent_ = true;
}

KeptBatchWriter::~KeptBatchWriter() { leaveSlab(); }

void KeptBatchWriter::leaveSlab() {
  if (slab_) slab_->drop(KeptSlab::kWriterCounts - handed_);
  slab_ = nullptr;
}

unsigned char* KeptBatchWriter::take(size_t bytes) {
  if (!slab_ || slab_->capacity() - used_ < bytes) {
    leaveSlab();
    slab_ = KeptSlab::make(std::max(bytes, KeptSlab::kDefaultBytes));
    used_ = 0;
    handed_ = 0;
  }
  unsigned char* at = slab_->bytes() + used_;
  used_ += (bytes + KeptSlab::kAlignment - 1) / KeptSlab::kAlignment * KeptSlab::kAlignment;
  return at;
}

KeptBatch KeptBatchWriter::keep(SigframeData& block, std::span<const SharedChannel> lists, size_t from, size_t to) {
  size_t total = 0;
  for (const SharedChannel& list : lists) total += std::min(to, list->size()) - std::min(from, list->size());
  narrowFieldsAsEncoded(block, total);
  const std::string& mac = *block.deviceMac;
  const size_t samplesAt = KeptBatch::Record::samplesOffset(lists.size(), mac.size());
  unsigned char* memory = take(samplesAt + total * sizeof(SampleValue));
  auto* r = ::new (memory) KeptBatch::Record();
  copyScalars(block, *r);
  r->listCount = static_cast<uint32_t>(lists.size());
  r->macSize = static_cast<uint32_t>(mac.size());
  // Checked once per MAC and kind the writer meets, not per record.
  if (!checked_ || checkedKind_ != block.kindTag || checkedMac_ != mac) {
    BlockView view;
    view.deviceMac = mac;
    view.kindTag = block.kindTag;
    try {
      corvix::checkAsDecoded(view);
      checkedDecodes_ = true;
    } catch (const std::exception&) {
      checkedDecodes_ = false;
    }
    checked_ = true;
    checkedKind_ = block.kindTag;
    checkedMac_ = mac;
  }
  r->decodes = checkedDecodes_;
  r->sampleCount = total;
  std::memcpy(r->mac(), mac.data(), mac.size());
  // Copied narrowed in one pass; a refusal is named by the narrowing in the encoder's order,
  // from the samples as they were.
  SampleValue* out = r->samples();
  bool narrowed = true;
  for (size_t c = 0; c < lists.size(); ++c) {
    const SampleChannel& list = *lists[c];
    const size_t begin = std::min(from, list.size()), end = std::min(to, list.size());
    r->counts()[c] = static_cast<uint32_t>(end - begin);
    if (list.allPlain()) {
      narrowed &= copyNarrowedAsEncoded(out, list.plainData() + begin, end - begin);
    } else {
      for (size_t i = begin; i < end; ++i) narrowed &= copyNarrowedAsEncoded(out + (i - begin), &list.at(i), 1);
    }
    out += end - begin;
  }
  if (!narrowed) {
    SampleStore samples;
    for (const SharedChannel& list : lists)
      for (size_t i = from; i < std::min(to, list->size()); ++i) samples.append(&list->at(i), 1);
    narrowSamplesAsEncoded(samples.data(), samples.size());  // throws
  }
  ++handed_;
  return KeptBatch(slab_, r);
}

}  // namespace corvix::parsewell
