/*
 * Python bindings for the configuration codec. fromPython turns arbitrary Python objects into
 * ConfigValue trees. Only containers within kContainerDepth levels are converted; deeper
 * containers, and objects that will not convert, become opaque values that keep only their truth.
 * Integers outside the 64-bit ranges saturate at ±2^100 through integerFromPython. configToPython
 * turns decoded trees back into dicts, lists and scalars. The exported wrappers check argument
 * types, call the codec and raise or return None on failure.
 */
#include "tapewright/config_py.h"

#include <limits>

#include "pyutil/convert.h"
#include "scrivlet/scrivlet_py.h"
#include "tapewright/bytes_py.h"
#include "tapewright/config_codec.h"
#include "tapewright/path_error.h"
#include "tapewright/reader_py.h"
#include "tapewright/record_format.h"

namespace corvix::tapewright::py {
namespace {

// Deeper than a stream entry's values, containers only matter for being empty or not.
constexpr int kContainerDepth = 3;
// Sentinel magnitude for integers too large to hold; fromPython checks for it to find saturated
// values.
constexpr ConfigInteger kIntegerLimit = static_cast<ConfigInteger>(1) << 100;

// The module is looked up on each call; an isinstance failure is cleared and counts as false.
bool isInstance(nb::handle value, const char* abcName) {
  nb::object abc = nb::module_::import_("collections.abc").attr(abcName);
  const int result = PyObject_IsInstance(value.ptr(), abc.ptr());
  if (result < 0) PyErr_Clear();
  return result > 0;
}

// The error from a failing __bool__ or __len__ is cleared so conversion continues.
bool truthOf(nb::handle value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) {
    PyErr_Clear();
    return true;  // a value whose truth cannot be told is not an empty one
  }
  return truth != 0;
}

// The text rule never fails: lone surrogates are kept as their escapes.
std::string textFromPython(nb::handle value) {
  try {
    return corvix::py::escapedUtf8(value);
  } catch (nb::python_error& e) {
    // Only Exception subclasses are swallowed; others such as KeyboardInterrupt still propagate.
    if (!e.matches(PyExc_Exception)) throw;
    return {};
  }
}

ConfigValue fromPython(nb::handle value, int depth) {
  PyObject* o = value.ptr();
  if (o == Py_None) return ConfigValue();
  // Checked before the integer test because bool is a subclass of int, so True stays a boolean
  // rather than 1.
  if (PyBool_Check(o)) return ConfigValue(o == Py_True);
  if (PyLong_Check(o)) {
    const ConfigInteger integer = integerFromPython(value);
    if (integer != kIntegerLimit && integer != -kIntegerLimit) return ConfigValue(integer);
    // Saturated: its digits read back as the same saturated integer, and keep the
    // exact text and value that the text and float rules need.
    nb::object digits = nb::steal(PyNumber_ToBase(o, 10));
    if (digits.is_valid()) return ConfigValue(textFromPython(digits));
    PyErr_Clear();  // beyond the interpreter's digit limit
    return ConfigValue(integer);
  }
  if (PyFloat_Check(o)) return ConfigValue(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) return ConfigValue(textFromPython(value));
  const bool textLike = PyBytes_Check(o) || PyByteArray_Check(o);
  // bytes and bytearray are kept out of the ABC checks; bytes counts as a Sequence and would
  // otherwise become a list of integers.
  const bool map = PyDict_Check(o) || (!textLike && isInstance(value, "Mapping"));
  const bool sequence = !map && (PyList_Check(o) || PyTuple_Check(o) ||
                                 (!textLike && isInstance(value, "Sequence")));
  // configFromPython starts at depth 0: the top map is 0, "sigframes" 1, each entry 2, and a
  // container among an entry's values at 3 becomes opaque.
  if ((map || sequence) && depth >= kContainerDepth) return ConfigValue::opaque(truthOf(value));
  try {
    if (map) {
      ConfigMap entries;
      nb::object items = PyDict_Check(o) ? nb::steal(PyDict_Items(o)) : value.attr("items")();
      if (!items.is_valid()) throw nb::python_error();
      for (nb::handle item : items) {
        nb::object key = item[0];
        // Keys that are not str are dropped silently.
        if (!PyUnicode_Check(key.ptr())) continue;
        entries.push_back({textFromPython(key), fromPython(item[1], depth + 1)});
      }
      return ConfigValue(std::move(entries));
    }
    if (sequence) {
      ConfigSequence items;
      for (nb::handle item : value) items.push_back(fromPython(item, depth + 1));
      return ConfigValue(std::move(items));
    }
    // Objects with __index__ convert as integers, saturated like int.
    if (PyIndex_Check(o)) {
      nb::object integer = nb::steal(PyNumber_Index(o));
      if (!integer.is_valid()) throw nb::python_error();
      return ConfigValue(integerFromPython(integer));
    }
    // Objects with __float__ convert as reals.
    if (Py_TYPE(o)->tp_as_number && Py_TYPE(o)->tp_as_number->nb_float) {
      const double real = PyFloat_AsDouble(o);
      if (real == -1.0 && PyErr_Occurred()) throw nb::python_error();
      return ConfigValue(real);
    }
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A container or number that will not convert counts as a value of no known kind.
  }
  return ConfigValue::opaque(truthOf(value));
}

std::string bytesOf(nb::handle value, const char* name) {
  BytesView view(value, name);
  return std::string(reinterpret_cast<const char*>(view.bytes().data()), view.bytes().size());
}

}  // namespace

