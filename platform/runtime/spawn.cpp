/*
 * Turns the exception that ended a task into one line on stderr, rethrowing it to reach its
 * message; other thrown types stay "unknown exception".
 */
#include "platform/runtime/spawn.hpp"

#include <string>

#include "platform/core/console.hpp"

namespace zurera::platform::runtime::detail {

void report_task_failure(std::string_view name, std::exception_ptr error) noexcept {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  core::console::err("task '" + std::string(name) + "' failed: " + what);
}

}  // namespace zurera::platform::runtime::detail
