// sensor.framevault: the object pool of one data context.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include <memory>

#include "framevault/framevault_binding.h"
#include "pyutil/convert.h"
#include "sigframe/python_types.h"
#include "pyutil/call_py.h"
#include "pyutil/module_py.h"
#include "pyutil/referents_py.h"

namespace nb = nanobind;
using namespace nb::literals;
using corvix::Framevault;
using corvix::SampleChannel;
using corvix::SampleValue;
using corvix::SigframeData;
using corvix::py::FramevaultBinding;
using corvix::py::toInt;

namespace {

// bytearray(size): zero bytes, and the interpreter's ValueError for a negative size.
nb::object newBuffer(int64_t size) {
  // PyObject_CallFunction returns a new reference, which steal takes over; on failure it returns
  // null with the Python error set.
  nb::object buf = nb::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyByteArray_Type),
                                                   "L", static_cast<long long>(size)));
  // An invalid object means the call failed; python_error raises the pending exception, such as
  // ValueError for a negative size.
  if (!buf.is_valid()) throw nb::python_error();
  return buf;
}

nb::object acquireSample(FramevaultBinding& pool) {
  SampleChannel::SharedSample shared;
  // Only a stored sample object is handed out shared; a plain entry or an empty store both give a
  // new SampleValue.
  if (pool.core.takeSample(shared) && shared) return nb::cast(shared);
  return nb::cast(SampleValue());
}

// Read-only view of a store for inspection: its length, and its objects in order.
struct StoreView {
  // A strong reference to the Python Framevault; the Referents slots let the collector see and
  // clear it, after which is_valid is false.
  nb::object owner;
  // Picks the store: true for samples, false for blocks.
  bool samples;
};

}  // namespace