// Values within int64 return directly. Larger positive values try uint64, so 2^64 - 1 is exact
// while 2^64 returns kIntegerLimit. Any negative overflow returns -kIntegerLimit.
ConfigInteger integerFromPython(nb::handle value) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (small == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow == 0) return small;
  if (overflow < 0) return -kIntegerLimit;
  const unsigned long long big = PyLong_AsUnsignedLongLong(value.ptr());
  if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return kIntegerLimit;
  }
  return big;
}

nb::object integerToPython(ConfigInteger value) {
  PyObject* result;
  if (value >= std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max()) {
    result = PyLong_FromLongLong(static_cast<long long>(value));
  } else if (value > 0 && value <= std::numeric_limits<uint64_t>::max()) {
    result = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
  } else {
    // Values beyond both 64-bit ranges, such as ±2^100, go through their decimal text.
    result = PyLong_FromString(integerText(value).c_str(), nullptr, 10);
  }
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

ConfigValue configFromPython(nb::handle value) { return fromPython(value, 0); }

nb::object configToPython(const ConfigValue& value) {
  switch (value.kind()) {
    case ConfigValue::Kind::Null:
    // Opaque values carry no content to return, so they come back as None like null.
    case ConfigValue::Kind::Opaque: return nb::none();
    case ConfigValue::Kind::Boolean: return nb::bool_(value.boolean());
    case ConfigValue::Kind::Integer: return integerToPython(value.integer());
    case ConfigValue::Kind::Real: return nb::float_(value.real());
    case ConfigValue::Kind::Text: {
      const std::string& text = value.text();
      // The "replace" handler makes text with invalid UTF-8 still decode, with U+FFFD in place of
      // bad bytes.
      PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
      if (!s) throw nb::python_error();
      return nb::steal(s);
    }
    case ConfigValue::Kind::Map: {
      nb::dict map;
      for (const ConfigEntry& entry : value.map())
        map[nb::str(entry.key.data(), entry.key.size())] = configToPython(entry.value);
      return map;
    }
    case ConfigValue::Kind::Sequence: {
      nb::list list;
      for (const ConfigValue& item : value.sequence()) list.append(configToPython(item));
      return list;
    }
  }
  return nb::none();
}

nb::bytes encodeBinConfigPython(nb::handle config) {
  // Only dicts and Mappings are accepted at the top; ConfigEncodeError from the codec passes to
  // the caller.
  if (!PyDict_Check(config.ptr()) && !isInstance(config, "Mapping"))
    corvix::py::raiseArgumentType("config", "dict", config);
  const std::string block = encodeBinConfig(configFromPython(config));
  return nb::bytes(block.data(), block.size());
}

nb::object decodeBinConfigPython(nb::handle payload) {
  if (payload.is_none()) return nb::none();
  ConfigDecodeResult result;
  {
    BytesView view(payload, "payload");
    result = decodeBinConfig(view.bytes());
  }
  // Only an unsupported version is logged; a short block or a wrong magic returns None silently.
  if (result.status == ConfigDecodeStatus::UnsupportedVersion)
    scrivlet::facility().warning(kLogTag, unsupportedConfigVersionMessage(result.version));
  if (result.status != ConfigDecodeStatus::Decoded) return nb::none();
  return configToPython(result.config);
}

nb::object decodeBinConfigVersionPython(nb::handle payload, uint32_t version) {
  BytesView view(payload, "payload");
  // Any version other than 2 uses the V3 decoder, and neither magic nor version is checked.
  return configToPython(version == 2 ? decodeBinConfigV2(view.bytes()) : decodeBinConfigV3(view.bytes()));
}

// Returns the decoded payload of the first CONFIG record in the file. A file that cannot be opened
// or read, or that has no CONFIG record, gives None.
nb::object readBinConfigPython(nb::handle path) {
  std::string block;
  try {
    BinRecordReader reader(openFileUnlocked(fileSystemPath(path, "path")));
    RecordView record;
    bool found = false;
    while (!found && reader.next(record)) {
      if (record.kind != kRecordConfig) continue;
      block.assign(reinterpret_cast<const char*>(record.payload), record.length);
      found = true;
    }
    if (!found) return nb::none();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::none();
  } catch (const std::exception&) {
    return nb::none();
  }
  // Decoding happens outside the reading try, and a decoding failure that is an Exception also
  // gives None.
  try {
    return decodeBinConfigPython(nb::bytes(block.data(), block.size()));
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nb::none();
  }
}

nb::str formatMacPython(nb::handle address, nb::handle separator) {
  if (!PyUnicode_Check(separator.ptr())) corvix::py::raiseArgumentType("sep", "str", separator);
  const bool ascii = PyUnicode_IS_ASCII(separator.ptr());
  bool formatted = false;
  // Containers in the address are not converted, and a non-ASCII separator is passed as empty
  // text, so formatMac returns bare hex pairs.
  const std::string mac =
      formatMac(fromPython(address, kContainerDepth), ascii ? corvix::py::utf8(separator, "sep") : "", &formatted);
  // Any other text comes back as it was given, lone surrogates included.
  if (!formatted && PyUnicode_Check(address.ptr())) return nb::str(address);
  nb::str text(mac.data(), mac.size());
  if (!formatted || ascii) return text;
  // Beyond ASCII the interpreter joins the pairs and upper-cases the separator by its case rules.
  nb::list pairs;
  // Splits the unseparated result into two-character pairs, e.g. "A1B2" into "A1" and "B2", for
  // str.join.
  for (size_t at = 0; at < mac.size(); at += 2) pairs.append(nb::str(mac.data() + at, 2));
  return nb::str(separator.attr("join")(pairs).attr("upper")());
}

nb::bytes packCStringPython(nb::handle value, nb::handle size) {
  if (!PyIndex_Check(size.ptr())) corvix::py::raiseArgumentType("size", "int", size);
  const int64_t n = corvix::py::toInt(size, "size");
  // A zero or negative size is passed as 0.
  const std::string text = packCString(fromPython(value, kContainerDepth), n > 0 ? static_cast<size_t>(n) : 0);
  return nb::bytes(text.data(), text.size());
}

nb::object clampIntPython(nb::handle value, nb::handle lo, nb::handle hi) {
  auto bound = [](nb::handle value, const char* name) {
    if (!PyIndex_Check(value.ptr())) corvix::py::raiseArgumentType(name, "int", value);
    nb::object integer = nb::steal(PyNumber_Index(value.ptr()));
    if (!integer.is_valid()) throw nb::python_error();
    return integerFromPython(integer);
  };
  const ConfigInteger low = bound(lo, "lo");
  const ConfigInteger high = bound(hi, "hi");
  // The bounds are integers that may saturate, and the value is converted like a stream field
  // before clamping.
  return integerToPython(clampInteger(fromPython(value, kContainerDepth), low, high));
}

nb::str unpackCStringPython(nb::handle raw) {
  // The buffer is copied into a std::string before it is decoded.
  const std::string field = bytesOf(raw, "raw");
  const std::string text =
      unpackCString({reinterpret_cast<const uint8_t*>(field.data()), field.size()});
  return nb::str(text.data(), text.size());
}

}  // namespace corvix::tapewright::py
