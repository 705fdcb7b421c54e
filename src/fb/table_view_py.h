// What the schema views share: the one member `_tab` (the runtime's table view
// over the caller's buffer), native reads of the bytes it refers to, and the
// pieces of the Python surface that nanobind does not give directly.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <type_traits>

#include "fb/flat_reader.h"

// Exported functions, hidden types: see fb/runtime_py.h.
#pragma GCC visibility push(default)

namespace corvix::fb {

namespace nb = nanobind;

// The state of a view: its `_tab`, null while the view is unbound.
struct [[gnu::visibility("hidden")]] ViewState {
  nb::object tab;
};

// Read access to the bytes of a buffer object (bytes, bytearray, any
// contiguous buffer) for the duration of one call; the object is pinned, so a
// bytearray cannot be resized under the reader.
class PinnedBuffer {
 public:
  explicit PinnedBuffer(nb::handle object);
  ~PinnedBuffer();
  PinnedBuffer(const PinnedBuffer&) = delete;
  PinnedBuffer& operator=(const PinnedBuffer&) = delete;

  const FlatReader& reader() const { return reader_; }

 private:
  Py_buffer view_{};
  bool exported_ = false;
  FlatReader reader_{nullptr, 0};
};

// The buffer object and the table position of a bound view's `_tab`, read
// afresh: AttributeError for an unbound view, as for an unset slot.
nb::object tableBytes(const ViewState& view, const char* viewName);
std::uint64_t tablePosition(const ViewState& view, const FlatReader& reader);

// The bytes and position that a view's `_tab` refers to, pinned for one
// accessor call.
class [[gnu::visibility("hidden")]] BoundTable {
 public:
  BoundTable(const ViewState& view, const char* viewName)
      : bytes_(tableBytes(view, viewName)),
        buffer_(bytes_),
        pos_(tablePosition(view, buffer_.reader())) {}

  const FlatReader& reader() const { return buffer_.reader(); }
  std::uint64_t pos() const { return pos_; }
  nb::handle bytes() const { return bytes_; }

 private:
  nb::object bytes_;
  PinnedBuffer buffer_;
  std::uint64_t pos_;
};

// The Python-facing type of a value read as T: the host's int for integers,
// float (double precision) for floating-point numbers.
template <class T>
using PythonValue =
    std::conditional_t<std::is_floating_point_v<T>, double,
                       std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;

// A byte position or element index given from Python: an int (a bool counts),
// a float cut toward zero, or any object with __index__.
std::int64_t toPosition(nb::handle value);

// `Init(buf, pos)` of a view: `_tab` becomes flatbuffers.table.Table(buf, pos);
// on failure the view keeps its earlier binding.
void bindView(ViewState& view, nb::handle buf, nb::handle pos);

// bindView for a bound view class (nanobind needs the exact class as `self`).
template <class View>
void initView(View& view, nb::handle buf, nb::handle pos) {
  bindView(view, buf, pos);
}

// A new runtime table view flatbuffers.table.Table(buf, pos).
nb::object makeTable(nb::handle buf, std::uint64_t pos);

// Raises the AttributeError of an unset `_tab`.
[[noreturn]] void raiseUnbound(const char* viewName);

// Defines `_tab` on a view class with the behaviour of a __slots__ member:
// read, assigned and deleted freely, AttributeError when unset.
template <class View>
void defineTabMember(nb::handle cls, const char* viewName) {
  nb::object fget = nb::cpp_function([viewName](const View& view) -> nb::object {
    if (!view.tab) raiseUnbound(viewName);
    return view.tab;
  });
  nb::object fset = nb::cpp_function([](View& view, nb::object tab) { view.tab = std::move(tab); },
                                     nb::arg("self"), nb::arg("value").none());
  nb::object fdel = nb::cpp_function([viewName](View& view) {
    if (!view.tab) raiseUnbound(viewName);
    view.tab.reset();
  });
  nb::object property = nb::module_::import_("builtins").attr("property");
  nb::setattr(cls, "_tab", property(fget, fset, fdel));
  nb::setattr(cls, "__slots__", nb::make_tuple("_tab"));
}

// A classmethod written against the C API, used where the method's __doc__
// must be exactly the given text (nanobind prefixes a rendered signature).
// `def` must live as long as the class.
void addClassmethod(nb::handle cls, PyMethodDef* def);

// Runs `body` for a C API entry point: returns its result, or null with the
// Python error set from whatever it threw.
template <class Body>
PyObject* translateErrors(Body&& body) noexcept {
  try {
    return body().release().ptr();
  } catch (nb::python_error& error) {
    error.restore();
  } catch (const std::out_of_range& error) {
    PyErr_SetString(PyExc_IndexError, error.what());
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  }
  return nullptr;
}

// Garbage-collector support, so a view inside a reference cycle is freed.
template <class View>
int traverseView(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(nb::inst_ptr<View>(self)->tab.ptr());
  Py_VISIT(Py_TYPE(self));
  return 0;
}

template <class View>
int clearView(PyObject* self) {
  nb::inst_ptr<View>(self)->tab.reset();
  return 0;
}

template <class View>
inline PyType_Slot viewTypeSlots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&traverseView<View>)},
    {Py_tp_clear, reinterpret_cast<void*>(&clearView<View>)},
    {0, nullptr},
};

}  // namespace corvix::fb

#pragma GCC visibility pop
