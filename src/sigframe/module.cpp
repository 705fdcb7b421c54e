// sensor.sigframe: data blocks, their samples and the run-time data-kind enumeration.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <limits>
#include <memory>
#include <string>

#include "fb/runtime_py.h"
#include "framevault/framevault_binding.h"
#include "pyutil/convert.h"
#include "sigframe/flatbuffer_codec.h"
#include "sigframe/kindtag.h"
#include "sigframe/list_reads_py.h"
#include "sigframe/python_types.h"
#include "sigframe/sample.h"
#include "sigframe/sigframe_data.h"
#include "sigframe/wire_form.h"
#include "pyutil/call_py.h"
#include "pyutil/module_py.h"

namespace nb = nanobind;
using namespace nb::literals;
using corvix::ChannelList;
using corvix::Kindtag;
using corvix::SampleChannel;
using corvix::SampleValue;
using corvix::SharedChannel;
using corvix::SigframeData;
using corvix::py::toDouble;
using corvix::py::toInt;
using corvix::py::toInt32;

namespace {

// Lets None reach a field's setter, which stores it (the MAC) or refuses it with the
// field's own TypeError.
nb::for_setter<nb::arg> setterTakesNone() { return nb::for_setter(nb::arg("value").none()); }

// Copies the string's bytes, embedded zeros included, into a new Python bytes object.
nb::bytes asBytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

// Python's index rules for a sequence: negative counts from the end.
size_t sequenceIndex(int64_t index, size_t size) {
  // Example with size 3: -1 becomes 2, and -4 becomes -1, which raises IndexError.
  if (index < 0) index += static_cast<int64_t>(size);
  if (index < 0 || static_cast<size_t>(index) >= size) throw nb::index_error("list index out of range");
  return static_cast<size_t>(index);
}

// What an application reads of a list, on one of the kit's lists (`own`) of `item`s, as
// the stub names both: a collections.abc.Sequence that compares equal to a list holding
// the same items, and whose slices and copies are plain lists.
template <typename Reads, typename Class>
void defineListReads(Class& cls, const std::string& own, const std::string& item) {
  using List = typename Reads::List;
  // The plain-list type named in the stub signatures for slices, copies and concatenation.
  const std::string items = "list[" + item + "]";
  // __getitem__ has two overloads: the ListIndex caster refuses slices so they reach the second
  // one, and None is let through so item() refuses it with list's TypeError.
  cls.def("__len__", [](const List& l) { return Reads::size(l); })
      .def("__bool__", [](const List& l) { return Reads::size(l) != 0; })
      .def("__getitem__", [](List& l, corvix::py::ListIndex i) { return Reads::item(l, i.value); }, "index"_a.none(),
           nb::sig(("def __getitem__(self, index: typing.SupportsIndex, /) -> " + item).c_str()))
      .def("__getitem__", [](List& l, const nb::slice& range) { return Reads::slice(l, range); }, "index"_a,
           nb::sig(("def __getitem__(self, index: slice, /) -> " + items).c_str()))
      .def("__iter__", [](List& l) { return nb::iter(Reads::items(l)); },
           nb::sig(("def __iter__(self) -> collections.abc.Iterator[" + item + "]").c_str()))
      .def("__reversed__", [](List& l) { return Reads::reversed(l); },
           nb::sig(("def __reversed__(self) -> collections.abc.Iterator[" + item + "]").c_str()))
      .def("__contains__", [](List& l, nb::handle value) { return Reads::contains(l, value); }, "value"_a.none(),
           nb::sig("def __contains__(self, value: object, /) -> bool"))
      .def("index", [](List& l, nb::handle value, nb::handle start, nb::handle stop) {
             // The defaults 0 and PY_SSIZE_T_MAX search the whole list, and searchBound clamps any
             // bound outside the Py_ssize_t range.
             return Reads::index(l, value, start, stop);
           },
           "value"_a.none(), "start"_a.none() = 0, "stop"_a.none() = PY_SSIZE_T_MAX,
           nb::sig("def index(self, value: object, start: typing.SupportsIndex = 0, "
                   "stop: typing.SupportsIndex = ...) -> int"))
      .def("count", [](List& l, nb::handle value) { return Reads::count(l, value); }, "value"_a.none(),
           nb::sig("def count(self, value: object) -> int"))
      .def("copy", [](List& l) { return Reads::items(l); }, nb::sig(("def copy(self) -> " + items).c_str()))
      .def("__eq__", [](List& l, nb::handle other) { return Reads::equals(l, other); }, "other"_a.none(),
           nb::sig("def __eq__(self, other: object, /) -> bool"))
      .def("__add__", [](List& l, nb::handle other) { return Reads::concat(l, other, false); }, "other"_a.none(),
           nb::sig(("def __add__(self, other: " + items + " | " + own + ", /) -> " + items).c_str()))
      .def("__radd__", [](List& l, nb::handle other) { return Reads::concat(l, other, true); }, "other"_a.none(),
           nb::sig(("def __radd__(self, other: " + items + ", /) -> " + items).c_str()))
      .def("__repr__", [](List& l) { return nb::repr(Reads::items(l)); });
  // Equal to an unhashable list, so unhashable as well.
  cls.attr("__hash__") = nb::none();
  // Registered as a virtual subclass, so isinstance(x, collections.abc.Sequence) is true. No mixin
  // methods are inherited; every read is defined above.
  nb::module_::import_("collections.abc").attr("Sequence").attr("register")(cls);
}

// An index argument by the interpreter's int() rules. One beyond 64 bits is kept
// exact in `beyond` and stands in as -1 or INT64_MAX, so the range check reports it
// instead of an overflow.
int64_t indexArgument(nb::handle value, const char* name, nb::object& beyond) {
  // Only OverflowError, for a value beyond 64 bits, is handled here; a TypeError or other error
  // from toInt propagates.
  try {
    return toInt(value, name);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
  }
  // The exact int is kept for the error message. PyNumber_Long raises for a float infinity.
  beyond = nb::steal(PyNumber_Long(value.ptr()));
  if (!beyond.is_valid()) throw nb::python_error();  // infinity
  const int negative = PyObject_RichCompareBool(beyond.ptr(), nb::int_(0).ptr(), Py_LT);
  if (negative < 0) throw nb::python_error();
  return negative ? -1 : std::numeric_limits<int64_t>::max();
}

// Both indices are converted before any range check, so a TypeError for either one comes before an
// IndexError. Unlike list indexing, a negative index is not counted from the end and is out of
// range.
const SampleValue& sampleAt(const SigframeData& f, nb::handle channelIndex, nb::handle sampleIndex,
                            size_t* channelOut = nullptr, size_t* sampleOut = nullptr) {
  nb::object cBeyond, sBeyond;
  const int64_t c = indexArgument(channelIndex, "channelIndex", cBeyond);
  const int64_t s = indexArgument(sampleIndex, "sampleIndex", sBeyond);
  const auto& channels = f.channelSamples.channels;
  // Short-circuit order reads channels[c] only after `c` is known to be in range.
  if (c < 0 || static_cast<size_t>(c) >= channels.size() || s < 0 ||
      static_cast<size_t>(s) >= channels[c]->size()) {
    // Shows the caller's exact value when it was beyond 64 bits, and the converted one otherwise.
    nb::object cShown = cBeyond.is_valid() ? cBeyond : nb::int_(c);
    nb::object sShown = sBeyond.is_valid() ? sBeyond : nb::int_(s);
    PyErr_Format(PyExc_IndexError, "Sigframe: index out of range (%S, %S)", cShown.ptr(),
                 sShown.ptr());
    throw nb::python_error();
  }
  // Optional outputs let getChannelSample share the slot instead of copying its value.
  if (channelOut) *channelOut = static_cast<size_t>(c);
  if (sampleOut) *sampleOut = static_cast<size_t>(s);
  return channels[c]->at(static_cast<size_t>(s));
}

// The MAC is taken as text and kept as UTF-8 bytes; errors name the field `_deviceMac`.
std::string macFromPython(nb::handle value) { return corvix::py::utf8(value, "_deviceMac"); }

// Refuses an undefined code with a ValueError in the enum's own style, such as "3 is not a valid
// Kindtag" for code 3.
uint8_t kindFromPython(nb::handle value) {
  const int64_t code = toInt(value, "_kindTag");
  if (!corvix::isKnownKind(code)) {
    PyErr_Format(PyExc_ValueError, "%lld is not a valid Kindtag", static_cast<long long>(code));
    throw nb::python_error();
  }
  return static_cast<uint8_t>(code);
}

uint64_t maskFromPython(nb::handle value) {
  // Takes anything int() accepts. On failure the int() error is cleared and replaced by the
  // field's own TypeError.
  nb::object asInt = nb::steal(PyNumber_Long(value.ptr()));
  if (!asInt.is_valid()) {
    PyErr_Clear();
    corvix::py::raiseArgumentType("_channelMask", "int", value);
  }
  // A negative value or one above 2**64-1 raises OverflowError here.
  const unsigned long long mask = PyLong_AsUnsignedLongLong(asInt.ptr());
  // An all-ones mask is a valid result, so only PyErr_Occurred tells it apart from a failure.
  if (mask == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return mask;
}

// Decoded samples drawn from any object that offers acquire_sample(), such as a
// Python subclass of Framevault.
class PythonPoolSamples final : public corvix::SampleSink {
 public:
  // acquire_sample is looked up once, so a pool without it fails before any byte is decoded.
  explicit PythonPoolSamples(nb::handle pool) : acquire_(pool.attr("acquire_sample")) {
    corvix::py::holdThreadAtExit();  // Python code runs while the block holds Python-owned samples
  }
  void append(SampleChannel& channel, const SampleValue& value) override {
    // One Python call for each decoded sample. The result must be a Sample, and errors name
    // "acquire_sample()".
    nb::object sample = acquire_();
    auto shared = corvix::py::sampleFromPython(sample, "acquire_sample()");
    *shared = value;
    // The value is copied into the pool's object, and that same object is pushed as a shared slot.
    // The pool and the channel then hold one sample.
    channel.push(std::move(shared));
  }

 private:
  nb::object acquire_;
};

// Picks the sink by `pool`: None makes new samples; an object of exactly the Framevault binding
// type is drawn from directly in C++; any other object, a subclass included, goes through its
// Python acquire_sample so an override is honoured. Returns `data` itself, filled in place.
nb::object fromFlatbuffersPooled(nb::handle buf, nb::handle data, nb::handle pool) {
  // Only exact bytes are accepted; bytearray, memoryview and bytes subclasses are refused before
  // `data` is checked.
  if (!PyBytes_CheckExact(buf.ptr())) corvix::py::raiseArgumentType("buf", "bytes", buf);
  SigframeData& frame = corvix::py::sigframeFromPython(data, "data");
  const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(buf.ptr()));
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(buf.ptr()));
  if (pool.is_none()) {
    corvix::NewSamples sink;
    corvix::decodeSigframe(bytes, size, frame, sink);
  } else if (nb::handle exact = nb::type<corvix::py::FramevaultBinding>();
             exact.is_valid() && pool.type().is(exact)) {
    // The exact-type test above means a subclass never reaches this C++ path.
    corvix::PooledSamples sink(nb::inst_ptr<corvix::py::FramevaultBinding>(pool)->core);
    corvix::decodeSigframe(bytes, size, frame, sink);
  } else {
    PythonPoolSamples sink(pool);
    corvix::decodeSigframe(bytes, size, frame, sink);
  }
  // The block passed in, not a copy; decodeSigframe has reset and refilled it.
  return nb::borrow(data);
}

}  // namespace

