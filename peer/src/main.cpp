// zurera-peer: the peer core as a program of its own.
#include <cstdio>

#include "version.hpp"

int main() {
  std::printf("%s %s\n", zurera::kClientName, zurera::kClientVersion);
  return 0;
}
