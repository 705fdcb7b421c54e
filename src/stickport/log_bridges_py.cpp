// Bridges from the BLE libraries' loggers into the kit's logs: bumble and the companion
// ("bumble", "sensor.bleak_bumble") and bleak ("bleak"). Scan lines go to the controller
// log; a line that names a registered device goes to that device's log.
//
// Each installer defines its handler class anew (derived from logging.Handler through the
// interpreter's type machinery) and recognises a handler it attached before by the class's
// marker attribute; the native `emit` is made once and shared by every such class.
#include "scrivlet/log_paths.h"
#include "scrivlet/log_record.h"
#include "scrivlet/scrivlet_py.h"
#include "stickport/dongle_names.h"
#include "stickport/stickport_py.h"

namespace corvix::stickport {

using namespace nb::literals;

namespace {

int kitLevel(int64_t levelNumber) {
  if (levelNumber >= kLevelError) return kLevelError;
  if (levelNumber >= kLevelWarning) return kLevelWarning;
  if (levelNumber >= kLevelInfo) return kLevelInfo;
  return kLevelDebug;
}

void bumbleEmit(nb::handle self, nb::handle record) {
  try {
    const std::string msg = text(self.attr("format")(record));
    const std::string tag = text(record.attr("name"));
    if (recordScanRelated(record)) {
      scrivlet::facility().controller(tag, msg);
      return;
    }
    nb::object level = record.attr("levelno");
    scrivlet::facility().routeExternal(tag, msg, kitLevel(nb::cast<int64_t>(level)));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  } catch (const nb::cast_error&) {
  }
}

void bleakEmit(nb::handle self, nb::handle record) {
  try {
    const std::string msg = text(self.attr("format")(record));
    const std::string name = text(record.attr("name"));
    if (recordScanRelated(record)) {
      scrivlet::facility().controller(name, msg);
      return;
    }
    const std::string compact = logpaths::normaliseMac(msg);
    for (const auto& profile : scrivlet::facility().profiles()) {
      if (!profile->normalisedMac.empty() && compact.find(profile->normalisedMac) != std::string::npos) {
        nb::object level = record.attr("levelno");
        scrivlet::facility().routeExternal(name, msg, nb::cast<int>(level));
        return;
      }
    }
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
  } catch (const nb::cast_error&) {
  }
}

nb::object handlerClass(const char* name, const char* marker, void (*emit)(nb::handle, nb::handle), nb::object& made) {
  if (!made.is_valid()) made = replacementMethod("emit", emit, "record"_a.none());
  nb::dict members;
  members["__module__"] = "sensor.stickport";
  members["emit"] = made;
  members[marker] = true;
  nb::object base = nb::module_::import_("logging").attr("Handler");
  return nb::module_::import_("builtins").attr("type")(name, nb::make_tuple(base), members);
}

void attachOnce(const char* loggerName, const char* marker, nb::handle cls) {
  nb::object logger = nb::module_::import_("logging").attr("getLogger")(loggerName);
  for (nb::handle handler : logger.attr("handlers"))
    if (truth(nb::getattr(handler, marker, nb::none()))) return;
  logger.attr("addHandler")(cls());
}

nb::object& bumbleEmitFunction() {
  static auto* function = new nb::object();
  return *function;
}

nb::object& bleakEmitFunction() {
  static auto* function = new nb::object();
  return *function;
}

}  // namespace

bool recordScanRelated(nb::handle record) {
  try {
    nb::object name = record.attr("name");
    nb::object message = record.attr("getMessage")();
    nb::object line = nb::str("{} {}").attr("format")(name, message).attr("lower")();
    return scanRelatedText(text(line));
  } catch (nb::python_error& error) {
    if (!ordinary(error)) throw;
    return false;
  }
}

void patchBumbleLogging() {
  nb::object cls = handlerClass("_BumbleToSdkHandler", "_is_bumble_to_sdk_handler", &bumbleEmit, bumbleEmitFunction());
  attachOnce("bumble", "_is_bumble_to_sdk_handler", cls);
  attachOnce("sensor.bleak_bumble", "_is_bumble_to_sdk_handler", cls);
}

void patchBleakScanLogging() {
  nb::object cls = handlerClass("_BleakScanToSdkHandler", "_is_bleak_scan_sdk_handler", &bleakEmit, bleakEmitFunction());
  attachOnce("bleak", "_is_bleak_scan_sdk_handler", cls);
}

}  // namespace corvix::stickport
