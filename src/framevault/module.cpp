#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(framevault, m) {
}
