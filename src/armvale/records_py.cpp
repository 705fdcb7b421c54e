/*
 * Connects the coded records and the other bound record classes to Python. Field objects are
 * checked against their slot's range and converted into FieldValue bits, passed through
 * encodeRecord or decodeRecord, and decoded bits are turned back into Python ints, floats and
 * lists. The file also provides the repr, equality and construction helpers that the bindRecord
 * templates install. The record classes noted by setRecordType, and the Response class, are held
 * in references that last for the whole process, so native code can build instances after binding.
 * Errors reach Python as the pending exception carried by nb::python_error.
 */
#include "armvale/records_py.h"

#include <cstring>
#include <string>

#include "pyutil/convert.h"

namespace corvix::armvale::py {
namespace {

// The error is set before the throw, so the python_error picks it up as the exception the caller
// sees.
[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw nb::python_error();
}

const char* slotDescription(Slot slot) {
  switch (slot) {
    case Slot::U8:
    case Slot::Bytes5:
      return "an unsigned 8-bit";
    case Slot::U16:
      return "an unsigned 16-bit";
    case Slot::U64:
      return "an unsigned 64-bit";
    case Slot::I32:
      return "a signed 32-bit";
    default:
      // In this file, integerBits is called only with U8, U16, U64, I32 and Bytes5, so this branch
      // does not feed its message.
      return "a";
  }
}

// The value's bits for an integer slot; OverflowError when it does not fit.
uint64_t integerBits(nb::handle value, Slot slot, const std::string& what) {
  // Accepts ints and objects with __index__, and raises TypeError for floats, strings and None. It
  // returns a new reference, which is why the result is stolen.
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  const SlotRange range = slotRange(slot);
  int overflow = 0;
  // overflow becomes +1 above LLONG_MAX and -1 below LLONG_MIN, with small then meaningless.
  const long long small = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (small == -1 && PyErr_Occurred()) throw nb::python_error();
  bool fits = false;
  uint64_t bits = 0;
  if (overflow == 0) {
    // Unsigned slots have min 0, so every negative fails for them. For I32, -1 fits and becomes
    // all-ones bits, and encodeRecord keeps the low four bytes, FF FF FF FF. For U16, 70000 fails.
    fits = small >= range.min && (small < 0 || static_cast<uint64_t>(small) <= range.max);
    bits = static_cast<uint64_t>(small);
  } else if (overflow > 0) {
    bits = PyLong_AsUnsignedLongLong(index.ptr());
    if (bits == static_cast<uint64_t>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
    } else {
      fits = bits <= range.max;
    }
  }
  // what is "Record.field", giving for example "EmgRawDataConfig.fs = 70000 does not fit an
  // unsigned 16-bit field".
  if (!fits)
    raise(PyExc_OverflowError, what + " = " + corvix::py::text(index) + " does not fit " +
                                   slotDescription(slot) + " field");
  return bits;
}

uint64_t realBits(nb::handle value) {
  // A Python int converts too. None and strings raise TypeError.
  const double real = PyFloat_AsDouble(value.ptr());
  if (real == -1.0 && PyErr_Occurred()) throw nb::python_error();
  uint64_t bits;
  // memcpy copies the double's IEEE-754 bits into an integer without breaking aliasing rules.
  std::memcpy(&bits, &real, sizeof bits);
  return bits;
}

void byteRun(nb::handle value, const std::string& what, uint8_t (&out)[5]) {
  // Gives a list or tuple view of any iterable; the string given here becomes the TypeError text
  // when value cannot be iterated.
  nb::object sequence = nb::steal(PySequence_Fast(value.ptr(), (what + " must be a sequence of byte values").c_str()));
  if (!sequence.is_valid()) throw nb::python_error();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.ptr());
  // Entries past the fifth are ignored and missing ones become 0. Each present entry must fit
  // 0..255, and its message names its index, as in "reserved[2]".
  for (Py_ssize_t i = 0; i < 5; ++i)
    out[i] = i < count ? static_cast<uint8_t>(integerBits(PySequence_Fast_GET_ITEM(sequence.ptr(), i), Slot::Bytes5,
                                                          what + "[" + std::to_string(i) + "]"))
                       : 0;
}

nb::object fieldObject(Slot slot, const FieldValue& value) {
  switch (slot) {
    case Slot::I32:
      // decodeRecord sign-extended the four bytes, so casting back to int64 restores negatives: FF
      // FF FF FF gives -1.
      return nb::steal(PyLong_FromLongLong(static_cast<int64_t>(value.bits)));
    case Slot::F64: {
      double real;
      std::memcpy(&real, &value.bits, sizeof real);
      return nb::float_(real);
    }
    case Slot::Bytes5: {
      nb::list bytes;
      for (uint8_t b : value.bytes) bytes.append(b);
      return bytes;
    }
    default:
      // U8, U16 and U64, all zero-extended by decodeRecord.
      return nb::steal(PyLong_FromUnsignedLongLong(value.bits));
  }
}

nb::handle responseType() {
  static PyObject* type = nullptr;  // the bound class, kept for the life of the process
  // Looked up on the first call, so Response must already be bound. The extra reference keeps the
  // class alive.
  if (!type) type = nb::type<Response>().inc_ref().ptr();
  return type;
}

}  // namespace