CORVIX_MODULE(framevault, m) {
  corvix::py::prepareModule();
  m.doc() = "Object pool of data blocks and samples.";
  // Imported before any cast, for the block and sample types this module returns.
  nb::module_::import_("sensor.sigframe");
  nb::object deque = nb::module_::import_("collections").attr("deque");
  corvix::py::raiseHeldInterrupt();

  nb::class_<StoreView>(m, "_StoreView", nb::type_slots(corvix::py::Referents<StoreView, &StoreView::owner>::slots))
      .def("__len__",
           [](const StoreView& v) -> size_t {
             if (!v.owner.is_valid()) return 0;  // cleared by the collector
             // The block and sample stores sit in the native core inside the bound instance.
             auto& core = nb::inst_ptr<FramevaultBinding>(v.owner)->core;
             return v.samples ? core.freeSamples() : core.freeSigframes();
           })
      .def("__iter__", [](const StoreView& v) {
        nb::list items;
        if (!v.owner.is_valid()) return nb::iter(items);  // cleared by the collector
        auto& core = nb::inst_ptr<FramevaultBinding>(v.owner)->core;
        if (v.samples) {
          // Plain pooled samples have no object until looked at; they get one now.
          const size_t n = core.freeSamples();
          // Each round pops the front and appends it back, so after n rounds the order is
          // restored; the store had a free place after the take, so release never drops. For
          // example, [null, A] becomes [B, A], with B the new object.
          for (size_t i = 0; i < n; ++i) {
            SampleChannel::SharedSample s;
            core.takeSample(s);
            if (!s) s = std::make_shared<SampleValue>();
            core.releaseSample(s);
            items.append(nb::cast(s));
          }
        } else {
          // The list holds the stored blocks themselves, not copies.
          for (const auto& f : core.frameStore()) items.append(nb::cast(f));
        }
        return nb::iter(items);
      });

  nb::class_<FramevaultBinding>(
      m, "Framevault",
      nb::type_slots(corvix::py::Referents<FramevaultBinding, &FramevaultBinding::flatbufferPool>::slots),
      "Pool of data blocks, samples and byte buffers.")
      .def(
          "__init__",
          [deque](FramevaultBinding* self, nb::handle sigframeSlots, nb::handle samplesPerSlot,
                  nb::handle flatbufferSlots, nb::handle flatbufferSize) {
            // All four conversions run before anything is built, so a bad argument throws while
            // self is still unconstructed.
            const int64_t frames = toInt(sigframeSlots, "sigframe_slots");
            const int64_t samples = toInt(samplesPerSlot, "samples_per_slot");
            const int64_t buffers = toInt(flatbufferSlots, "flatbuffer_slots");
            const int64_t size = toInt(flatbufferSize, "flatbuffer_size");
            nb::object store = deque();
            // Buffers are built before the native object; a negative size raises here only when at
            // least one buffer is asked for.
            for (int64_t i = 0; i < buffers; ++i) store.attr("append")(newBuffer(size));
            // Placement new constructs the native object in the storage nanobind set aside for
            // self.
            new (self) FramevaultBinding(frames, samples, buffers, size);
            // The deque is assigned after construction, because the constructor leaves
            // flatbufferPool empty.
            self->flatbufferPool = std::move(store);
          },
          // None reaches the conversion, which names the argument in its TypeError.
          "sigframe_slots"_a.none() = 32, "samples_per_slot"_a.none() = 256,
          "flatbuffer_slots"_a.none() = 32, "flatbuffer_size"_a.none() = 4096)
      .def_prop_ro("_sigframe_slots", [](const FramevaultBinding& p) { return p.core.sigframeSlots(); })
      .def_prop_ro("_samples_per_slot", [](const FramevaultBinding& p) { return p.core.samplesPerSlot(); })
      .def_ro("_flatbuffer_slots", &FramevaultBinding::flatbufferSlots)
      .def_ro("_flatbuffer_size", &FramevaultBinding::flatbufferSize)
      .def_prop_ro("_framevault", [](nb::handle self) { return StoreView{nb::borrow(self), false}; })
      .def_prop_ro("_sample_pool", [](nb::handle self) { return StoreView{nb::borrow(self), true}; })
      .def_ro("_flatbuffer_pool", &FramevaultBinding::flatbufferPool)
      .def("acquire_sigframe", [](FramevaultBinding& p) { return p.core.acquireSigframe(); })
      .def(
          "release_sigframe",
          [](FramevaultBinding& p, nb::handle sd) {
            // None is taken as nothing to give back.
            if (sd.is_none()) return;
            std::shared_ptr<SigframeData> frame;
            // Anything that is not a non-null block raises a TypeError naming `sd`.
            if (!nb::try_cast(sd, frame) || !frame) corvix::py::raiseArgumentType("sd", "Sigframe", sd);
            p.core.releaseSigframe(frame);
          },
          "sd"_a.none())
      .def("acquire_sample", &acquireSample)
      .def(
          "acquire_samples",
          [](FramevaultBinding& p, nb::handle count) {
            // A count of zero or less gives an empty list.
            const int64_t n = toInt(count, "count");
            nb::list samples;
            for (int64_t i = 0; i < n; ++i) samples.append(acquireSample(p));
            return samples;
          },
          "count"_a.none())
      .def(
          "release_samples",
          [](FramevaultBinding& p, nb::handle samples) {
            SampleChannel* channel = nullptr;
            // A channel object goes straight to releaseChannel, with no Python list in between.
            if (nb::try_cast(samples, channel) && channel) {
              p.core.releaseChannel(*channel);
              return;
            }
            // Only an exact list is accepted; list subclasses raise too.
            if (!PyList_CheckExact(samples.ptr())) corvix::py::raiseArgumentType("samples", "list", samples);
            for (nb::handle item : nb::borrow<nb::list>(samples)) {
              // None items are skipped, so a list with holes can be returned as is.
              if (item.is_none()) continue;
              p.core.releaseSample(corvix::py::sampleFromPython(item, "samples"));
            }
          },
          "samples"_a.none())
      .def("acquire_flatbuffer",
           [](FramevaultBinding& p) -> nb::object {
             // A stored buffer comes back cut to zero length, while a new one has flatbufferSize
             // zero bytes.
             if (nb::len(p.flatbufferPool) > 0) {
               nb::object buf = p.flatbufferPool.attr("popleft")();
               if (PyByteArray_Resize(buf.ptr(), 0) < 0) throw nb::python_error();
               return buf;
             }
             return newBuffer(p.flatbufferSize);
           })
      .def(
          "release_flatbuffer",
          [](FramevaultBinding& p, nb::handle buf) {
            // The type is checked before the cap, so a wrong type raises even when the store is
            // full.
            if (!PyByteArray_CheckExact(buf.ptr())) corvix::py::raiseArgumentType("buf", "bytearray", buf);
            // A full store drops the buffer, so it never holds more than flatbufferSlots.
            if (static_cast<int64_t>(nb::len(p.flatbufferPool)) >= p.flatbufferSlots) return;
            // Truncated before storing, so stored buffers are always empty.
            if (PyByteArray_Resize(buf.ptr(), 0) < 0) throw nb::python_error();
            p.flatbufferPool.attr("append")(buf);
          },
          "buf"_a.none());
}
