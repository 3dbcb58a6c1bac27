#pragma once

namespace zurera {

inline constexpr const char* kClientName = "zureRA peer";
inline constexpr const char* kClientVersion = "0.1.0";

}  // namespace zurera
