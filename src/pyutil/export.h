// Symbols of the shared library that modules call. nanobind's types are hidden, and a
// function taking them would be hidden too unless marked.
#pragma once

#define CORVIX_EXPORT __attribute__((visibility("default")))
