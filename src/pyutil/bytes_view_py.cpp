/*
 * Builds a BytesView over the object's bytes. A bytes object lends its own storage, since it is
 * immutable. Any other buffer-exporting object is exported with PyObject_GetBuffer, and held_
 * records this so that the destructor releases only a buffer that was actually taken.
 */
#include "pyutil/bytes_view_py.h"

#include "pyutil/convert.h"

namespace corvix::py {

BytesView::BytesView(nb::handle object, const char* name) {
  PyObject* o = object.ptr();
  if (PyBytes_Check(o)) {  // immutable: no export needed
    bytes_ = {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)),
              static_cast<size_t>(PyBytes_GET_SIZE(o))};
    return;
  }
  if (!PyObject_CheckBuffer(o)) raiseArgumentType(name, "bytes-like object", object);
  if (PyObject_GetBuffer(o, &buffer_, PyBUF_SIMPLE) != 0) throw nb::python_error();
  held_ = true;
  bytes_ = {static_cast<const uint8_t*>(buffer_.buf), static_cast<size_t>(buffer_.len)};
}

BytesView::~BytesView() {
  if (held_) PyBuffer_Release(&buffer_);
}

}  // namespace corvix::py
