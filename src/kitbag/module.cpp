#include <nanobind/nanobind.h>

#include "kitbag/checksum_py.h"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(kitbag, m) {
  m.def("calc_crc8", &corvix::calcCrc8, "data"_a.none(),
        "CRC-8/SMBUS (polynomial 0x07, initial value 0) of every item of data.");
  m.def("crc16_cal", &corvix::crc16Cal, "data"_a.none(), "iLen"_a.none(),
        "CRC-16/MODBUS of the first iLen items of data, its two bytes exchanged.");
}
