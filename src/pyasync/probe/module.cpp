#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_pyasync_probe, m) {
}
