#include "platform/runtime/spawn.hpp"

#include <cstdio>
#include <string>

namespace zurera::platform::runtime::detail {

void report_task_failure(std::string_view name, std::exception_ptr error) noexcept {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "task '%.*s' failed: %s\n", static_cast<int>(name.size()), name.data(), what.c_str());
  std::fflush(stderr);
}

}  // namespace zurera::platform::runtime::detail
