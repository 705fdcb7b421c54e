/*
 * Patches bleak's Windows client so that each connect is followed by a request for
 * throughput-optimised connection parameters, and makes that request. apply calls the module's
 * _try_patch_connect, which is tryPatchConnect. That function replaces BleakClientWinRT.connect
 * with a PatchedConnect that holds the old connect. Calling the wrapper splits off the client and
 * runs connectThenRequest, which awaits the old connect and then calls the module's
 * _set_high_throughput, which is setHighThroughput. Modules and attributes are looked up again at
 * each call, never cached, and only errors matching Exception are caught and logged at debug
 * level; anything else propagates.
 */
#include "fastlane/fastlane_py.h"

#include "pyutil/call_py.h"

namespace corvix::fastlane {

using pyasync::Coroutine;
using pyasync::Local;

namespace {

// The two spellings of the parameter factory, tried in this order; the first that can be called
// without an ordinary error is used.
const char* const kThroughputMembers[] = {"throughput_optimized", "ThroughputOptimized"};

// Only subclasses of Exception match, so errors such as KeyboardInterrupt or SystemExit fail the
// test and are rethrown by every caller.
bool ordinary(const nb::python_error& error) { return error.matches(PyExc_Exception); }

bool truth(nb::handle value) {
  // PyObject_IsTrue gives -1 when __bool__ raises; that becomes a thrown error rather than being
  // read as true.
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw nb::python_error();
  return result != 0;
}

nb::object module() { return nb::module_::import_("sensor.fastlane"); }

void debug(const char* line) { module().attr("logger").attr("debug")(line); }

void debug(const char* format, const nb::python_error& error) {
  // The exception object goes to the logger as an argument, so logging does the %s formatting only
  // when the line is emitted.
  module().attr("logger").attr("debug")(format, py::exceptionOf(error));
}

// A module as `from <name> import ...` finds it: the module itself when sys.modules holds
// it, its packages first otherwise.
nb::object importModule(const char* name) { return nb::module_::import_("importlib").attr("import_module")(name); }

// A failed request's line; a line that cannot be written changes nothing.
void debugFailedRequest(const nb::python_error& error) {
  // An ordinary error raised while logging is dropped, so a failed request still ends quietly; any
  // other error propagates.
  try {
    debug("Failed to request high-throughput connection parameters: %s", error);
  } catch (nb::python_error& logging) {
    if (!ordinary(logging)) throw;
  }
}

// The platform as the interpreter reports it, read at each use.
bool onWindows() {
  nb::object platform = nb::module_::import_("sys").attr("platform");
  // A sys.platform that is not a str reads as not Windows, so startswith is never called on some
  // other type.
  return PyUnicode_Check(platform.ptr()) && truth(platform.attr("startswith")("win"));
}

// An attribute, or none when it is absent; other failures of the look-up pass.
nb::object attributeOrNone(nb::handle object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (value) return nb::steal(value);
  // Only AttributeError becomes None, and the error indicator is cleared so that it does not reach
  // a later API call.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return nb::none();
}

nb::object callWithSelf(nb::handle function, nb::handle self, nb::handle args, nb::handle kwargs) {
  // Builds the tuple (self, *args); for example, args (a, b) give (client, a, b). PyTuple_SET_ITEM
  // steals a reference, so each item is given a new one first, and args must really be a tuple
  // because GET_SIZE does no check.
  const Py_ssize_t count = PyTuple_GET_SIZE(args.ptr());
  nb::object all = nb::steal(PyTuple_New(count + 1));
  if (!all.is_valid()) throw nb::python_error();
  PyTuple_SET_ITEM(all.ptr(), 0, Py_NewRef(self.ptr()));
  for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(all.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
  nb::object result = nb::steal(PyObject_Call(function.ptr(), all.ptr(), kwargs.ptr()));
  if (!result.is_valid()) throw nb::python_error();
  return result;
}

// The connect of one client: the wrapped connect, then the request step, whose failure
// never reaches the caller of connect: the link is up by then.
Coroutine connectThenRequest(nb::object client, nb::tuple args, nb::dict kwargs, nb::object orig) {
  // The original connect is awaited first; if it raises, the error reaches the caller and no
  // request is made.
  Local<nb::object> result = co_await callWithSelf(orig, client, args, kwargs);
  try {
    // The request goes through the module attribute, so whatever is stored as _set_high_throughput
    // at that moment runs.
    module().attr("_set_high_throughput")(client);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    debugFailedRequest(error);
  }
  // The caller gets the original connect's own result unchanged.
  co_return *result;
}

PyObject** instanceDict(PyObject* self) {
  const Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
  // Only a positive tp_dictoffset gives a dict slot here; zero or a negative offset gives null,
  // and then no dict is visited or cleared.
  return offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset) : nullptr;
}

}  // namespace

nb::object PatchedConnect::call(nb::args args, nb::kwargs kwargs) {
  // When the wrapper is read from a client, bind puts that client in args[0]; a call with no
  // arguments raises TypeError.
  if (args.size() == 0) {
    PyErr_SetString(PyExc_TypeError, "connect() missing the client argument");
    throw nb::python_error();
  }
  nb::object client = args[0];
  // The remaining arguments without the client; for example, (client, timeout) gives (timeout,).
  nb::tuple rest = nb::steal<nb::tuple>(PyTuple_GetSlice(args.ptr(), 1, PyTuple_GET_SIZE(args.ptr())));
  if (!rest.is_valid()) throw nb::python_error();
  return connectThenRequest(client, rest, kwargs, orig).toNativePython();
}

int PatchedConnect::traverse(PyObject* self, visitproc visit, void* arg) {
  // Heap types are reported to GC by their instances, together with the dict that dynamic_attr
  // adds and orig once the C++ object exists.
  Py_VISIT(Py_TYPE(self));
  if (PyObject** dict = instanceDict(self)) Py_VISIT(*dict);
  if (nb::inst_ready(self)) Py_VISIT(nb::inst_ptr<PatchedConnect>(self)->orig.ptr());
  return 0;
}

int PatchedConnect::clear(PyObject* self) {
  // Drops the same references that traverse reports, so a cycle through orig or the dict can be
  // collected.
  if (PyObject** dict = instanceDict(self)) Py_CLEAR(*dict);
  if (nb::inst_ready(self)) nb::inst_ptr<PatchedConnect>(self)->orig.reset();
  return 0;
}

PyObject* PatchedConnect::bind(PyObject* self, PyObject* instance, PyObject*) {
  // Read from the class (instance null or None) the wrapper is returned as it is; read from an
  // instance it becomes a bound method with that instance first.
  if (!instance || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

void tryPatchConnect() {
  if (!onWindows()) return;
  nb::object cls;
  try {
    // If the backend cannot be imported, the failure is logged and nothing is patched.
    cls = importModule("bleak.backends.winrt.client").attr("BleakClientWinRT");
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    debug("bleak WinRT backend not available: %s", error);
    return;
  }
  // The marker makes a second call a no-op, so wrappers do not nest around connect.
  if (truth(attributeOrNone(cls, "_high_throughput_patched"))) return;
  nb::object orig = cls.attr("connect");
  nb::object wrapper = nb::cast(PatchedConnect{orig}, nb::rv_policy::move);
  // functools.wraps copies orig's name, doc and related attributes into the wrapper's instance
  // dict and returns that same wrapper.
  wrapper = nb::module_::import_("functools").attr("wraps")(orig)(wrapper);
  // Where the interpreter can mark a callable as a coroutine function (3.12 on), it is one.
  nb::object mark = attributeOrNone(nb::module_::import_("inspect"), "markcoroutinefunction");
  if (!mark.is_none()) mark(wrapper);
  nb::setattr(cls, "connect", wrapper);
  nb::setattr(cls, "_high_throughput_patched", nb::bool_(true));
  debug("Applied bleak WinRT high-throughput patch");
}

void apply() {
  try {
    // Runs through the module attribute and catches the ordinary errors that tryPatchConnect lets
    // through, such as a failing setattr on the class.
    module().attr("_try_patch_connect")();
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    debug("Failed to apply WinRT high-throughput patch: %s", error);
  }
}

bool setHighThroughput(nb::handle backend) {
  try {
    if (!onWindows()) return false;
    // _requester absent or None means there is no device to ask, so the result is false and no
    // line is logged.
    nb::object device = attributeOrNone(backend, "_requester");
    if (device.is_none()) return false;
    nb::object parameterClass;
    try {
      parameterClass =
          importModule("winrt.windows.devices.bluetooth").attr("BluetoothLEPreferredConnectionParameters");
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      debug("winrt BluetoothLEPreferredConnectionParameters not available: %s", error);
      return false;
    }
    nb::object parameters;
    bool found = false;
    // A missing attribute, or a factory that raises an ordinary error, moves on to the next
    // spelling.
    for (const char* name : kThroughputMembers) {
      try {
        parameters = parameterClass.attr(name)();
        found = true;
        break;
      } catch (nb::python_error& error) {
        if (!ordinary(error)) throw;
      }
    }
    // A factory that returns None counts as not found.
    if (!found || parameters.is_none()) {
      debug("BluetoothLEPreferredConnectionParameters.throughput_optimized not found");
      return false;
    }
    nb::object request = nb::none();
    // Names come from the module at each call. An absent or None attribute moves on to the next
    // name; any other look-up error goes to the outer handler.
    for (nb::handle name : module().attr("_REQUEST_ATTR_CANDIDATES")) {
      nb::object candidate = nb::steal(PyObject_GetAttr(device.ptr(), name.ptr()));
      if (!candidate.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        continue;
      }
      if (!candidate.is_none()) {
        request = candidate;
        break;
      }
    }
    if (request.is_none()) {
      debug("BluetoothLEDevice.request_preferred_connection_parameters not found");
      return false;
    }
    try {
      // The request's result is kept on the backend, and true is returned only after both the call
      // and the setattr have succeeded.
      nb::setattr(backend, "_high_throughput_request", request(parameters));
      debug("Requested WinRT high-throughput connection parameters");
      return true;
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      debug("Failed to request high-throughput connection parameters: %s", error);
      return false;
    }
  } catch (nb::python_error& error) {
    // Any other failure of the step (the platform query, a look-up, a line) is a failed
    // request as well: the connect it follows has succeeded.
    if (!ordinary(error)) throw;
    debugFailedRequest(error);
    return false;
  }
}

}  // namespace corvix::fastlane
