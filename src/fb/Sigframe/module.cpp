// sensor.fb.Sigframe: table Sigframe of the data-block schema, in the shape the
// FlatBuffers schema compiler gives a table module: the view class, then each
// builder function followed by its short alias.
#include <nanobind/nanobind.h>

#include "fb/runtime_py.h"
#include "fb/sigframe_py.h"
#include "pyutil/call_py.h"
#include "pyutil/module_py.h"

namespace nb = nanobind;
namespace fb = corvix::fb;
using namespace nb::literals;
using fb::SigframeSlot;
using fb::SigframeView;

CORVIX_MODULE(Sigframe, m) {
  corvix::py::prepareModule();
  // Same start as the other schema modules: the runtime is loaded first, then its module and numpy
  // become attributes before any type is defined.
  const fb::FlatbuffersRuntime& runtime = fb::loadFlatbuffersRuntime();
  m.attr("flatbuffers") = runtime.module;
  m.attr("np") = runtime.importNumpy();
  corvix::py::raiseHeldInterrupt();

  nb::class_<SigframeView> view(m, "Sigframe", nb::type_slots(fb::viewTypeSlots<SigframeView>));
  // Two root-reading classmethods of the view, callable without an instance.
  fb::addClassmethod(view, &fb::sigframeGetRootAs);
  fb::addClassmethod(view, &fb::sigframeGetRootAsSigframe);
  view.def(nb::init<>())
      .def("Init", &fb::initView<SigframeView>, "buf"_a.none(), "pos"_a.none())
      .def("DeviceMac", &fb::sigframeDeviceMac)
      .def("Kindtag", &fb::sigframeField<std::uint8_t, SigframeSlot::Kindtag>)
      .def("LastPackageCounter", &fb::sigframeField<std::int32_t, SigframeSlot::LastPackageCounter>)
      .def("LastPackageIndex", &fb::sigframeField<std::int32_t, SigframeSlot::LastPackageIndex>)
      .def("LostPackageCount", &fb::sigframeField<std::int32_t, SigframeSlot::LostPackageCount>)
      .def("ResolutionBits", &fb::sigframeField<std::int32_t, SigframeSlot::ResolutionBits>)
      .def("ResolutionSigned", &fb::sigframeField<std::int32_t, SigframeSlot::ResolutionSigned>)
      .def("SampleRate", &fb::sigframeField<float, SigframeSlot::SampleRate>)
      .def("ChannelCount", &fb::sigframeField<std::int32_t, SigframeSlot::ChannelCount>)
      .def("ChannelMask", &fb::sigframeField<std::uint64_t, SigframeSlot::ChannelMask>)
      .def("MinPackageSampleCount",
           &fb::sigframeField<std::int32_t, SigframeSlot::MinPackageSampleCount>)
      .def("PackageSampleCount", &fb::sigframeField<std::int32_t, SigframeSlot::PackageSampleCount>)
      .def("PackageIndexLength", &fb::sigframeField<std::int32_t, SigframeSlot::PackageIndexLength>)
      .def("K", &fb::sigframeField<double, SigframeSlot::K>)
      .def("Samples", &fb::sigframeSamples, "j"_a.none())
      .def("SamplesLength", &fb::sigframeSamplesLength)
      .def("SamplesIsNone", &fb::sigframeSamplesIsNone)
      .def("SamplesPerChannel", &fb::sigframeSamplesPerChannel, "j"_a.none())
      .def("SamplesPerChannelAsNumpy", &fb::sigframeSamplesPerChannelAsNumpy)
      .def("SamplesPerChannelLength", &fb::sigframeSamplesPerChannelLength)
      .def("SamplesPerChannelIsNone", &fb::sigframeSamplesPerChannelIsNone);
  fb::defineTabMember<SigframeView>(view, fb::sigframeViewName);

  // The builder functions follow the compiler's order: Start, one setter per field, a vector start
  // after each vector field, then End, each followed by its short alias.
  m.def("SigframeStart", &fb::sigframeStart, "builder"_a.none());
  fb::defineAlias<false>(m, "Start", "SigframeStart", "builder"_a.none());
  // Each setter is given the field's name, the lower-camel argument name and the field's vtable
  // slot.
  fb::defineFieldSetter(m, "DeviceMac", "deviceMac", SigframeSlot::DeviceMac);
  fb::defineFieldSetter(m, "Kindtag", "kindTag", SigframeSlot::Kindtag);
  fb::defineFieldSetter(m, "LastPackageCounter", "lastPackageCounter",
                        SigframeSlot::LastPackageCounter);
  fb::defineFieldSetter(m, "LastPackageIndex", "lastPackageIndex", SigframeSlot::LastPackageIndex);
  fb::defineFieldSetter(m, "LostPackageCount", "lostPackageCount", SigframeSlot::LostPackageCount);
  fb::defineFieldSetter(m, "ResolutionBits", "resolutionBits", SigframeSlot::ResolutionBits);
  fb::defineFieldSetter(m, "ResolutionSigned", "resolutionSigned", SigframeSlot::ResolutionSigned);
  fb::defineFieldSetter(m, "SampleRate", "sampleRate", SigframeSlot::SampleRate);
  fb::defineFieldSetter(m, "ChannelCount", "channelCount", SigframeSlot::ChannelCount);
  fb::defineFieldSetter(m, "ChannelMask", "channelMask", SigframeSlot::ChannelMask);
  fb::defineFieldSetter(m, "MinPackageSampleCount", "minPackageSampleCount",
                        SigframeSlot::MinPackageSampleCount);
  fb::defineFieldSetter(m, "PackageSampleCount", "packageSampleCount",
                        SigframeSlot::PackageSampleCount);
  fb::defineFieldSetter(m, "PackageIndexLength", "packageIndexLength",
                        SigframeSlot::PackageIndexLength);
  fb::defineFieldSetter(m, "K", "k", SigframeSlot::K);
  fb::defineFieldSetter(m, "Samples", "samples", SigframeSlot::Samples);
  // The Samples vector start takes the element size and alignment of Sample from sample_layout.
  fb::defineVectorStart(m, "Samples", fb::sample_layout::size, fb::sample_layout::alignment);
  fb::defineFieldSetter(m, "SamplesPerChannel", "samplesPerChannel",
                        SigframeSlot::SamplesPerChannel);
  // The SamplesPerChannel vector start uses its own element size and alignment constants.
  fb::defineVectorStart(m, "SamplesPerChannel", fb::samplesPerChannelElementSize,
                        fb::samplesPerChannelAlignment);
  m.def("SigframeEnd", &fb::sigframeEnd, "builder"_a.none());
  fb::defineAlias<true>(m, "End", "SigframeEnd", "builder"_a.none());
}
