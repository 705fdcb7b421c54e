/*
 * Turns loosely typed Python arguments into native integers, doubles, truth values, UTF-8 strings
 * and file-system bytes, going through the interpreter's own conversion calls so that values and
 * errors match what Python itself gives. Each error is set in the interpreter and thrown as
 * nb::python_error for the binding's caller to hand back. The text conversions share
 * raiseNamingArgument, which rewrites an encoding error so it names the argument. The range checks
 * share realNumber, boundText and raiseOutOfRange, so every time and limit argument is refused
 * with the same wording. All of it calls the C API and so needs the interpreter lock.
 */
#include "pyutil/convert.h"

#include <nanobind/stl/string.h>

#include <cmath>
#include <limits>

namespace corvix::py {

void raiseArgumentType(const char* name, const char* expected, nb::handle got) {
  // %.200s cuts each inserted string to 200 bytes, so a long type name cannot make the message
  // unbounded.
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               name, expected, Py_TYPE(got.ptr())->tp_name);
  throw nb::python_error();
}

int64_t toInt(nb::handle value, const char* name) {
  PyObject* o = value.ptr();
  long long result;
  if (PyLong_Check(o)) {
    // A bool is a PyLong, so True gives 1; an int beyond 64 bits sets OverflowError here, which is
    // caught below.
    result = PyLong_AsLongLong(o);
  } else if (PyFloat_Check(o)) {
    const double d = PyFloat_AS_DOUBLE(o);
    // 9.2e18 lies below 2^63 (about 9.223e18), so the cast cannot overflow; it cuts toward zero,
    // so -3.7 gives -3.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    nb::object converted = nb::steal(PyNumber_Long(o));  // NaN, infinity, huge: int()'s error
    if (!converted.is_valid()) throw nb::python_error();
    result = PyLong_AsLongLong(converted.ptr());
  } else if (PyNumberMethods* number = Py_TYPE(o)->tp_as_number;
             number && (number->nb_index || number->nb_int)) {
    nb::object converted = nb::steal(PyNumber_Long(o));
    if (!converted.is_valid()) throw nb::python_error();
    result = PyLong_AsLongLong(converted.ptr());
  } else {
    // raiseArgumentType never returns, so `result` is never read unset.
    raiseArgumentType(name, "int", value);
  }
  // -1 is also a valid result, so only a pending error tells the two apart.
  if (result == -1 && PyErr_Occurred()) throw nb::python_error();
  return result;
}

int32_t toInt32(nb::handle value, const char* name) {
  const int64_t v = toInt(value, name);
  // For example, 2147483648 (2^31) is one past the largest int32 and raises OverflowError.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    PyErr_Format(PyExc_OverflowError, "%s out of range for a 32-bit integer: %lld", name,
                 static_cast<long long>(v));
    throw nb::python_error();
  }
  return static_cast<int32_t>(v);
}

bool truth(nb::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  // PyObject_IsTrue gives 1, 0, or -1 with an error set.
  return result == 1;
}

namespace {

// Raises the pending UnicodeEncodeError again with `name` in its reason, so the caller
// learns which argument held the text; any other error as it is.
[[noreturn]] void raiseNamingArgument(const char* name) {
  // Constructing the python_error takes the pending error out of the interpreter, so each path
  // below throws it or sets a new one.
  nb::python_error error;
  if (!error.matches(PyExc_UnicodeEncodeError)) throw error;
  PyObject* original = error.value().ptr();
  Py_ssize_t start = 0, end = 0;
  nb::object encoding = nb::steal(PyUnicodeEncodeError_GetEncoding(original));
  nb::object object = nb::steal(PyUnicodeEncodeError_GetObject(original));
  nb::object reason = nb::steal(PyUnicodeEncodeError_GetReason(original));
  // If any part of the original cannot be read, that read's error is dropped and the original is
  // thrown as it was.
  if (!encoding.is_valid() || !object.is_valid() || !reason.is_valid() ||
      PyUnicodeEncodeError_GetStart(original, &start) < 0 || PyUnicodeEncodeError_GetEnd(original, &end) < 0) {
    PyErr_Clear();
    throw error;
  }
  // For example, the reason "surrogates not allowed" becomes "surrogates not allowed in argument
  // 'path'", with encoding, text and span kept.
  nb::object named = nb::steal(PyUnicode_FromFormat("%U in argument '%s'", reason.ptr(), name));
  if (!named.is_valid()) throw nb::python_error();
  PyObject* replaced = PyObject_CallFunction(PyExc_UnicodeEncodeError, "OOnnO", encoding.ptr(), object.ptr(), start,
                                             end, named.ptr());
  if (!replaced) throw nb::python_error();
  PyErr_SetObject(PyExc_UnicodeEncodeError, replaced);
  Py_DECREF(replaced);
  throw nb::python_error();
}

}  // namespace

std::string utf8(nb::handle value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) raiseArgumentType(name, "str", value);
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str, so it is copied out.
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) raiseNamingArgument(name);
  return std::string(data, static_cast<size_t>(size));
}

std::string_view escapedUtf8(nb::handle str, std::string& storage) {
  Py_ssize_t size = 0;
  // The common case: the view points into the str's own UTF-8 buffer and `storage` is left as it
  // is.
  if (const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size)) return {data, static_cast<size_t>(size)};
  // Only an encoding error (a lone surrogate) falls back to escaping; any other error, such as a
  // TypeError for a non-str, is thrown.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  PyErr_Clear();
  nb::object escaped = nb::steal(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "backslashreplace"));
  if (!escaped.is_valid()) throw nb::python_error();
  storage.assign(PyBytes_AS_STRING(escaped.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(escaped.ptr())));
  return storage;
}

