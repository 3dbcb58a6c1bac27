#include "peer_core/version.hpp"

#ifndef ZURERA_VERSION
#error "ZURERA_VERSION comes from the project version (peer/CMakeLists.txt)"
#endif

namespace zurera {

std::string_view client_version() {
  return ZURERA_VERSION;
}

}  // namespace zurera
