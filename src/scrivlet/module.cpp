#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(scrivlet, m) {
  (void)m;
}