CORVIX_MODULE(sigframe, m) {
  corvix::py::prepareModule();
  m.doc() = "Data blocks of decoded samples.";
  corvix::fb::loadFlatbuffersRuntime();
  corvix::py::raiseHeldInterrupt();

  // Maps the codec's and the wire form's errors to ValueError. Any other exception escapes the try
  // and is left to nanobind's other translators.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const corvix::MalformedFrameError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const corvix::UnknownKindError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const corvix::InvalidMacTextError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const corvix::WireFormError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  // --- Sample -------------------------------------------------------------------
  auto sample = nb::class_<SampleValue>(m, "Sample", "One value of one channel.");
  // Public properties are read-only. The underscored ones below are writable for the kit's
  // producers.
  sample.def(nb::init<>())
      .def("reset", [](SampleValue& s) { s = SampleValue(); })
      .def_prop_ro("rawData", [](const SampleValue& s) { return s.rawData; })
      .def_prop_ro("data", [](const SampleValue& s) { return s.data; })
      .def_prop_ro("impedance", [](const SampleValue& s) { return s.impedance; })
      .def_prop_ro("saturation", [](const SampleValue& s) { return s.saturation; })
      .def_prop_ro("sampleIndex", [](const SampleValue& s) { return s.sampleIndex; })
      .def_prop_ro("isLost", [](const SampleValue& s) { return s.isLost; })
      .def_prop_ro("absTimeStampInSec", [](const SampleValue& s) { return s.absTimeStampInSec; })
      .def_prop_ro("channelIndex", [](const SampleValue& s) { return s.channelIndex; });
// Each integer field is converted by toInt32 under its underscored name; None reaches the setter
// and is refused there.
#define CORVIX_INT32_FIELD(name)                                                     \
  sample.def_prop_rw(                                                                \
      "_" #name, [](const SampleValue& s) { return s.name; },                        \
      [](SampleValue& s, nb::handle v) { s.name = toInt32(v, "_" #name); }, setterTakesNone())
#define CORVIX_REAL_FIELD(name)                                                      \
  sample.def_prop_rw(                                                                \
      "_" #name, [](const SampleValue& s) { return s.name; },                        \
      [](SampleValue& s, nb::handle v) { s.name = toDouble(v, "_" #name); }, setterTakesNone())
  CORVIX_INT32_FIELD(rawData);
  CORVIX_REAL_FIELD(data);
  CORVIX_REAL_FIELD(impedance);
  CORVIX_REAL_FIELD(saturation);
  CORVIX_INT32_FIELD(sampleIndex);
  sample.def_prop_rw(
      "_isLost", [](const SampleValue& s) { return s.isLost; },
      [](SampleValue& s, nb::handle v) {
        // Any object is taken by truthiness, so None sets False. -1 means __bool__ or __len__
        // raised.
        const int truth = PyObject_IsTrue(v.ptr());
        if (truth < 0) throw nb::python_error();
        s.isLost = truth != 0;
      },
      setterTakesNone());
  CORVIX_REAL_FIELD(absTimeStampInSec);
  CORVIX_INT32_FIELD(channelIndex);
#undef CORVIX_INT32_FIELD
#undef CORVIX_REAL_FIELD
  // Pickles a sample as its wire-form bytes.
  sample.def("__getstate__", [](const SampleValue& s) { return asBytes(corvix::sampleToWire(s)); })
      .def("__setstate__", [](SampleValue& s, nb::bytes state) {
        // nanobind hands __setstate__ unconstructed storage, so the value is built in place.
        // sampleFromWire runs first, so a refused state leaves nothing constructed.
        new (&s) SampleValue(corvix::sampleFromWire(
            reinterpret_cast<const uint8_t*>(state.c_str()), state.size()));
      });

  // --- Kindtag ------------------------------------------------------------------
  nb::enum_<Kindtag>(m, "Kindtag", nb::is_arithmetic(), "Kind of data carried by a block.")
      .value("NTF_ACC", Kindtag::NTF_ACC)
      .value("NTF_GYRO", Kindtag::NTF_GYRO)
      .value("NTF_EULER_DATA", Kindtag::NTF_EULER_DATA)
      .value("NTF_QUATERNION", Kindtag::NTF_QUATERNION)
      .value("NTF_GEST", Kindtag::NTF_GEST)
      .value("NTF_EMG", Kindtag::NTF_EMG)
      .value("NTF_MAG_ANGLE_DATA", Kindtag::NTF_MAG_ANGLE_DATA)
      .value("NTF_EEG", Kindtag::NTF_EEG)
      .value("NTF_ECG", Kindtag::NTF_ECG)
      .value("NTF_IMPEDANCE", Kindtag::NTF_IMPEDANCE)
      .value("NTF_IMU", Kindtag::NTF_IMU)
      .value("NTF_ADS", Kindtag::NTF_ADS)
      .value("NTF_BRTH", Kindtag::NTF_BRTH)
      .value("NTF_IMPEDANCE_EXT", Kindtag::NTF_IMPEDANCE_EXT)
      .value("NTF_SPO2", Kindtag::NTF_SPO2)
      .value("NTF_PPG", Kindtag::NTF_PPG);

  // --- Sample and channel lists -------------------------------------------------
  // Read as lists by an application; the kit's producers also fill them in place.
  auto sampleList = nb::class_<SampleChannel>(
      m, "SampleList", nb::sig("class SampleList(collections.abc.Sequence[sensor.sigframe.Sample])"),
      "The samples of one channel, in stream order.");
  // Two constructors: an empty list, or one filled from an iterable whose items must each be a
  // Sample.
  sampleList.def(nb::init<>())
      .def("__init__",
           [](SampleChannel* self, nb::handle items) {
             // Constructed before the loop, because nanobind's __init__ receives raw storage.
             new (self) SampleChannel();
             for (nb::handle item : items) self->push(corvix::py::sampleFromPython(item, "sample"));
           },
           "items"_a, nb::sig("def __init__(self, items: collections.abc.Iterable[sensor.sigframe.Sample]) -> None"));
  defineListReads<corvix::py::SampleListReads>(sampleList, "sensor.sigframe.SampleList", "sensor.sigframe.Sample");
  sampleList
      .def("__setitem__",
           [](SampleChannel& c, int64_t i, nb::handle v) {
             // Only integer indices are taken here, with negatives counted from the end; slice
             // assignment is not supported.
             c.set(sequenceIndex(i, c.size()), corvix::py::sampleFromPython(v, "sample"));
           },
           nb::sig("def __setitem__(self, arg0: int, arg1: sensor.sigframe.Sample, /) -> None"))
      .def("__delitem__", [](SampleChannel& c, int64_t i) { c.erase(sequenceIndex(i, c.size())); })
      .def(
          "append", [](SampleChannel& c, nb::handle v) { c.push(corvix::py::sampleFromPython(v, "sample")); },
          nb::sig("def append(self, arg: sensor.sigframe.Sample, /) -> None"))
      .def("extend",
           [](SampleChannel& c, nb::handle items) {
             for (nb::handle item : items) c.push(corvix::py::sampleFromPython(item, "sample"));
           },
           nb::sig("def extend(self, arg: collections.abc.Iterable[sensor.sigframe.Sample], /) -> None"))
      .def("insert",
           [](SampleChannel& c, int64_t i, nb::handle v) {
             // Clamped as list.insert does. Example with size 3: -10 inserts at 0, and 10 appends
             // at 3.
             const int64_t n = static_cast<int64_t>(c.size());
             if (i < 0) i = std::max<int64_t>(0, i + n);
             c.insert(static_cast<size_t>(std::min(i, n)), corvix::py::sampleFromPython(v, "sample"));
           },
           nb::sig("def insert(self, arg0: int, arg1: sensor.sigframe.Sample, /) -> None"))
      .def("pop",
           [](SampleChannel& c, int64_t i) {
             // The empty check comes first so an empty list gives list's own message.
             if (c.empty()) throw nb::index_error("pop from empty list");
             const size_t at = sequenceIndex(i, c.size());
             // Shared before the erase, so the returned sample stays alive after its slot is
             // removed.
             auto sample = c.share(at);
             c.erase(at);
             return sample;
           },
           "index"_a = -1)
      .def("clear", &SampleChannel::clear);

  auto channelList = nb::class_<ChannelList>(
      m, "ChannelList", nb::sig("class ChannelList(collections.abc.Sequence[sensor.sigframe.SampleList])"),
      "A block's channel lists, one per channel.");
  defineListReads<corvix::py::ChannelListReads>(channelList, "sensor.sigframe.ChannelList",
                                                "sensor.sigframe.SampleList");
  channelList
      .def("__setitem__",
           [](ChannelList& l, int64_t i, nb::handle v) {
             // channelFromPython accepts a SampleList or an iterable of Samples, as the stub
             // states.
             l.channels[sequenceIndex(i, l.channels.size())] = corvix::py::channelFromPython(v);
           },
           nb::sig("def __setitem__(self, arg0: int, "
                   "arg1: sensor.sigframe.SampleList | collections.abc.Iterable[sensor.sigframe.Sample], /) -> None"))
      .def("__delitem__",
           [](ChannelList& l, int64_t i) {
             // Negative indices count from the end, as for the other mutators.
             l.channels.erase(l.channels.begin() + sequenceIndex(i, l.channels.size()));
           })
      .def("append",
           [](ChannelList& l, nb::handle v) { l.channels.push_back(corvix::py::channelFromPython(v)); },
           nb::sig("def append(self, "
                   "arg: sensor.sigframe.SampleList | collections.abc.Iterable[sensor.sigframe.Sample], /) -> None"))
      .def("extend",
           [](ChannelList& l, nb::handle items) {
             for (nb::handle item : items) l.channels.push_back(corvix::py::channelFromPython(item));
           },
           nb::sig("def extend(self, arg: collections.abc.Iterable[sensor.sigframe.SampleList | "
                   "collections.abc.Iterable[sensor.sigframe.Sample]], /) -> None"))
      .def("pop",
           [](ChannelList& l, int64_t i) {
             if (l.channels.empty()) throw nb::index_error("pop from empty list");
             const size_t at = sequenceIndex(i, l.channels.size());
             // Copied out before the erase, so the returned channel stays alive.
             SharedChannel c = l.channels[at];
             l.channels.erase(l.channels.begin() + at);
             return c;
           },
           "index"_a = -1)
      .def("clear", [](ChannelList& l) { l.channels.clear(); });

  // --- Sigframe -----------------------------------------------------------------
  auto frame = nb::class_<SigframeData>(m, "Sigframe", "One block of samples of one data kind.");
  frame.def(nb::init<>())
      .def("reset", &SigframeData::reset)
      .def("clear", &SigframeData::clear)
      .def(
          "getDeviceMac",
          [](const SigframeData& f) -> nb::object {
            // An unset MAC reads as None, and a set but empty one as "".
            return f.deviceMac ? nb::object(nb::str(f.deviceMac->data(), f.deviceMac->size())) : nb::none();
          },
          nb::sig("def getDeviceMac(self) -> str | None"))
      .def("getKindtag", [](const SigframeData& f) { return static_cast<Kindtag>(f.kindTag); })
      .def("getLostPackageCount", [](const SigframeData& f) { return f.lostPackageCount; })
      .def("getSampleRate", [](const SigframeData& f) { return f.sampleRate; })
      .def("getChannelCount", [](const SigframeData& f) { return f.channelCount; })
      .def("getChannelMask", [](const SigframeData& f) { return f.channelMask; })
      .def("getSampleCount", [](const SigframeData& f) { return f.packageSampleCount; })
      .def("getStartTimeStamp", [](const SigframeData& f) { return f.startTimeStamp; })
      .def("getDelay", [](const SigframeData& f) { return f.delay; })
      .def("getStartTimeSec", [](const SigframeData& f) { return f.startTimeSec; })
      .def_prop_ro("channelSamples", [](SigframeData& f) -> ChannelList& { return f.channelSamples; },
                   nb::rv_policy::reference_internal)
      .def_prop_ro("startSampleIndex",
                   [](const SigframeData& f) -> int64_t {
                     const auto& channels = f.channelSamples.channels;
                     // 0 when there is no channel or the first channel is empty. Otherwise the
                     // index of the first sample of the first channel.
                     if (channels.empty() || channels[0]->empty()) return 0;
                     return channels[0]->at(0).sampleIndex;
                   })
      .def("isDataValid",
           [](const SigframeData&, nb::handle channelIndex, nb::handle sampleIndex) {
             // Only checks that both arguments convert to integers. The result is True whenever
             // they do, and the indices are never range-checked.
             toInt(channelIndex, "channelIndex");
             toInt(sampleIndex, "sampleIndex");
             return true;
           },
           "channelIndex"_a.none() = 0, "sampleIndex"_a.none() = 0,
           nb::sig("def isDataValid(self, channelIndex: int = 0, sampleIndex: int = 0) -> bool"))
      .def("getChannelSample",
           [](SigframeData& f, nb::handle channelIndex, nb::handle sampleIndex) {
             size_t c, s;
             // Validates both indices and returns their positions so the slot itself can be
             // shared.
             sampleAt(f, channelIndex, sampleIndex, &c, &s);
             return f.channelSamples.channels[c]->share(s);
           },
           "channelIndex"_a.none(), "sampleIndex"_a.none(),
           nb::sig("def getChannelSample(self, channelIndex: int, sampleIndex: int) -> sensor.sigframe.Sample"))
      .def("getData",
           [](const SigframeData& f, nb::handle c, nb::handle s) { return sampleAt(f, c, s).data; },
           "channelIndex"_a.none(), "sampleIndex"_a.none(),
           nb::sig("def getData(self, channelIndex: int, sampleIndex: int) -> float"))
      .def("getTimeStampInMs",
           [](const SigframeData& f, nb::handle c, nb::handle s) -> nb::object {
             const SampleValue& sample = sampleAt(f, c, s);
             // A rate that is zero, negative or NaN gives 0, since NaN > 0 is false.
             if (!(f.sampleRate > 0)) return nb::int_(0);
             // int() of the quotient: exact beyond 64 bits, OverflowError for infinity.
             nb::object ms = nb::steal(PyLong_FromDouble(sample.sampleIndex * 1000.0 / f.sampleRate));
             if (!ms.is_valid()) throw nb::python_error();
             return ms;
           },
           "channelIndex"_a.none(), "sampleIndex"_a.none(),
           nb::sig("def getTimeStampInMs(self, channelIndex: int, sampleIndex: int) -> int"))
      .def("getAbsTimeStampInSec",
           [](const SigframeData& f, nb::handle c, nb::handle s) {
             return sampleAt(f, c, s).absTimeStampInSec;
           },
           "channelIndex"_a.none(), "sampleIndex"_a.none(),
           nb::sig("def getAbsTimeStampInSec(self, channelIndex: int, sampleIndex: int) -> float"))
      .def("getSampleIndex",
           [](const SigframeData& f, nb::handle c, nb::handle s) { return sampleAt(f, c, s).sampleIndex; },
           "channelIndex"_a.none(), "sampleIndex"_a.none(),
           nb::sig("def getSampleIndex(self, channelIndex: int, sampleIndex: int) -> int"))
      .def("getRawData",
           [](const SigframeData& f, nb::handle c, nb::handle s) { return sampleAt(f, c, s).rawData; },
           "channelIndex"_a.none(), "sampleIndex"_a.none(),
           nb::sig("def getRawData(self, channelIndex: int, sampleIndex: int) -> int"))
      .def("getImpedance",
           [](const SigframeData& f, nb::handle c, nb::handle s) { return sampleAt(f, c, s).impedance; },
           "channelIndex"_a.none(), "sampleIndex"_a.none(),
           nb::sig("def getImpedance(self, channelIndex: int, sampleIndex: int) -> float"))
      .def("getSaturation",
           [](const SigframeData& f, nb::handle c, nb::handle s) { return sampleAt(f, c, s).saturation; },
           "channelIndex"_a.none(), "sampleIndex"_a.none(),
           nb::sig("def getSaturation(self, channelIndex: int, sampleIndex: int) -> float"))
      .def("isLost",
           [](const SigframeData& f, nb::handle c, nb::handle s) { return sampleAt(f, c, s).isLost; },
           "channelIndex"_a.none(), "sampleIndex"_a.none(),
           nb::sig("def isLost(self, channelIndex: int, sampleIndex: int) -> bool"))
      .def("clone", [](const SigframeData& f) { return f.clone(); })
      .def("to_flatbuffers", [](const SigframeData& f) { return asBytes(corvix::encodeSigframe(f)); })
      .def_static("from_flatbuffers_pooled", &fromFlatbuffersPooled, "buf"_a.none(), "data"_a.none(),
                  "pool"_a = nb::none(),
                  nb::sig("def from_flatbuffers_pooled(buf: bytes, data: sensor.sigframe.Sigframe, "
                          "pool: object | None = None) -> sensor.sigframe.Sigframe"))
      .def("__getstate__", [](const SigframeData& f) { return asBytes(corvix::sigframeToWire(f)); })
      .def("__setstate__", [](SigframeData& f, nb::bytes state) {
        // Constructed in place over raw storage, then filled from the wire bytes.
        new (&f) SigframeData();
        corvix::sigframeFromWire(reinterpret_cast<const uint8_t*>(state.c_str()), state.size(), f);
      });

  // A class method: the new block is made by calling the class it is called on.
  frame.attr("from_flatbuffers") = nb::steal(PyClassMethod_New(
      nb::cpp_function(
          [](nb::handle cls, nb::handle buf) {
            // Checked before cls() runs, so a wrong buf never constructs a block.
            if (!PyBytes_CheckExact(buf.ptr())) corvix::py::raiseArgumentType("buf", "bytes", buf);
            // Calling `cls` means a subclass gets an instance of itself, decoded with new samples.
            return fromFlatbuffersPooled(buf, cls(), nb::none());
          },
          nb::scope(frame), nb::name("from_flatbuffers"), "cls"_a, "buf"_a.none(),
          nb::sig("def from_flatbuffers(cls, buf: bytes) -> sensor.sigframe.Sigframe"))
          .ptr()));

  // The fields the kit's own producers read and write directly.
  frame.def_prop_rw(
      "_deviceMac",
      [](const SigframeData& f) -> nb::object {
        return f.deviceMac ? nb::object(nb::str(f.deviceMac->data(), f.deviceMac->size())) : nb::none();
      },
      [](SigframeData& f, nb::handle v) {
        // None clears the MAC; a str is stored as its UTF-8 text.
        if (v.is_none()) f.deviceMac.reset();
        else f.deviceMac = macFromPython(v);
      },
      setterTakesNone());
  // The setter refuses undefined kind codes with ValueError. The getter returns the enum member.
  frame.def_prop_rw(
      "_kindTag", [](const SigframeData& f) { return static_cast<Kindtag>(f.kindTag); },
      [](SigframeData& f, nb::handle v) { f.kindTag = kindFromPython(v); }, setterTakesNone());
  frame.def_prop_rw(
      "_sampleRate", [](const SigframeData& f) { return f.sampleRate; },
      [](SigframeData& f, nb::handle v) { f.sampleRate = toDouble(v, "_sampleRate"); },
      setterTakesNone());
// Each int field is converted by toInt and reported under its underscored name.
#define CORVIX_INT_FIELD(name)                                                       \
  frame.def_prop_rw(                                                                 \
      "_" #name, [](const SigframeData& f) { return f.name; },                       \
      [](SigframeData& f, nb::handle v) { f.name = toInt(v, "_" #name); }, setterTakesNone())
  CORVIX_INT_FIELD(channelCount);
  CORVIX_INT_FIELD(packageSampleCount);
  CORVIX_INT_FIELD(packageIndexLength);
  // reference_internal ties the returned list's lifetime to the block. Assignment goes through
  // assignChannels.
  frame.def_prop_rw(
      "_channelSamples", [](SigframeData& f) -> ChannelList& { return f.channelSamples; },
      [](SigframeData& f, nb::handle v) { corvix::py::assignChannels(f.channelSamples, v); },
      nb::rv_policy::reference_internal, setterTakesNone());
  CORVIX_INT_FIELD(lastPackageCounter);
  CORVIX_INT_FIELD(lastPackageIndex);
  CORVIX_INT_FIELD(lostPackageCount);
  CORVIX_INT_FIELD(resolutionBits);
  CORVIX_INT_FIELD(resolutionSigned);
  // Accepts the full unsigned 64-bit range through maskFromPython.
  frame.def_prop_rw(
      "_channelMask", [](const SigframeData& f) { return f.channelMask; },
      [](SigframeData& f, nb::handle v) { f.channelMask = maskFromPython(v); }, setterTakesNone());
  CORVIX_INT_FIELD(minPackageSampleCount);
  frame.def_prop_rw(
      "_K", [](const SigframeData& f) { return f.K; },
      [](SigframeData& f, nb::handle v) { f.K = toDouble(v, "_K"); }, setterTakesNone());
  CORVIX_INT_FIELD(startTimeStamp);
  CORVIX_INT_FIELD(delay);
  frame.def_prop_rw(
      "_startTimeSec", [](const SigframeData& f) { return f.startTimeSec; },
      [](SigframeData& f, nb::handle v) { f.startTimeSec = toDouble(v, "_startTimeSec"); },
      setterTakesNone());
#undef CORVIX_INT_FIELD
}
