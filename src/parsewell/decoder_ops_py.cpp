/*
 * Exposes a data context's decoder state and decoder operations to Python. Three view types
 * (_SigframeSlots, _ByteBuffer, _PendingList) hold only the context object, plus a descriptor for
 * a pending list. They read or change the live state under the context's state lock at every use,
 * and copy what they return so that Python objects are built after the lock is released. The
 * operation bindings convert every Python argument first, then run one decoder call inside
 * withState, or go through decodeFromPython for the parsers that emit batches, where the callback
 * asserts that the decoder's mutex is held.
 */
#include "parsewell/decoder_ops_py.h"

#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <span>
#include <string>
#include <vector>

#include "parsewell/pump_py.h"
#include "parsewell/values_py.h"
#include "pyutil/convert.h"
#include "pyutil/referents_py.h"

using namespace nanobind::literals;

namespace corvix::parsewell {
namespace {

using Descriptor = DecoderState::Descriptor;

// Turns a Python argument into a stream descriptor. None gives an empty descriptor only when
// noneAllowed is set. Otherwise a failed cast or an empty result raises the argument-type error,
// naming `name` and the expected Sigframe type.
Descriptor descriptorArgument(nb::handle value, const char* name, bool noneAllowed = false) {
  Descriptor frame;
  if (value.is_none() && noneAllowed) return frame;
  if (!nb::try_cast(value, frame) || !frame) py::raiseArgumentType(name, "Sigframe", value);
  return frame;
}

// Converts through py::toInt, which uses `name` in its error.
int64_t integer(nb::handle value, const char* name) { return py::toInt(value, name); }

// --- sigFrames -------------------------------------------------------------------------------

struct SigframeSlots {
  // The owning context's Python object. Every access resolves it again with ctxOf, so the view
  // always shows the context's current slots rather than a snapshot.
  nb::object ctx;
};

// Maps a Python index to a slot the way list indexing does. A negative index counts from the end,
// so -1 becomes kSigframeTypeCount - 1 and -kSigframeTypeCount becomes 0. Anything still outside 0
// to kSigframeTypeCount - 1 raises IndexError.
size_t slotIndex(nb::handle index) {
  int64_t i = py::toInt(index, "index");
  if (i < 0) i += static_cast<int64_t>(kSigframeTypeCount);
  if (i < 0 || i >= static_cast<int64_t>(kSigframeTypeCount)) throw nb::index_error("list index out of range");
  return static_cast<size_t>(i);
}

// Copies the whole descriptor array under the state lock, then builds the Python list once the
// lock is released.
nb::list slotList(ProbelineDataCtx& ctx) {
  const auto frames = ctx.withState([&] { return ctx.state.sigFrames; });
  nb::list list;
  for (const Descriptor& frame : frames) list.append(nb::cast(frame));
  return list;
}

// The slot's current descriptor is copied into `old` inside the lock. Its reference therefore
// outlives withState and is dropped only when this function returns. The slot number is passed to
// replaceDescriptor as a SigframeType.
void putInSlot(ProbelineDataCtx& ctx, size_t slot, Descriptor frame) {
  // The descriptor it replaces is let go with the interpreter lock held.
  Descriptor old = ctx.withState([&] {
    Descriptor held = ctx.state.sigFrames[slot];
    ctx.state.replaceDescriptor(static_cast<SigframeType>(slot), std::move(frame));
    return held;
  });
}

// --- the pump's byte buffer --------------------------------------------------------------------

struct ConcatView {
  // The context's Python object. The buffer is reached through ctxOf on every call and never
  // stored here.
  nb::object ctx;
};

// Copies the buffer's bytes out under the state lock and builds the bytes object afterwards. Every
// caller gets a fresh full copy, including __bool__, __eq__ and __repr__.
nb::bytes concatBytes(const ConcatView& view) {
  ProbelineDataCtx& ctx = ctxOf(view.ctx);
  const std::vector<uint8_t> bytes = ctx.withState([&] { return ctx.concatDataBuffer.bytes(); });
  return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// --- the re-order store ------------------------------------------------------------------------

// One stream's parked packages, looked up in the store at every use.
struct PendingView {
  nb::object ctx;
  // The key into the context's pending store. The list is looked up by this descriptor's raw
  // pointer each time, so the view still works while the store has no list for it; it then reads
  // as empty.
  Descriptor descriptor;
};

// Copies each parked package's index and bytes under the lock. A descriptor with no list in the
// store yields an empty vector, not an error.
std::vector<std::pair<int64_t, std::vector<uint8_t>>> pendingEntries(const PendingView& view) {
  ProbelineDataCtx& ctx = ctxOf(view.ctx);
  return ctx.withState([&] {
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> entries;
    if (const PendingList* list = ctx.state.pendingPackages.find(view.descriptor.get()))
      for (size_t i = 0; i < list->size(); ++i) entries.emplace_back((*list)[i].index, (*list)[i].bytes);
    return entries;
  });
}

// Builds (index, bytes) tuples from the copied entries, in the store's order, after the lock is
// released.
nb::list pendingList(const PendingView& view) {
  nb::list list;
  for (const auto& [index, bytes] : pendingEntries(view))
    list.append(nb::make_tuple(index, nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  return list;
}

// Only a _PendingList object is accepted. Anything else, None included, raises the argument-type
// error naming "pending".
PendingView& pendingArgument(nb::handle value) {
  PendingView* view = nullptr;
  if (!nb::try_cast(value, view) || !view) py::raiseArgumentType("pending", "_PendingList", value);
  return *view;
}

// The stream's list in the store, made when it has none; the descriptor is the view's.
PendingList& storeList(ProbelineDataCtx& ctx, const PendingView& view) REQUIRES(ctx.state.mutex) {
  // Creates the stream's list when it is missing. The REQUIRES annotation means the state mutex
  // must be held, so every use here sits inside withState.
  return ctx.state.pendingPackages.obtain(view.descriptor.get());
}

// Rejects a view that belongs to another context, compared by Python object identity through
// nb::find. Also rejects a view whose descriptor is not the same descriptor object as `frame`. An
// operation therefore only ever works on the list of the stream it was given.
void checkPendingOwner(ProbelineDataCtx& ctx, const PendingView& view, const Descriptor& frame) {
  if (!view.ctx.is(nb::find(&ctx)) || view.descriptor != frame)
    throw nb::value_error("the pending list is not this descriptor's list in this context");
}

using Bytes = PackageDecoder::Bytes;

// One package through `parse` (the router or a parser) under the decoder's lock; its
// batches go to `buf`, the texts for the pump's error callback after the lock.
template <typename Parse>
bool runParser(nb::handle self, nb::handle data, nb::handle buf, nb::handle onError, Parse&& parse) {
  // The package is converted from its Python object before decodeFromPython runs `parse`. `self`
  // is handed over as a new reference to the context object.
  PackageBytes package(data, "data");
  return decodeFromPython(nb::borrow(self), package.view(), buf, onError, parse);
}

}  // namespace

// Registers the three view types. Each one's type slots come from py::Referents on its ctx member,
// the one Python object the view holds.
void bindDecoderViews(nb::module_& m) {
  nb::class_<SigframeSlots>(m, "_SigframeSlots", nb::type_slots(py::Referents<SigframeSlots, &SigframeSlots::ctx>::slots),
                            "A data context's stream descriptors, one per SigframeType slot.")
      .def("__len__", [](const SigframeSlots&) { return kSigframeTypeCount; })
      .def("__getitem__",
           [](const SigframeSlots& s, nb::handle index) -> nb::object {
             ProbelineDataCtx& ctx = ctxOf(s.ctx);
             // A slice is answered by slicing a full copied list, so steps and negative bounds
             // behave exactly as on a Python list.
             if (PySlice_Check(index.ptr())) return slotList(ctx).attr("__getitem__")(index);
             const size_t slot = slotIndex(index);
             // A single slot is read under the lock and cast to a Python object after it.
             return nb::cast(ctx.withState([&] { return ctx.state.sigFrames[slot]; }));
           })
      .def("__setitem__",
           [](const SigframeSlots& s, nb::handle index, nb::handle value) {
             ProbelineDataCtx& ctx = ctxOf(s.ctx);
             // The value must be a non-empty Sigframe. None is refused here, so item assignment
             // cannot clear a slot.
             putInSlot(ctx, slotIndex(index), descriptorArgument(value, "value"));
           })
      .def("__iter__", [](const SigframeSlots& s) { return nb::iter(slotList(ctxOf(s.ctx))); })
      .def("__repr__", [](const SigframeSlots& s) { return nb::repr(slotList(ctxOf(s.ctx))); });

  nb::class_<ConcatView>(m, "_ByteBuffer", nb::type_slots(py::Referents<ConcatView, &ConcatView::ctx>::slots),
                         "A data context's bytes not yet cut into frames.")
      .def("__len__",
           [](const ConcatView& v) {
             ProbelineDataCtx& ctx = ctxOf(v.ctx);
             return ctx.withState([&] { return ctx.concatDataBuffer.size(); });
           })
      .def("__bool__", [](const ConcatView& v) { return concatBytes(v).size() > 0; })
      .def("__bytes__", &concatBytes)
      .def("__eq__", [](const ConcatView& v, nb::handle other) { return concatBytes(v).equal(other); })
      .def("__repr__", [](const ConcatView& v) { return nb::repr(concatBytes(v)); })
      .def("extend",
           [](const ConcatView& v, nb::handle data) {
             // The argument is turned into bytes before the state lock is taken. The append then
             // adds them after the data already buffered.
             PackageBytes bytes(data, "data");
             ProbelineDataCtx& ctx = ctxOf(v.ctx);
             ctx.withState([&] { ctx.concatDataBuffer.append(bytes.view()); });
           })
      .def("clear", [](const ConcatView& v) {
        ProbelineDataCtx& ctx = ctxOf(v.ctx);
        ctx.withState([&] { ctx.concatDataBuffer.clear(); });
      });

  // Every method copies the list out of the store again. Length, items, iteration and equality
  // each see the store as it is at that moment, and two calls can differ if decoding runs in
  // between.
  nb::class_<PendingView>(m, "_PendingList", nb::type_slots(py::Referents<PendingView, &PendingView::ctx>::slots),
                          "One stream's parked packages, oldest first: (package index, package bytes).")
      .def("__len__", [](const PendingView& v) { return pendingEntries(v).size(); })
      .def("__bool__", [](const PendingView& v) { return !pendingEntries(v).empty(); })
      .def("__getitem__", [](const PendingView& v, nb::handle i) -> nb::object { return pendingList(v).attr("__getitem__")(i); })
      .def("__iter__", [](const PendingView& v) { return nb::iter(pendingList(v)); })
      .def("__eq__", [](const PendingView& v, nb::handle other) { return pendingList(v).equal(other); })
      .def("__repr__", [](const PendingView& v) { return nb::repr(pendingList(v)); });
}

// Returns a new view on each call. The view holds a reference to the context, not a copy of the
// slots, so it follows later changes.
nb::object sigframeSlots(nb::handle self) { return nb::cast(SigframeSlots{nb::borrow(self)}); }

nb::object concatBuffer(nb::handle self) { return nb::cast(ConcatView{nb::borrow(self)}); }

// Every element is converted and the count is checked before any slot changes, so a bad element or
// a wrong length leaves sigFrames as it was. The slots are then replaced one at a time, each under
// its own lock.
void assignSigframes(nb::handle self, nb::handle descriptors) {
  std::vector<Descriptor> frames;
  for (nb::handle value : descriptors) frames.push_back(descriptorArgument(value, "sigFrames"));
  if (frames.size() != kSigframeTypeCount)
    throw nb::value_error(("sigFrames holds " + std::to_string(kSigframeTypeCount) + " descriptors, not " +
                           std::to_string(frames.size()))
                              .c_str());
  ProbelineDataCtx& ctx = ctxOf(self);
  for (size_t slot = 0; slot < kSigframeTypeCount; ++slot) putInSlot(ctx, slot, std::move(frames[slot]));
}

// Position i of separateMotion is reported under slots[i]: 0 under KINDTAG_ACC, 1 under
// KINDTAG_GYRO, 2 under KINDTAG_EULER. Empty entries are left out. For example, with only position
// 1 set, the dict holds just the KINDTAG_GYRO key.
nb::dict separateMotionFrames(nb::handle self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  const auto frames = ctx.withState([&] { return ctx.state.separateMotion; });
  const SigframeType slots[] = {SigframeType::KINDTAG_ACC, SigframeType::KINDTAG_GYRO, SigframeType::KINDTAG_EULER};
  nb::dict out;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i]) out[nb::cast(slots[i])] = nb::cast(frames[i]);
  return out;
}

// Searches only descriptors the context itself holds: the sigFrames slots, sigframeImu and the
// separate motion frames. A list in the store whose descriptor is none of these is not reported.
// Each descriptor found maps to a _PendingList view on it.
nb::dict pendingPackages(nb::handle self) {
  ProbelineDataCtx& ctx = ctxOf(self);
  const std::vector<Descriptor> parked = ctx.withState([&] {
    std::vector<Descriptor> candidates(ctx.state.sigFrames.begin(), ctx.state.sigFrames.end());
    candidates.push_back(ctx.state.sigframeImu);
    candidates.insert(candidates.end(), ctx.state.separateMotion.begin(), ctx.state.separateMotion.end());
    std::vector<Descriptor> found;
    for (const Descriptor& d : candidates)
      if (d && ctx.state.pendingPackages.find(d.get())) found.push_back(d);
    return found;
  });
  nb::dict out;
  for (const Descriptor& d : parked) out[nb::cast(d)] = nb::cast(PendingView{nb::borrow(self), d});
  return out;
}

// Adds the decoder operations to the context class. Bindings that need the Python object take a
// handle and resolve the context with ctxOf; the others take the context directly. Every parameter
// accepts None at the binding layer, so the conversion helpers make the type checks.
void bindDecoderOperations(nb::class_<ProbelineDataCtx>& cls) {
  using Ctx = ProbelineDataCtx;
  cls.def(
      "_processDataPackage",
      [](nb::handle self, nb::handle data, nb::handle buf, nb::handle onError) {
        Ctx& c = ctxOf(self);
        // runParser runs this lambda under the decoder's lock, and assertHeld checks that before
        // the package is routed. Whether the package was taken comes back to Python through
        // runParser.
        return runParser(self, data, buf, onError, [&](Bytes bytes, BatchSink& sink, const ErrorCallback& callback) {
          c.decoder.mutex().assertHeld();
          return c.decoder.processDataPackage(bytes, sink, callback);
        });
      },
      "data"_a.none(), "buf"_a.none(), "on_error_callback"_a.none() = nb::none(),
      "Decodes one notification package; true when it was taken.");
  cls.def(
      "checkReadSamples",
      [](Ctx& c, nb::handle data, nb::handle frame, nb::handle offset, nb::handle gap, nb::handle) {
        PackageBytes package(data, "data");
        const int64_t dataOffset = integer(offset, "dataOffset"), dataGap = integer(gap, "dataGap");
        // This is the one frame argument here that may be None; it then reaches the check as a
        // null descriptor pointer.
        Descriptor f = descriptorArgument(frame, "sigFrame", true);
        return c.withState([&] { return c.decoder.checkReadSamples(package.view(), f.get(), dataOffset, dataGap); });
      },
      "data"_a.none(), "sigFrame"_a.none(), "dataOffset"_a.none(), "dataGap"_a.none(),
      "on_error_callback"_a.none() = nb::none());
  cls.def(
      "readSamples",
      [](Ctx& c, nb::handle data, nb::handle frame, nb::handle offset, nb::handle gap, nb::handle lost) {
        // lostSampleCount decides whether data may be None. None data is allowed only with a
        // positive count, and an empty span is then passed along with that count. For example,
        // data None with count 3 goes to readSamples with no bytes, while data None with count 0
        // raises ValueError.
        const int64_t lostCount = integer(lost, "lostSampleCount");
        std::optional<PackageBytes> package;
        if (!data.is_none()) package.emplace(data, "data");
        const int64_t dataOffset = integer(offset, "offset"), dataGap = integer(gap, "dataGap");
        Descriptor f = descriptorArgument(frame, "sigFrame");
        const std::span<const uint8_t> bytes = package ? package->view() : std::span<const uint8_t>();
        // `f` is non-empty here, because descriptorArgument without noneAllowed has already raised
        // for None. The message can therefore read its kindTag.
        if (!package && lostCount <= 0) throw nb::value_error(("Invalid data or offset for data type " +
                                                               kindTypeName(f->kindTag)).c_str());
        c.withState([&] { c.decoder.readSamples(bytes, *f, dataOffset, dataGap, lostCount); });
      },
      "data"_a.none(), "sigFrame"_a.none(), "offset"_a.none(), "dataGap"_a.none(), "lostSampleCount"_a.none());
  cls.def(
      "_decode_one_package",
      [](Ctx& c, nb::handle frame, nb::handle data, nb::handle offset, nb::handle gap, nb::handle index,
         nb::handle maxIndex) {
        PackageBytes package(data, "data");
        // All four integers are converted before the frame, so a bad number is reported ahead of a
        // bad descriptor.
        const int64_t o = integer(offset, "dataOffset"), g = integer(gap, "dataGap"),
                      i = integer(index, "newPackageIndex"), m = integer(maxIndex, "maxPackageIndex");
        Descriptor f = descriptorArgument(frame, "sigFrame");
        c.withState([&] { c.decoder.decodeOnePackage(package.view(), *f, o, g, i, m); });
      },
      "sigFrame"_a.none(), "data"_a.none(), "dataOffset"_a.none(), "dataGap"_a.none(), "newPackageIndex"_a.none(),
      "maxPackageIndex"_a.none());

  // The re-order store.
  cls.def(
      "_pending_push",
      [](Ctx& c, nb::handle pending, nb::handle index, nb::handle data) {
        PendingView& view = pendingArgument(pending);
        // Passing the view's own descriptor leaves only the context check in force. A view on any
        // stream of this context is accepted.
        checkPendingOwner(c, view, view.descriptor);
        PackageBytes package(data, "data");
        const int64_t i = integer(index, "newPackageIndex");
        // Inside the lock, storeList creates the stream's list if the view's descriptor has none
        // yet. The package then goes to pendingPush with that list.
        c.withState([&] { c.decoder.pendingPush(storeList(c, view), i, package.view()); });
      },
      "pending"_a.none(), "newPackageIndex"_a.none(), "data"_a.none());
  cls.def(
      "_park_pending",
      [](Ctx& c, nb::handle frame, nb::handle pending, nb::handle index, nb::handle data) {
        Descriptor f = descriptorArgument(frame, "sigFrame");
        PendingView& view = pendingArgument(pending);
        // The frame must be the very descriptor the view was made for, so a package is parked only
        // in its own stream's list.
        checkPendingOwner(c, view, f);
        PackageBytes package(data, "data");
        const int64_t i = integer(index, "newPackageIndex");
        c.withState([&] { c.decoder.parkPending(*f, storeList(c, view), i, package.view()); });
      },
      "sigFrame"_a.none(), "pending"_a.none(), "newPackageIndex"_a.none(), "data"_a.none());
  cls.def(
      "_commit_pending_in_order",
      [](Ctx& c, nb::handle frame, nb::handle pending, nb::handle offset, nb::handle gap, nb::handle maxIndex) {
        Descriptor f = descriptorArgument(frame, "sigFrame");
        PendingView& view = pendingArgument(pending);
        checkPendingOwner(c, view, f);
        const int64_t o = integer(offset, "dataOffset"), g = integer(gap, "dataGap"), m = integer(maxIndex, "maxPackageIndex");
        // The decoder's result is returned to Python unchanged, computed under the same lock that
        // resolved the list.
        return c.withState([&] { return c.decoder.commitPendingInOrder(*f, storeList(c, view), o, g, m); });
      },
      "sigFrame"_a.none(), "pending"_a.none(), "dataOffset"_a.none(), "dataGap"_a.none(), "maxPackageIndex"_a.none());
  cls.def(
      "_purge_stale_pending",
      [](Ctx& c, nb::handle frame, nb::handle pending, nb::handle maxIndex) {
        Descriptor f = descriptorArgument(frame, "sigFrame");
        PendingView& view = pendingArgument(pending);
        checkPendingOwner(c, view, f);
        const int64_t m = integer(maxIndex, "maxPackageIndex");
        c.withState([&] { c.decoder.purgeStalePending(*f, storeList(c, view), m); });
      },
      "sigFrame"_a.none(), "pending"_a.none(), "maxPackageIndex"_a.none());
  cls.def(
      "_drain_pending",
      [](Ctx& c, nb::handle frame, nb::handle pending, nb::handle offset, nb::handle gap, nb::handle maxIndex) {
        Descriptor f = descriptorArgument(frame, "sigFrame");
        PendingView& view = pendingArgument(pending);
        checkPendingOwner(c, view, f);
        const int64_t o = integer(offset, "dataOffset"), g = integer(gap, "dataGap"), m = integer(maxIndex, "maxPackageIndex");
        return c.withState([&] { return c.decoder.drainPending(*f, storeList(c, view), o, g, m); });
      },
      "sigFrame"_a.none(), "pending"_a.none(), "dataOffset"_a.none(), "dataGap"_a.none(), "maxPackageIndex"_a.none());
  cls.def(
      "_pending_list",
      [](nb::handle self, nb::handle frame) {
        Ctx& c = ctxOf(self);
        Descriptor f = descriptorArgument(frame, "sigFrame");
        // The view is built before locking. The lock is taken only to create the store entry, so
        // the returned view finds an empty list rather than none. pendingPackages reports it from
        // then on if the descriptor is one the context holds.
        PendingView view{nb::borrow(self), f};
        c.withState([&] { storeList(c, view); });
        return view;
      },
      "sigFrame"_a.none(), "The stream's pending list in _pending_packages, made empty when it has none.");

  // The parsers with layouts of their own.
  cls.def(
      "_process_impedance_samples",
      [](nb::handle self, nb::handle type, nb::handle data, nb::handle buf, nb::handle onError) {
        Ctx& c = ctxOf(self);
        // The kind is converted and narrowed to int before runParser, outside the decoder's lock.
        const int kind = static_cast<int>(integer(type, "type"));
        return runParser(self, data, buf, onError, [&](Bytes bytes, BatchSink& sink, const ErrorCallback& callback) {
          c.decoder.mutex().assertHeld();
          return c.decoder.processImpedanceSamples(kind, bytes, sink, callback);
        });
      },
      "type"_a.none(), "data"_a.none(), "buf"_a.none(), "on_error_callback"_a.none() = nb::none());
  cls.def(
      "_process_gesture_samples",
      [](nb::handle self, nb::handle type, nb::handle data, nb::handle buf, nb::handle onError) {
        Ctx& c = ctxOf(self);
        const int kind = static_cast<int>(integer(type, "type"));
        return runParser(self, data, buf, onError, [&](Bytes bytes, BatchSink& sink, const ErrorCallback& callback) {
          c.decoder.mutex().assertHeld();
          return c.decoder.processGestureSamples(kind, bytes, sink, callback);
        });
      },
      "type"_a.none(), "data"_a.none(), "buf"_a.none(), "on_error_callback"_a.none() = nb::none());
  cls.def(
      "_process_imu_samples",
      [](nb::handle self, nb::handle data, nb::handle buf, nb::handle onError) {
        Ctx& c = ctxOf(self);
        return runParser(self, data, buf, onError, [&](Bytes bytes, BatchSink& sink, const ErrorCallback& callback) {
          c.decoder.mutex().assertHeld();
          return c.decoder.processImuSamples(bytes, sink, callback);
        });
      },
      "data"_a.none(), "buf"_a.none(), "on_error_callback"_a.none() = nb::none());
  cls.def(
      "_has_complete_imu_packet",
      [](Ctx& c, nb::handle data, nb::handle reference, nb::handle quaternion, nb::handle offset) {
        PackageBytes package(data, "data");
        Descriptor ref = descriptorArgument(reference, "sigframe_ref");
        Descriptor quat = descriptorArgument(quaternion, "sigframe_quat", true);
        const int64_t o = integer(offset, "dataOffset");
        // hasCompleteImuPacket is static but runs inside withState, as the other operations do.
        // sigframe_quat may be None and is then passed as a null pointer.
        return c.withState([&] { return PackageDecoder::hasCompleteImuPacket(package.view(), *ref, quat.get(), o); });
      },
      "data"_a.none(), "sigframe_ref"_a.none(), "sigframe_quat"_a.none(), "dataOffset"_a.none());
  cls.def("_get_imu_aggregate", [](Ctx& c) {
    // getImuAggregate is called for its effect on state. The descriptor returned is sigframeImu as
    // read in the same locked section.
    return c.withState([&]() -> Descriptor {
      c.decoder.getImuAggregate();
      return c.state.sigframeImu;
    });
  });
  cls.def(
      "_copy_to_imu_aggregate",
      [](Ctx& c, nb::handle source, nb::handle offset) {
        Descriptor f = descriptorArgument(source, "source");
        const int64_t o = integer(offset, "channel_offset");
        c.withState([&] { c.decoder.copyToImuAggregate(*f, o); });
      },
      "source"_a.none(), "channel_offset"_a.none());
  cls.def(
      "_send_imu_aggregate",
      [](nb::handle self, nb::handle buf) {
        Ctx& c = ctxOf(self);
        // No package bytes and no error callback are passed. The lambda ignores its bytes and
        // always reports success, and the binding discards the result, so Python receives None.
        decodeFromPython(nb::borrow(self), {}, buf, nb::none(), [&](Bytes, BatchSink& sink, const ErrorCallback&) {
          c.decoder.mutex().assertHeld();
          c.decoder.sendImuAggregate(sink);
          return true;
        });
      },
      "buf"_a.none());
  cls.def(
      "_recycle_pending_samples",
      [](Ctx& c, nb::handle frame) {
        Descriptor f = descriptorArgument(frame, "sigFrame");
        c.withState([&] { c.decoder.recyclePendingSamples(*f); });
      },
      "sigFrame"_a.none());

  // Index arithmetic and value helpers.
  cls.def_static(
      "_is_consecutive_index",
      [](nb::handle last, nb::handle next, nb::handle max) {
        // The static index helpers touch no context and take no lock. Arguments are converted in
        // order: last, new, then max.
        return PackageDecoder::isConsecutiveIndex(integer(last, "last_idx"), integer(next, "new_idx"),
                                                  integer(max, "max_idx"));
      },
      "last_idx"_a.none(), "new_idx"_a.none(), "max_idx"_a.none());
  cls.def_static(
      "_forward_index_delta",
      [](nb::handle last, nb::handle next, nb::handle max) {
        return PackageDecoder::forwardIndexDelta(integer(last, "last_idx"), integer(next, "new_idx"),
                                                 integer(max, "max_idx"));
      },
      "last_idx"_a.none(), "new_idx"_a.none(), "max_idx"_a.none());
  cls.def_static(
      "transTrainData", [](nb::handle data) { return PackageDecoder::transTrainData(integer(data, "data")); },
      "data"_a.none());
  cls.def(
      "_abs_ts",
      [](Ctx& c, nb::handle frame, nb::handle index) {
        Descriptor f = descriptorArgument(frame, "sigframe");
        const int64_t i = integer(index, "sample_index");
        // The sample index is converted before the lock is taken; absTs runs under it and its
        // value is returned.
        return c.withState([&] { return c.decoder.absTs(*f, i); });
      },
      "sigframe"_a.none(), "sample_index"_a.none());
}

}  // namespace corvix::parsewell