std::string escapedUtf8(nb::handle str) {
  std::string storage;
  const std::string_view view = escapedUtf8(str, storage);
  // Empty storage means the view points into the str and must be copied; otherwise the escaped
  // storage is moved out.
  return storage.empty() ? std::string(view) : std::move(storage);
}

std::string text(nb::handle value) { return escapedUtf8(nb::str(value)); }

std::string fileSystemPath(nb::handle value, const char* name) {
  PyObject* o = value.ptr();
  // Checked first so that a wrong type gets the kit's own TypeError wording naming the argument.
  if (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyObject_HasAttrString(o, "__fspath__"))
    raiseArgumentType(name, "str, bytes or os.PathLike object", value);
  nb::object path = nb::steal(PyOS_FSPath(o));
  if (!path.is_valid()) throw nb::python_error();
  // Bytes pass as they are; a str goes through the file system encoding and its error handler, as
  // os.fsencode does.
  nb::object encoded = PyBytes_Check(path.ptr()) ? path : nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!encoded.is_valid()) raiseNamingArgument(name);
  std::string bytes(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  // The bytes reach the OS as a C string, where a NUL would silently cut the path short.
  if (bytes.find('\0') != std::string::npos) {
    PyErr_Format(PyExc_ValueError, "embedded null byte in argument '%s'", name);
    throw nb::python_error();
  }
  return bytes;
}

std::optional<std::string> fileSystemPathIfValid(nb::handle value, const char* name) {
  try {
    return fileSystemPath(value, name);
  } catch (nb::python_error& error) {
    // A TypeError still propagates, so a wrong type is never taken for a name that names no file.
    if (!error.matches(PyExc_ValueError)) throw;  // UnicodeEncodeError is one
    return std::nullopt;
  }
}

nb::str fileSystemText(std::string_view path) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!text) throw nb::python_error();
  return nb::steal<nb::str>(text);
}

namespace {

// A real number by the interpreter's numeric tower; a bool is none here.
bool realNumber(nb::handle value) {
  PyObject* o = value.ptr();
  // Tested before the next line because bool is a PyLong subclass and would pass it.
  if (PyBool_Check(o)) return false;
  if (PyLong_Check(o) || PyFloat_Check(o) || PyIndex_Check(o)) return true;
  // Looked up once; the released reference keeps numbers.Real alive for the life of the process.
  static nb::handle real = nb::object(nb::module_::import_("numbers").attr("Real")).release();
  const int outcome = PyObject_IsInstance(o, real.ptr());
  if (outcome < 0) throw nb::python_error();
  return outcome == 1;
}

std::string boundText(double bound) {
  // Whole bounds below 1e15 print as integers, so 2147483647.0 reads "2147483647"; others take
  // Python's float text.
  if (std::fabs(bound) < 1e15 && bound == std::trunc(bound)) return std::to_string(static_cast<int64_t>(bound));
  return text(nb::float_(bound));
}

[[noreturn]] void raiseOutOfRange(const char* name, const std::string& low, const std::string& high, const char* unit,
                                  nb::handle value) {
  // An empty unit adds no trailing space.
  const std::string range = low + " and " + high + (*unit ? std::string(" ") + unit : std::string());
  PyErr_Format(PyExc_ValueError, "%s must be between %s, not %s", name, range.c_str(), text(value).c_str());
  throw nb::python_error();
}

}  // namespace

double numberInRange(nb::handle value, const char* name, double low, double high, const char* unit) {
  if (!realNumber(value)) raiseArgumentType(name, "float", value);
  double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();  // an integer beyond every float
    raiseOutOfRange(name, boundText(low), boundText(high), unit, value);
  }
  // Written negated so that NaN, for which both comparisons are false, is refused too.
  if (!(number >= low && number <= high)) raiseOutOfRange(name, boundText(low), boundText(high), unit, value);
  return number;
}

int64_t integerInRange(nb::handle value, const char* name, int64_t low, int64_t high, const char* unit) {
  if (!realNumber(value)) raiseArgumentType(name, "int", value);
  const std::string lowText = std::to_string(low), highText = std::to_string(high);
  // int() cuts toward zero, so 2.9 is checked, and returned, as 2.
  nb::object integer = nb::steal(PyNumber_Long(value.ptr()));
  if (!integer.is_valid()) {
    // NaN and infinities have no integer.
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
      throw nb::python_error();
    PyErr_Clear();
    raiseOutOfRange(name, lowText, highText, unit, value);
  }
  int overflow = 0;
  // An int beyond 64 bits sets `overflow` rather than an error, and is refused below as out of
  // range.
  const long long number = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw nb::python_error();
  if (overflow != 0 || number < low || number > high) raiseOutOfRange(name, lowText, highText, unit, value);
  return number;
}

double secondsInRange(nb::handle value, const char* name) {
  return numberInRange(value, name, -kMostSeconds, kMostSeconds, "seconds");
}

double toDouble(nb::handle value, const char* name) {
  PyObject* o = value.ptr();
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  // A bool is a PyLong and gives 1.0; another type that PyNumber_Check accepts goes to
  // PyFloat_AsDouble, whose own error is raised if it has no usable float.
  if (!PyLong_Check(o) && !PyNumber_Check(o)) raiseArgumentType(name, "float", value);
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return d;
}

}  // namespace corvix::py
