// What modules call in the shared library. The library hides everything by default,
// and nanobind's namespace is hidden too, so a function taking its types stays hidden
// unless marked.
#pragma once

#define CORVIX_EXPORT __attribute__((visibility("default")))
