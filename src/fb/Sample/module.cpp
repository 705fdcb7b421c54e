// sensor.fb.Sample: struct Sample of the data-block schema, in the shape the
// FlatBuffers schema compiler gives a struct module: the view class and CreateSample.
#include <nanobind/nanobind.h>

#include "fb/runtime_py.h"
#include "fb/sample_py.h"
#include "fb/schema_layout.h"
#include "pyutil/call_py.h"
#include "pyutil/module_py.h"

namespace nb = nanobind;
namespace fb = corvix::fb;
namespace layout = corvix::fb::sample_layout;
using namespace nb::literals;
using fb::SampleView;

CORVIX_MODULE(Sample, m) {
  corvix::py::prepareModule();
  // The flatbuffers runtime is loaded before any definition and exposed as the attributes
  // flatbuffers and np, the names a compiler-made module imports.
  const fb::FlatbuffersRuntime& runtime = fb::loadFlatbuffersRuntime();
  m.attr("flatbuffers") = runtime.module;
  m.attr("np") = runtime.importNumpy();
  corvix::py::raiseHeldInterrupt();

  nb::class_<SampleView> view(m, "Sample", nb::type_slots(fb::viewTypeSlots<SampleView>));
  // sampleSizeOf becomes a classmethod of Sample, callable without an instance.
  fb::addClassmethod(view, &fb::sampleSizeOf);
  // Each field getter is one template instance, and its layout constant picks the field's place;
  // Data, for example, reads a float at layout::data.
  view.def(nb::init<>())
      .def("Init", &fb::initView<SampleView>, "buf"_a.none(), "pos"_a.none())
      .def("AbsTimeStampInSec", &fb::sampleField<double, layout::absTimeStampInSec>)
      .def("ChannelIndex", &fb::sampleField<std::int32_t, layout::channelIndex>)
      .def("SampleIndex", &fb::sampleField<std::int32_t, layout::sampleIndex>)
      .def("RawData", &fb::sampleField<std::int32_t, layout::rawData>)
      .def("Data", &fb::sampleField<float, layout::data>)
      .def("Impedance", &fb::sampleField<float, layout::impedance>)
      .def("Saturation", &fb::sampleField<float, layout::saturation>)
      .def("IsLost", &fb::sampleIsLost);
  fb::defineTabMember<SampleView>(view, fb::sampleViewName);

  // Every argument accepts None, so nanobind passes it on to createSample instead of refusing it
  // during conversion.
  m.def("CreateSample", &fb::createSample, "builder"_a.none(), "absTimeStampInSec"_a.none(),
        "channelIndex"_a.none(), "sampleIndex"_a.none(), "rawData"_a.none(), "data"_a.none(),
        "impedance"_a.none(), "saturation"_a.none(), "isLost"_a.none());
}