nb::str recordRepr(nb::handle self, const char* name, std::span<const char* const> names,
                   std::span<const nb::object> fields) {
  // A positive result means self is already being repr'd on this thread, which happens when a
  // record holds itself in a field.
  const int entered = Py_ReprEnter(self.ptr());
  if (entered < 0) throw nb::python_error();
  if (entered > 0) return nb::str("...");
  std::string text = std::string(name) + "(";
  // Every exit after a successful Py_ReprEnter must call Py_ReprLeave; otherwise later reprs of
  // this record would print "...".
  try {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) text += ", ";
      text += names[i];
      text += "=";
      // A field left empty by clear is shown as None.
      text += corvix::py::text(nb::repr(fields[i].is_valid() ? nb::handle(fields[i]) : nb::handle(Py_None)));
    }
  } catch (...) {
    Py_ReprLeave(self.ptr());
    throw;
  }
  Py_ReprLeave(self.ptr());
  return nb::str((text + ")").c_str());
}

nb::object fieldsEqual(std::span<const nb::object> mine, std::span<const nb::object> theirs) {
  // Two equal-length tuples compare element by element with each element's ==, so the records are
  // equal only when every pair of fields is.
  auto tuple = [](std::span<const nb::object> fields) {
    nb::object t = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
    if (!t.is_valid()) throw nb::python_error();
    for (size_t i = 0; i < fields.size(); ++i) {
      nb::handle field = fields[i].is_valid() ? nb::handle(fields[i]) : nb::handle(Py_None);
      // PyTuple_SET_ITEM steals a reference, so a new one is taken for each borrowed field.
      PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(field.ptr()));
    }
    return t;
  };
  nb::object result = nb::steal(PyObject_RichCompare(tuple(mine).ptr(), tuple(theirs).ptr(), Py_EQ));
  if (!result.is_valid()) throw nb::python_error();
  return result;
}

nb::bytes recordToBytes(RecordKind kind, std::span<const char* const> names, std::span<const nb::object> fields) {
  const RecordCodec& codec = recordCodec(kind);
  // Starts at zero. Fields that appear only in the read layout, such as IMU's two trailing
  // doubles, are never filled or written.
  std::vector<FieldValue> values(codec.fieldCount);
  for (const SlotLayout& s : codec.write) {
    // A Zero slot has no field, so it has nothing to convert.
    if (s.slot == Slot::Zero) continue;
    const std::string what = std::string(codec.name) + "." + names[s.field];
    // A field left empty passes None, which the conversions reject with TypeError.
    nb::handle field = fields[s.field].is_valid() ? nb::handle(fields[s.field]) : nb::handle(Py_None);
    if (s.slot == Slot::F64)
      values[s.field].bits = realBits(field);
    else if (s.slot == Slot::Bytes5)
      byteRun(field, what, values[s.field].bytes);
    else
      values[s.field].bits = integerBits(field, s.slot, what);
  }
  const std::vector<uint8_t> bytes = encodeRecord(codec, values);
  return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<nb::object> recordFieldsFromBytes(RecordKind kind, nb::handle data) {
  const RecordCodec& codec = recordCodec(kind);
  Py_buffer view;
  // PyBUF_SIMPLE asks for one contiguous run of bytes. An object with no buffer raises TypeError.
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw nb::python_error();
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len));
  std::optional<std::vector<FieldValue>> decoded = decodeRecord(codec, bytes);
  // Released once decodeRecord has copied the values. After this, only the span's length is used.
  PyBuffer_Release(&view);
  const size_t size = layoutSize(codec.read);
  if (!decoded) {
    // In the shown table this is only PPG, whose only failure is a short answer, for example 10
    // bytes against 12.
    if (codec.readAcceptsLonger)
      raise(PyExc_ValueError, "PPG config data too short: " + std::to_string(bytes.size()) + " bytes, expected " +
                                  std::to_string(size));
    raise(PyExc_ValueError, std::string(codec.name) + " data must be " + std::to_string(size) + " bytes, got " +
                                std::to_string(bytes.size()));
  }
  // Zero slots are skipped, so their null object is never filled.
  std::vector<nb::object> fields(codec.fieldCount);
  for (const SlotLayout& s : codec.read)
    if (s.slot != Slot::Zero) fields[s.field] = fieldObject(s.slot, (*decoded)[s.field]);
  return fields;
}

namespace {
// One entry per RecordKind, filled by setRecordType. The references are never dropped.
PyObject* recordTypes[kRecordKindCount] = {};  // the bound classes, kept for the life of the process
}  // namespace

void setRecordType(RecordKind kind, nb::handle type) {
  PyObject*& slot = recordTypes[static_cast<size_t>(kind)];
  // The first class bound for a kind is kept, and later calls leave it unchanged.
  if (!slot) slot = Py_NewRef(type.ptr());
}

nb::object recordFromBytes(RecordKind kind, nb::handle data, nb::handle type) {
  std::vector<nb::object> fields = recordFieldsFromBytes(kind, data);
  nb::object arguments = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
  if (!arguments.is_valid()) throw nb::python_error();
  for (size_t i = 0; i < fields.size(); ++i)
    PyTuple_SET_ITEM(arguments.ptr(), static_cast<Py_ssize_t>(i), fields[i].release().ptr());
  // from_bytes passes cls, so a subclass gets an instance of its own class. Without a type, this
  // relies on setRecordType having run for kind.
  PyObject* made = type.is_valid() ? type.ptr() : recordTypes[static_cast<size_t>(kind)];
  // Fields are passed by position, so their order must match the __init__ parameter order, which
  // is declaration order.
  nb::object record = nb::steal(PyObject_Call(made, arguments.ptr(), nullptr));
  if (!record.is_valid()) throw nb::python_error();
  return record;
}

nb::list defaultReserved() {
  nb::list reserved;
  // Five zeros, one per Bytes5 byte. A new list is built on each call, so records never share one.
  for (int i = 0; i < 5; ++i) reserved.append(0);
  return reserved;
}

nb::object makeResponse(nb::object code, nb::object command, nb::object data) {
  // Positional order matches Response's fields: code, cmd, data.
  return responseType()(std::move(code), std::move(command), std::move(data));
}

}  // namespace corvix::armvale::py
