// The worker's in-process message queue as a class of the interpreter, `_MessageQueue`:
// unbounded, safe for any thread, with the surface of the standard queue (put,
// get_nowait, qsize, empty) and the two lanes of MessageLanes underneath.
#include "pyutil/call_py.h"
#include "radiohive/radiohive_py.h"

namespace corvix::radiohive {

using namespace nb::literals;
namespace py = corvix::py;

MessageQueue::MessageQueue() { joinForkRegistry(*this); }
MessageQueue::~MessageQueue() { leaveForkRegistry(*this); }

void MessageQueue::holdForFork() NO_THREAD_SAFETY_ANALYSIS { lanes.holdForFork(); }
void MessageQueue::resumeInParent() NO_THREAD_SAFETY_ANALYSIS { lanes.resumeInParent(); }
void MessageQueue::resumeInChild() NO_THREAD_SAFETY_ANALYSIS {
  // Not held across fork(): its holder may wait for the interpreter lock that the forking
  // thread holds. A parent's thread that held it is not in the child.
  new (&dataOrder) Mutex();
  dataHeld = false;
  // The parent's messages are its own: the child forgets them, unsent and untouched.
  lanes.resumeInChild([](nb::object item) { (void)item.release(); });
}

MessageQueue& messageQueueOf(nb::handle self) {
  nb::object queue = field(self, "_msg_queue");
  if (!nb::isinstance<MessageQueue>(queue)) {
    PyErr_SetString(PyExc_TypeError, "_msg_queue is not the worker's message queue");
    throw nb::python_error();
  }
  return *nb::inst_ptr<MessageQueue>(queue);
}

MessageClass classify(nb::handle self, nb::handle type) {
  if (PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), "sigframe") == 0)
    return MessageClass::kData;
  for (nb::handle droppable : field(self, "_DROPABLE_MSG_TYPES")) {
    const int equal = PyObject_RichCompareBool(droppable.ptr(), type.ptr(), Py_EQ);
    if (equal < 0) throw nb::python_error();
    if (equal) return MessageClass::kDroppable;
  }
  return MessageClass::kImportant;
}

namespace {

// The class of a message put from Python: by its type, with the worker class's list of
// droppable types.
MessageClass classOf(nb::handle message) {
  nb::object type = nb::none();
  if (PyDict_Check(message.ptr())) {
    PyObject* found = PyDict_GetItemWithError(message.ptr(), nb::str("type").ptr());
    if (!found && PyErr_Occurred()) throw nb::python_error();
    if (found) type = nb::borrow(found);
  }
  return classify(radiohiveModule().attr("Radiohive"), type);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  int failed = 0;
  nb::inst_ptr<MessageQueue>(self)->lanes.forEach([&](const nb::object& item) {
    if (!failed && item.ptr()) failed = visit(item.ptr(), arg);
  });
  return failed;
}

int clear(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<MessageQueue>(self)->lanes.drainInto([](nb::object) {});
  return 0;
}

PyType_Slot slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {0, nullptr},
};

}  // namespace

void bindMessageQueue(nb::module_& m) {
  nb::class_<MessageQueue>(m, "_MessageQueue", nb::type_slots(slots),
                           "The worker's unbounded in-process message queue, safe for any thread: a lane for "
                           "data messages and one for replies and events.")
      .def(nb::init<>())
      .def(
          "put",
          [](MessageQueue& queue, nb::handle message) { queue.lanes.append(nb::borrow(message), classOf(message)); },
          "item"_a.none(), "Appends a message at the tail of its lane.")
      .def(
          "get_nowait",
          [](MessageQueue& queue) -> nb::object {
            std::optional<MessageLanes<nb::object>::Entry> entry = queue.lanes.takeOldest();
            if (!entry) {
              PyErr_SetNone(nb::module_::import_("queue").attr("Empty").ptr());
              throw nb::python_error();
            }
            return std::move(entry->item);
          },
          "The oldest message; queue.Empty when there is none.")
      .def("qsize", [](const MessageQueue& queue) { return queue.lanes.size(); })
      .def("empty", [](const MessageQueue& queue) { return queue.lanes.size() == 0; });
}

}  // namespace corvix::radiohive
