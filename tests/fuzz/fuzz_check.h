// What every fuzz target shares: a check that stops the run with a message
// when a property of the code under test does not hold. libFuzzer then
// saves the input that broke it (a crash-* file) and prints its path.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
