// The garbage collector's view of a bound class whose C++ object holds Python references.
//
// Every native object that owns a Python reference shows it to the cycle collector, or
// a cycle through it (an object holding its own pool, a device holding the task that
// holds the device) is never reclaimed. For members of type nb::object:
//
//   nb::class_<Pool>(m, "Pool", nb::type_slots(py::Referents<Pool, &Pool::buffers>::slots))
//
// tp_traverse visits the members; tp_clear drops them, which the collector does only to
// an object it is about to free. Members must tolerate being empty afterwards.
#pragma once

#include <nanobind/nanobind.h>

namespace corvix::py {

template <typename T, nanobind::object T::*... Members>
struct Referents {
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nanobind::inst_ready(self)) return 0;
    T* object = nanobind::inst_ptr<T>(self);
    int failed = 0;
    ((failed = failed ? failed : ((object->*Members).ptr() ? visit((object->*Members).ptr(), arg) : 0)), ...);
    return failed;
  }

  static int clear(PyObject* self) {
    if (!nanobind::inst_ready(self)) return 0;
    T* object = nanobind::inst_ptr<T>(self);
    ((object->*Members).reset(), ...);
    return 0;
  }

  static inline PyType_Slot slots[] = {
      {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(&clear)},
      {0, nullptr},
  };
};

// The same for a class that knows its references itself: T has
// `int traverse(visitproc, void*)` and `void clear()`.
//
//   nb::class_<Backend>(m, "Backend", nb::type_slots(py::SelfReferents<Backend>::slots))
template <typename T>
struct SelfReferents {
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nanobind::inst_ready(self)) return 0;
    return nanobind::inst_ptr<T>(self)->traverse(visit, arg);
  }

  static int clear(PyObject* self) {
    if (nanobind::inst_ready(self)) nanobind::inst_ptr<T>(self)->clear();
    return 0;
  }

  static inline PyType_Slot slots[] = {
      {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(&clear)},
      {0, nullptr},
  };
};

}  // namespace corvix::py
