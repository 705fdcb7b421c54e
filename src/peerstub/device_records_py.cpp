/*
 * Converts the plain device records to and from Python values and checks each incoming value's
 * kind. Field access is driven by kDeviceInfoFields: std::visit on each entry's member pointer
 * picks the text, float or integer conversion. Errors are raised as Python TypeErrors that name
 * the argument or field.
 */
#include "peerstub/device_records_py.h"

#include <type_traits>

#include "pyutil/convert.h"

namespace nb = nanobind;

namespace corvix {
namespace {

using py::raiseArgumentType;

// Each inserted name is capped at 200 characters. The error is set first, then thrown as
// python_error so that nanobind passes it to Python unchanged.
[[noreturn]] void raiseFieldType(const char* field, const char* expected, nb::handle got) {
  PyErr_Format(PyExc_TypeError, "field '%.200s' expects %.200s, got %.200s", field, expected,
               Py_TYPE(got.ptr())->tp_name);
  throw nb::python_error();
}

int64_t toInt64(nb::handle integer) {
  // -1 is also a valid result, so only a pending error marks a failure; a value outside long long
  // raises OverflowError.
  long long result = PyLong_AsLongLong(integer.ptr());
  if (result == -1 && PyErr_Occurred()) throw nb::python_error();
  return result;
}

std::string textArgument(nb::handle value, const char* name) {
  // Exact str only, so str subclasses are refused here, unlike textFieldValue, which accepts them.
  if (!PyUnicode_CheckExact(value.ptr())) raiseArgumentType(name, "str", value);
  return py::utf8(value, name);
}

double floatFieldValue(nb::handle value, const char* field) {
  // Accepts a float or any index type (int, bool); an int such as 3 becomes 3.0.
  if (!PyFloat_Check(value.ptr()) && !PyIndex_Check(value.ptr()))
    raiseFieldType(field, "float", value);
  double result = PyFloat_AsDouble(value.ptr());
  // Same sentinel pattern: -1.0 is a valid value unless an error is pending.
  if (result == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return result;
}

}  // namespace

BLEDevice makeBLEDevice(nb::handle name, nb::handle address, nb::handle rssi) {
  // rssi is converted first, so a bad rssi is reported before a bad name or address.
  int64_t signal = py::toInt(rssi, "rssi");
  std::string deviceName = textArgument(name, "name");
  std::string deviceAddress = textArgument(address, "address");
  return BLEDevice{std::move(deviceName), std::move(deviceAddress), signal};
}

nb::str textValue(const std::string& text) {
  // "replace" turns invalid UTF-8 into U+FFFD instead of failing; steal takes over the new
  // reference.
  return nb::steal<nb::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

std::string textFieldValue(nb::handle value, const char* field) {
  if (!PyUnicode_Check(value.ptr())) raiseFieldType(field, "str", value);
  return py::utf8(value, field);
}

int64_t integerFieldValue(nb::handle value, const char* field) {
  // PyIndex_Check refuses float, so 3.0 raises TypeError; bool passes as an int subclass.
  if (!PyIndex_Check(value.ptr())) raiseFieldType(field, "int", value);
  // Converts the value to an exact int first, so toInt64 sees a plain int even for bool or other
  // index types.
  nb::object integer = nb::steal(PyNumber_Index(value.ptr()));
  if (!integer.is_valid()) throw nb::python_error();
  return toInt64(integer);
}

nb::object deviceInfoField(const DeviceInfo& info, const DeviceInfoField& field) {
  // Text goes through textValue so stored bytes always decode; numbers go through nb::cast.
  return std::visit(
      [&](auto member) -> nb::object {
        using Value = std::remove_cvref_t<decltype(info.*member)>;
        if constexpr (std::is_same_v<Value, std::string>)
          return textValue(info.*member);
        else
          return nb::cast(info.*member);
      },
      field.member);
}

void setDeviceInfoField(DeviceInfo& info, const DeviceInfoField& field, nb::handle value) {
  // The value is converted before it is assigned, so a TypeError leaves the field as it was.
  std::visit(
      [&](auto member) {
        using Value = std::remove_cvref_t<decltype(info.*member)>;
        if constexpr (std::is_same_v<Value, std::string>)
          info.*member = textFieldValue(value, field.name);
        else if constexpr (std::is_same_v<Value, double>)
          info.*member = floatFieldValue(value, field.name);
        else
          info.*member = integerFieldValue(value, field.name);
      },
      field.member);
}

void setClassAttribute(nb::handle cls, const char* name, nb::handle value) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Writes tp_dict directly; PyType_Modified then clears the type's attribute cache so lookups see
  // the new entry.
  if (PyDict_SetItemString(type->tp_dict, name, value.ptr()) != 0) throw nb::python_error();
  PyType_Modified(type);
}

nb::dict deviceInfoToDict(const DeviceInfo& info) {
  nb::dict fields;
  // The dict is filled in table order, which sets its key order.
  for (const DeviceInfoField& field : kDeviceInfoFields)
    fields[field.name] = deviceInfoField(info, field);
  return fields;
}

DeviceInfo deviceInfoFromDict(nb::handle state) {
  // PyDict_Check also accepts dict subclasses.
  if (!PyDict_Check(state.ptr())) raiseArgumentType("state", "dict", state);
  DeviceInfo info;
  for (const DeviceInfoField& field : kDeviceInfoFields) {
    // The reference is borrowed. Missing keys keep their defaults, and keys not in the table are
    // ignored.
    PyObject* value = PyDict_GetItemString(state.ptr(), field.name);
    if (value != nullptr) setDeviceInfoField(info, field, value);
  }
  return info;
}

}  // namespace corvix
