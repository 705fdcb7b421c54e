#include "kitbag/checksum_py.h"

#include <cstring>
#include <vector>

#include "kitbag/checksum.h"
#include "pyutil/call_py.h"

namespace nb = nanobind;

namespace corvix {
namespace {

// Above this size the lock is worth dropping so other threads run meanwhile.
constexpr size_t kReleaseLockAbove = 64 * 1024;

bool isByteFormat(const char* format) {
  if (format == nullptr) return true;  // unsigned bytes
  if (*format != '\0' && std::strchr("@=<>!", *format) != nullptr) ++format;
  return std::strcmp(format, "B") == 0 || std::strcmp(format, "b") == 0;
}

// A one-dimensional contiguous buffer of single-byte integers (bytes, bytearray,
// memoryview or array of bytes), if `data` exports one. Holding the view keeps the
// exporter from resizing, so the bytes may be read without the interpreter lock.
class ByteView {
 public:
  explicit ByteView(nb::handle data) {
    if (PyObject_GetBuffer(data.ptr(), &buffer_, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();
      return;
    }
    held_ = true;
    usable_ = buffer_.ndim == 1 && buffer_.itemsize == 1 && isByteFormat(buffer_.format) &&
              (buffer_.strides == nullptr || buffer_.strides[0] == 1);
  }
  ~ByteView() {
    if (held_) PyBuffer_Release(&buffer_);
  }
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;

  bool usable() const { return usable_; }
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(buffer_.buf); }
  size_t size() const { return static_cast<size_t>(buffer_.len); }

 private:
  Py_buffer buffer_{};
  bool held_ = false;
  bool usable_ = false;
};

template <typename Checksum>
auto runNative(Checksum checksum, const uint8_t* bytes, size_t count) {
  if (count > kReleaseLockAbove) {
    py::InterpreterUnlocked unlocked;
    return checksum(bytes, count);
  }
  return checksum(bytes, count);
}

// The low byte of an integer item, as (register ^ item) & 0xFF would use it.
uint8_t lowByte(nb::handle item) {
  if (!PyIndex_Check(item.ptr())) {
    PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for ^: 'int' and '%.200s'",
                 Py_TYPE(item.ptr())->tp_name);
    throw nb::python_error();
  }
  nb::object integer = nb::steal(PyNumber_Index(item.ptr()));
  if (!integer.is_valid()) throw nb::python_error();
  const unsigned long long bits = PyLong_AsUnsignedLongLongMask(integer.ptr());
  if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return static_cast<uint8_t>(bits & 0xFF);
}

// data[0] .. data[count - 1] as bytes; errors of the indexing (IndexError at the end)
// pass on, so nothing past the end is read.
std::vector<uint8_t> leadingItems(nb::handle data, Py_ssize_t count) {
  std::vector<uint8_t> bytes;
  for (Py_ssize_t i = 0; i < count; ++i) {
    nb::object index = nb::steal(PyLong_FromSsize_t(i));
    if (!index.is_valid()) throw nb::python_error();
    nb::object item = nb::steal(PyObject_GetItem(data.ptr(), index.ptr()));
    if (!item.is_valid()) throw nb::python_error();
    bytes.push_back(lowByte(item));
  }
  return bytes;
}

Py_ssize_t itemCount(nb::handle length) {
  if (!PyIndex_Check(length.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                 Py_TYPE(length.ptr())->tp_name);
    throw nb::python_error();
  }
  nb::object integer = nb::steal(PyNumber_Index(length.ptr()));
  if (!integer.is_valid()) throw nb::python_error();
  // Clamped: a count beyond any sequence still ends in IndexError at its end.
  const Py_ssize_t count = PyNumber_AsSsize_t(integer.ptr(), nullptr);
  if (count == -1 && PyErr_Occurred()) throw nb::python_error();
  return count;
}

}  // namespace

uint8_t calcCrc8(nb::handle data) {
  if (ByteView view(data); view.usable()) return runNative(crc8, view.bytes(), view.size());
  const Py_ssize_t size = PyObject_Length(data.ptr());
  if (size < 0) throw nb::python_error();
  const std::vector<uint8_t> bytes = leadingItems(data, size);
  return crc8(bytes.data(), bytes.size());
}

uint16_t crc16Cal(nb::handle data, nb::handle length) {
  const Py_ssize_t count = itemCount(length);
  if (count <= 0) return 0xFFFF;
  if (ByteView view(data); view.usable()) {
    if (static_cast<size_t>(count) > view.size()) throw nb::index_error("index out of range");
    return runNative(crc16Swapped, view.bytes(), static_cast<size_t>(count));
  }
  const std::vector<uint8_t> bytes = leadingItems(data, count);
  return crc16Swapped(bytes.data(), bytes.size());
}

}  // namespace corvix
