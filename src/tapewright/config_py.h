// Replay-configuration maps between Python objects and ConfigValue, and the Python
// face of the configuration block codec.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/export.h"
#include "tapewright/config_value.h"

namespace corvix::tapewright::py {

namespace nb = nanobind;

// A Python value as a ConfigValue. Maps (dict or any Mapping; entries with non-text
// keys are left out) and sequences (list, tuple or any Sequence but text and bytes) are
// taken apart down to the depth that the block reads (the top map, "device_info" and
// "sigframes", a stream entry); deeper containers and values of other kinds become
// opaque values that keep only whether they are empty. Never raises.
CORVIX_EXPORT ConfigValue configFromPython(nb::handle value);

// A ConfigValue as plain Python objects (dict, list, int, float, bool, str, None).
CORVIX_EXPORT nb::object configToPython(const ConfigValue& value);

// encode_bin_config: `config` must be a map (TypeError otherwise); ConfigEncodeError
// comes out as TypeError (a value of the wrong kind) or ValueError (text that is no
// number).
CORVIX_EXPORT nb::bytes encodeBinConfigPython(nb::handle config);

// decode_bin_config: None for None, a short payload, a wrong magic or an unsupported
// version (which also logs one warning). TypeError for a payload that is not bytes-like.
CORVIX_EXPORT nb::object decodeBinConfigPython(nb::handle payload);

// _decode_bin_config_v2 / _v3: ValueError below 960 bytes.
CORVIX_EXPORT nb::object decodeBinConfigVersionPython(nb::handle payload, uint32_t version);

// read_bin_config: the decoded map of the file's first CONFIG record, or None for
// anything else, errors included.
CORVIX_EXPORT nb::object readBinConfigPython(nb::handle path);

CORVIX_EXPORT nb::str formatMacPython(nb::handle address, nb::handle separator);
CORVIX_EXPORT nb::bytes packCStringPython(nb::handle value, nb::handle size);
CORVIX_EXPORT nb::object clampIntPython(nb::handle value, nb::handle lo, nb::handle hi);
CORVIX_EXPORT nb::str unpackCStringPython(nb::handle raw);

// A configuration integer as a Python int, and a Python int as a configuration integer
// (saturated far beyond every field's range).
CORVIX_EXPORT nb::object integerToPython(ConfigInteger value);
CORVIX_EXPORT ConfigInteger integerFromPython(nb::handle value);

}  // namespace corvix::tapewright::py
