// TEMPORARY: stands in until the HTTP front is built; refuses honestly.
#include "serve.h"

#include <cstdio>

int RunServe(int, char**) {
  std::fputs("serve: not built yet\n", stderr);
  return 2;
}

int RunWorker(int, char**) {
  std::fputs("worker: not built yet\n", stderr);
  return 2;
}
