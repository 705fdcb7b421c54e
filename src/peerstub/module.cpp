/*
 * Defines the Python module: a DeviceInfo class with one typed read/write property per table
 * entry, the two device enums, and BLEDevice. Both classes pickle through
 * __getstate__/__setstate__ and rebuild their records through the same checked conversions that
 * their setters and constructor use. DeviceInfo also gets a `__dict__` property that returns its
 * fields as a fresh dict.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/tuple.h>

#include <string>
#include <type_traits>
#include <variant>

#include "peerstub/device_records.h"
#include "peerstub/device_records_py.h"
#include "pyutil/call_py.h"
#include "pyutil/module_py.h"

namespace nb = nanobind;
using namespace nb::literals;
using corvix::BLEChipType;
using corvix::BLEDevice;
using corvix::DeviceInfo;
using corvix::DeviceStateEx;

CORVIX_MODULE(peerstub, m) {
  corvix::py::prepareModule();
  corvix::py::raiseHeldInterrupt();
  m.doc() = "Records that describe one BLE device to every layer of the kit.";
  // Setters see every value, None included, and refuse a wrong kind with their own message.
  const auto anyValue = nb::for_setter(nb::arg("value").none());

  // Definition order is part of the module's surface: DeviceInfo, DeviceStateEx,
  // BLEChipType, BLEDevice.
  nb::class_<DeviceInfo> info(m, "DeviceInfo",
                              "A device's identity, stream capabilities and link parameters.");
  info.def(nb::init<>());
  // `field` refers into the static constexpr array, so the lambdas below can capture it by
  // reference and stay valid after the loop ends.
  for (const corvix::DeviceInfoField& field : corvix::kDeviceInfoFields) {
    // The stub's type of the field: what it reads as and what its setter takes.
    const std::string type = std::visit(
        [](auto member) -> std::string {
          using Value = std::remove_cvref_t<decltype(DeviceInfo().*member)>;
          if constexpr (std::is_same_v<Value, std::string>) return "str";
          else if constexpr (std::is_same_v<Value, double>) return "float";
          else return "int";
        },
        field.member);
    // Gives signatures such as "def MTUSize(self) -> int" and "def MTUSize(self, value: int, /) ->
    // None".
    const std::string getter = "def " + std::string(field.name) + "(self) -> " + type;
    const std::string setter = "def " + std::string(field.name) + "(self, value: " + type + ", /) -> None";
    // With anyValue, None reaches the setter, so the setter's field-named TypeError answers
    // instead of nanobind's.
    info.def_prop_rw(
        field.name,
        [&field](const DeviceInfo& self) { return corvix::deviceInfoField(self, field); },
        [&field](DeviceInfo& self, nb::handle value) {
          corvix::setDeviceInfoField(self, field, value);
        },
        nb::for_getter(nb::sig(getter.c_str())), nb::for_setter(nb::sig(setter.c_str())), anyValue);
  }
  // A fresh name -> value map in field order, so vars(info) gives the whole record.
  corvix::setClassAttribute(
      info, "__dict__",
      nb::module_::import_("builtins").attr("property")(nb::cpp_function(&corvix::deviceInfoToDict)));
  // Reuses the `__dict__` builder, so the pickled state is the same name-to-value map that vars()
  // shows.
  info.def("__getstate__", &corvix::deviceInfoToDict,
           nb::sig("def __getstate__(self) -> dict[str, str | int | float]"));
  info.def(
      "__setstate__",
      [](DeviceInfo& self, nb::handle state) { new (&self) DeviceInfo(corvix::deviceInfoFromDict(state)); },
      nb::sig("def __setstate__(self, arg: dict[str, str | int | float], /) -> None"));

  nb::enum_<DeviceStateEx>(m, "DeviceStateEx")
      .value("Disconnected", DeviceStateEx::Disconnected)
      .value("Connecting", DeviceStateEx::Connecting)
      .value("Connected", DeviceStateEx::Connected)
      .value("Ready", DeviceStateEx::Ready)
      .value("Disconnecting", DeviceStateEx::Disconnecting)
      .value("Invalid", DeviceStateEx::Invalid);

  // Unknown is -1, so the Python values match the C++ ones.
  nb::enum_<BLEChipType>(m, "BLEChipType")
      .value("Unknown", BLEChipType::Unknown)
      .value("TVZ", BLEChipType::TVZ)
      .value("RFSTAR", BLEChipType::RFSTAR);

  nb::class_<BLEDevice>(m, "BLEDevice", "A device found by a scan.")
      .def(
          "__init__",
          [](BLEDevice* self, nb::handle name, nb::handle address, nb::handle rssi) {
            // Same in-place construction; makeBLEDevice's checks run before anything is built.
            new (self) BLEDevice(corvix::makeBLEDevice(name, address, rssi));
          },
          "name"_a.none(), "address"_a.none(), "rssi"_a.none(),
          // rssi: any real number, cut toward zero.
          nb::sig("def __init__(self, name: str, address: str, rssi: int | float) -> None"))
      .def_prop_rw(
          "Name", [](const BLEDevice& self) { return corvix::textValue(self.Name); },
          [](BLEDevice& self, nb::handle value) {
            self.Name = corvix::textFieldValue(value, "Name");
          },
          nb::for_getter(nb::sig("def Name(self) -> str")),
          nb::for_setter(nb::sig("def Name(self, value: str, /) -> None")), anyValue)
      .def_prop_rw(
          "Address", [](const BLEDevice& self) { return corvix::textValue(self.Address); },
          [](BLEDevice& self, nb::handle value) {
            self.Address = corvix::textFieldValue(value, "Address");
          },
          nb::for_getter(nb::sig("def Address(self) -> str")),
          nb::for_setter(nb::sig("def Address(self, value: str, /) -> None")), anyValue)
      .def_prop_rw(
          "RSSI", [](const BLEDevice& self) { return self.RSSI; },
          [](BLEDevice& self, nb::handle value) {
            // The setter takes only int or bool, although the constructor also accepts a float
            // rssi.
            self.RSSI = corvix::integerFieldValue(value, "RSSI");
          },
          nb::for_getter(nb::sig("def RSSI(self) -> int")),
          nb::for_setter(nb::sig("def RSSI(self, value: int, /) -> None")), anyValue)
      .def("__getstate__",
           [](const BLEDevice& self) {
             // The tuple order matches the constructor's arguments, so __setstate__ can pass it
             // straight to makeBLEDevice.
             return nb::make_tuple(corvix::textValue(self.Name), corvix::textValue(self.Address),
                                   self.RSSI);
           },
           nb::sig("def __getstate__(self) -> tuple[str, str, int]"))
      .def("__setstate__",
           [](BLEDevice& self, const std::tuple<nb::handle, nb::handle, nb::handle>& state) {
             auto [name, address, rssi] = state;
             // Restoring goes through the constructor's checks, so a tampered state raises the
             // same TypeErrors.
             new (&self) BLEDevice(corvix::makeBLEDevice(name, address, rssi));
           },
           nb::sig("def __setstate__(self, arg: tuple[str, str, int | float], /) -> None"));
}
