// sensor.fb.Kindtag: the data-kind enumeration of the data-block schema, in the
// shape the FlatBuffers schema compiler gives an enumeration: a plain class of
// integer constants, not an enum type.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <utility>

#include "pyutil/module_py.h"

namespace nb = nanobind;

namespace {

constexpr std::pair<const char*, std::uint8_t> kindtagCodes[] = {
    {"NONE", 0},
    {"NTF_ACC_DATA", 1},
    {"NTF_GYO_DATA", 2},
    {"NTF_MAG_DATA", 3},
    {"NTF_EULER_DATA", 4},
    {"NTF_QUAT_FLOAT_DATA", 5},
    {"NTF_ROTA_DATA", 6},
    {"NTF_EMG_GEST_DATA", 7},
    {"NTF_EMG_ADC_DATA", 8},
    {"NTF_HID_MOUSE", 9},
    {"NTF_HID_JOYSTICK", 10},
    {"NTF_DEV_STATUS", 11},
    {"NTF_LOG_DATA", 12},
    {"NTF_MAG_ANGLE_DATA", 13},
    {"NTF_MOT_CURRENT_DATA", 14},
    {"NTF_TONARA_STATUS", 15},
    {"NTF_EEG", 16},
    {"NTF_ECG", 17},
    {"NTF_IMPEDANCE", 18},
    {"NTF_IMU", 19},
    {"NTF_ADS", 20},
    {"NTF_BRTH", 21},
    {"NTF_IMPEDANCE_EXT", 22},
    {"NTF_SPO2", 23},
    {"NTF_PPG", 24},
    {"NTF_PARTIAL_DATA", 255},
};

}  // namespace

CORVIX_MODULE(Kindtag, m) {
  // A plain class made by type(), as a class statement would make it.
  nb::dict members;
  members["__module__"] = m.attr("__name__");
  members["__qualname__"] = "Kindtag";
  for (const auto& [name, code] : kindtagCodes) members[name] = code;
  nb::handle type = reinterpret_cast<PyObject*>(&PyType_Type);
  nb::handle object = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  m.attr("Kindtag") = type("Kindtag", nb::make_tuple(object), members);
}
