#pragma once
// The program's name and version. The version is the build's (the project
// version in CMakeLists.txt): --help and the start-up lines show the same one.
#include <string_view>

namespace zurera {

inline constexpr std::string_view kClientName = "zureRA peer";

// "0.1.0" and the like.
std::string_view client_version();

}  // namespace zurera
