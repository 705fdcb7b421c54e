// Finding USB BLE dongles through the usb1 binding: which devices count as dongles, the
// enumeration into dongle specs with their topology identities, the translation of
// model-and-index monikers, and the known-dongle presence check.
#include <algorithm>

#include "pyutil/convert.h"
#include "stickport/dongle_names.h"
#include "stickport/stickport_py.h"

namespace corvix::stickport {

using namespace nb::literals;
namespace py = corvix::py;

namespace {

// The class, subclass and protocol triple that a device, or one of its interface settings, must
// report to count as a Bluetooth HCI. kClassPerInterface is the device class that sends the check
// down to the interface settings.
constexpr int kClassWirelessController = 0xE0;
constexpr int kSubclassRfController = 0x01;
constexpr int kProtocolBluetoothPrimary = 0x01;
constexpr int kClassPerInterface = 0x00;

// Set on detectUsbDongleSpecs' failure paths and read back through lastDetectionFailed. It is per
// thread, so a detection on one thread never reports another thread's failure.
thread_local bool detectionFailed = false;

nb::tuple hciClassTuple() {
  return nb::make_tuple(kClassWirelessController, kSubclassRfController, kProtocolBluetoothPrimary);
}

// PySet_Contains gives -1 with an exception set, for example for an unhashable key. That error is
// rethrown rather than read as a miss.
bool contains(nb::handle set, nb::handle key) {
  const int found = PySet_Contains(set.ptr(), key.ptr());
  if (found < 0) throw nb::python_error();
  return found != 0;
}

// Python == with a failing __eq__ rethrown. Tuples compare element by element, so a device triple
// matches the class tuple whatever the int type of its members.
bool equal(nb::handle a, nb::handle b) {
  const int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) throw nb::python_error();
  return same != 0;
}

std::string platformName() { return text(nb::module_::import_("sys").attr("platform")); }

// Accepts an invalid or None object. An ordinary error from close() is swallowed, while a
// cancellation, interrupt or exit still propagates.
void closeQuietly(nb::handle object) {
  if (!object.is_valid() || object.is_none()) return;
  try {
    object.attr("close")();
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
}

// One USB context of the caller's own: created, opened, and closed however the call ends.
class OwnContext {
 public:
  // If open() fails, the new context is closed before the error passes on, because no destructor
  // runs for a constructor that throws.
  explicit OwnContext(nb::handle usb1) {
    context_ = usb1.attr("USBContext")();
    try {
      context_.attr("open")();
    } catch (nb::python_error&) {
      release();
      throw;
    }
  }
  ~OwnContext() { release(); }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  nb::handle get() const { return context_; }

 private:
  // noexcept, so a non-ordinary error that closeQuietly lets through is reported as unraisable
  // instead of escaping a destructor.
  void release() noexcept {
    try {
      closeQuietly(context_);
    } catch (nb::python_error& error) {
      error.discard_as_unraisable("closing a USB context");
    }
  }

  nb::object context_;
};

// Every device of the context, each released (closed) after `visit` has seen it, whatever
// the visit did; `visit` returns false to stop the walk.
template <typename Visit>
void walkDevices(nb::handle context, Visit&& visit) {
  // The iterator is driven through the C API so that its end (null with no error set) is told
  // apart from a failure (null with an error set).
  nb::object devices = context.attr("getDeviceIterator")("skip_on_error"_a = true);
  nb::object iterator = nb::steal(PyObject_GetIter(devices.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  while (true) {
    nb::object device = nb::steal(PyIter_Next(iterator.ptr()));
    if (!device.is_valid()) {
      if (PyErr_Occurred()) throw nb::python_error();
      return;
    }
    bool more = true;
    try {
      more = visit(device);
    } catch (nb::python_error&) {
      // The release comes first; the examination's error is what the caller sees.
      try {
        device.attr("close")();
      } catch (nb::python_error& closing) {
        closing.discard_as_unraisable("releasing a USB device entry");
      }
      throw;
    }
    // Closed before the stop check, so the entry that ends the walk is released too.
    device.attr("close")();
    if (!more) return;
  }
}

// Bus and ports of a device, or (0, none) when either cannot be read.
UsbSlot slotOf(nb::handle device) {
  // A failed read resets the whole slot, so a bus number read before the ports failed does not
  // survive. Callers treat bus 0 or an empty port list as unreadable.
  UsbSlot slot;
  try {
    slot.bus = py::toInt(device.attr("getBusNumber")(), "bus number");
    nb::object ports = device.attr("getPortNumberList")();
    for (nb::handle port : ports) slot.ports.push_back(py::toInt(port, "port number"));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    slot = UsbSlot{};
  }
  return slot;
}

// Keeps the low 16 bits, e.g. 0x110D7 becomes 0x10D7.
uint16_t usbId(nb::handle value, const char* what) { return static_cast<uint16_t>(py::toInt(value, what) & 0xFFFF); }

// One accepted device, kept in native form after its entry is closed. hci records whether the
// class check passed rather than only a known id.
struct FoundDongle {
  uint16_t vendor;
  uint16_t product;
  bool hci;
  UsbSlot slot;
};

// The same shape as a successful result, so callers unpack both alike.
nb::object emptyDetection(bool withTopology) {
  if (withTopology) return nb::make_tuple(nb::list(), nb::dict());
  return nb::list();
}

}  // namespace

bool lastDetectionFailed() { return detectionFailed; }
void clearDetectionFailure() { detectionFailed = false; }

// The tables are published as module attributes because detection reads them from the module at
// call time, so a replaced table takes effect.
void addUsbTables(nb::module_& m) {
  m.attr("_USB_CLASS_WIRELESS_CONTROLLER") = kClassWirelessController;
  m.attr("_USB_SUBCLASS_RF_CONTROLLER") = kSubclassRfController;
  m.attr("_USB_PROTOCOL_BLUETOOTH_PRIMARY") = kProtocolBluetoothPrimary;
  m.attr("_USB_CLASS_DEVICE") = kClassPerInterface;
  m.attr("_USB_BT_HCI_CLASS_TUPLE") = hciClassTuple();
  // Frozensets of (vendor, product) tuples, matched against the tuple built from a device's two
  // ids.
  const auto ids = [](std::initializer_list<std::pair<int, int>> pairs) {
    nb::set set;
    for (auto [vendor, product] : pairs) set.add(nb::make_tuple(vendor, product));
    return nb::frozenset(set);
  };
  m.attr("_KNOWN_DONGLE_IDS") =
      ids({{0x10D7, 0xB012}, {0x10D7, 0xB008}, {0x33FA, 0x0001}, {0x33FA, 0x0010}, {0x33FA, 0x0012}});
  nb::set vendors;
  vendors.add(nb::int_(0x0BDA));
  m.attr("_EXCLUDED_DONGLE_VIDS") = nb::frozenset(vendors);
  m.attr("_EXCLUDED_DONGLE_IDS") = ids(
      {{0x2B89, 0x6268}, {0x2B89, 0x6272}, {0x2B89, 0x6275}, {0x2B89, 0x6276}, {0x2B89, 0x6278}, {0x0B05, 0x190E}});
}

// Best effort: if any of the three modules is missing or the locator gives no path, usb1 keeps
// whatever library it loads itself. Ordinary errors end the load the same quiet way.
void loadLibusb() {
  try {
    std::optional<nb::object> ctypes = importIfPresent("ctypes");
    std::optional<nb::object> locator = importIfPresent("libusb_package");
    std::optional<nb::object> usb1 = importIfPresent("usb1");
    if (!ctypes || !locator || !usb1) return;
    nb::object path = locator->attr("get_library_path")();
    if (!truth(path)) return;
    nb::object library = ctypes->attr("CDLL")(nb::str(path), "use_errno"_a = true, "use_last_error"_a = true);
    usb1->attr("loadLibrary")(library);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  }
}

// The device-level triple is checked first. Only a device with the per-interface class has its
// interface settings searched, and the first matching setting ends the search. Any ordinary error
// while reading descriptors counts as not HCI.
bool deviceIsBluetoothHci(nb::handle device) {
  try {
    nb::tuple hci = hciClassTuple();
    nb::object deviceClass = device.attr("getDeviceClass")();
    nb::tuple triple = nb::make_tuple(deviceClass, device.attr("getDeviceSubClass")(), device.attr("getDeviceProtocol")());
    if (equal(triple, hci)) return true;
    if (!equal(deviceClass, nb::int_(kClassPerInterface))) return false;
    for (nb::handle configuration : device.attr("iterConfigurations")())
      for (nb::handle interface : configuration)
        for (nb::handle setting : interface) {
          nb::tuple settingTriple = nb::make_tuple(setting.attr("getClass")(), setting.attr("getSubClass")(),
                                                   setting.attr("getProtocol")());
          if (equal(settingTriple, hci)) return true;
        }
    return false;
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return false;
  }
}

// On darwin a device counts as usable without being opened. Elsewhere it must open. An access
// error counts as usable only on a platform whose name starts with "win", such as "win32"; any
// other ordinary error means unusable.
bool deviceUsable(nb::handle device) {
  const std::string platform = platformName();
  if (platform == "darwin") return true;
  nb::object handle;
  try {
    handle = device.attr("open")();
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    // Recognised by the class name alone: the binding's error classes are many.
    if (errorTypeName(error) == "USBErrorAccess") return platform.rfind("win", 0) == 0;
    return false;
  }
  closeQuietly(handle);
  return true;
}

// Each device passes three filters in order: the exclusion tables, then HCI class or a known pair,
// then usability. With topology the result is (specs, {spec: identity}); otherwise it is the list
// alone.
nb::object detectUsbDongleSpecs(nb::handle context, nb::handle withTopologyFlag) {
  clearDetectionFailure();
  const bool withTopology = truth(withTopologyFlag);
  std::optional<nb::object> usb1 = importIfPresent("usb1");
  if (!usb1) {
    logInfo("python-libusb1 not installed, skip USB dongle detection");
    detectionFailed = true;
    return emptyDetection(withTopology);
  }
  nb::object module = stickportModule();
  std::vector<FoundDongle> found;
  {
    // Only a context created here is closed here; a caller's context is walked as given. The
    // enclosing block closes the own context before the sorting and result building.
    std::optional<OwnContext> own;
    try {
      loadLibusb();
      nb::handle walked = context;
      if (context.is_none()) {
        own.emplace(*usb1);
        walked = own->get();
      }
      nb::object excludedVendors = module.attr("_EXCLUDED_DONGLE_VIDS");
      nb::object excludedIds = module.attr("_EXCLUDED_DONGLE_IDS");
      nb::object knownIds = module.attr("_KNOWN_DONGLE_IDS");
      walkDevices(walked, [&](nb::handle device) {
        nb::object vendor = device.attr("getVendorID")();
        nb::object product = device.attr("getProductID")();
        nb::tuple pair = nb::make_tuple(vendor, product);
        if (contains(excludedVendors, vendor) || contains(excludedIds, pair)) return true;
        const bool hci = deviceIsBluetoothHci(device);
        if (!hci && !contains(knownIds, pair)) return true;
        if (!deviceUsable(device)) return true;
        found.push_back({usbId(vendor, "vendor id"), usbId(product, "product id"), hci, slotOf(device)});
        return true;
      });
    } catch (nb::python_error& error) {
      if (!ordinary(error)) throw;
      logWarning("USB dongle detection failed: " + errorText(error));
      detectionFailed = true;
      // Returning here also closes any own context through OwnContext's destructor.
      return emptyDetection(withTopology);
    }
  }
  // The sort is stable, so devices with equal slots keep their enumeration order.
  std::stable_sort(found.begin(), found.end(),
                   [](const FoundDongle& a, const FoundDongle& b) { return slotBefore(a.slot, b.slot); });
  nb::list specs;
  nb::dict topology;
  for (const FoundDongle& dongle : found) {
    // A dongle whose slot could not be read gets neither a spec nor a topology entry. The others
    // keep their sorted order.
    if (dongle.slot.bus == 0 || dongle.slot.ports.empty()) {
      logWarning("USB dongle " + vidPid(dongle.vendor, dongle.product) + " topology unavailable, skipped");
      continue;
    }
    nb::str spec(dongleSpec(dongle.slot, dongle.hci).c_str());
    specs.append(spec);
    topology[spec] = nb::str(topologyIdentity(dongle.vendor, dongle.product, dongle.slot).c_str());
  }
  if (withTopology) return nb::make_tuple(specs, topology);
  return specs;
}

// A spec that parses as an indexed moniker becomes the slot of the index-th device with that
// vendor and product, in slot order. Any other text, a missing binding, a failed walk or an index
// past the matches returns the spec object itself.
nb::str translateUsbSpecToTopology(nb::handle spec) {
  if (!PyUnicode_Check(spec.ptr())) py::raiseArgumentType("spec", "str", spec);
  nb::str unchanged = nb::borrow<nb::str>(spec);
  const std::optional<IndexedMoniker> moniker = parseIndexedMoniker(text(spec));
  if (!moniker) return unchanged;
  std::optional<nb::object> usb1 = importIfPresent("usb1");
  if (!usb1) return unchanged;
  std::optional<OwnContext> own;
  try {
    loadLibusb();
    own.emplace(*usb1);
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return unchanged;
  }
  // Candidates match on vendor and product alone, without detection's exclusion, class or
  // usability checks.
  std::vector<UsbSlot> candidates;
  try {
    walkDevices(own->get(), [&](nb::handle device) {
      if (py::toInt(device.attr("getVendorID")(), "vendor id") == moniker->vendor &&
          py::toInt(device.attr("getProductID")(), "product id") == moniker->product)
        candidates.push_back(slotOf(device));
      return true;
    });
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return unchanged;
  }
  std::stable_sort(candidates.begin(), candidates.end(), slotBefore);
  // Example: index 2 with two matching devices returns the spec unchanged.
  if (moniker->index >= candidates.size()) return unchanged;
  // A slot that could not be read gives "0-", which opens nothing: the moniker itself
  // would open whichever dongle the stack counts at that index.
  return nb::str(translatedBody(candidates[moniker->index], moniker->forced).c_str());
}

// The walk stops at the first device whose pair is in the known table, read from the module at
// call time. A missing binding gives false; an ordinary error gives false and is logged.
bool knownDonglePlugged() {
  std::optional<nb::object> usb1 = importIfPresent("usb1");
  if (!usb1) return false;
  std::optional<OwnContext> own;
  bool found = false;
  try {
    loadLibusb();
    own.emplace(*usb1);
    nb::object knownIds = moduleAttr("_KNOWN_DONGLE_IDS");
    walkDevices(own->get(), [&](nb::handle device) {
      found = contains(knownIds, nb::make_tuple(device.attr("getVendorID")(), device.attr("getProductID")()));
      return !found;
    });
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    logWarning("USB dongle presence check failed: " + errorText(error));
    return false;
  }
  return found;
}

}  // namespace corvix::stickport
