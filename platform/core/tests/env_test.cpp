// Environment variables and the machine name.
#include "platform/core/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace zurera::platform::core {
namespace {

// Sets or unsets variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    ::setenv(name, value, 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(EnvVar, UnsetAndNonUtf8CountAsUnsetEmptyStaysEmpty) {
  EnvGuard env;
  env.set("ZURERA_TEST_VALUE", " spaced value ");
  env.set("ZURERA_TEST_EMPTY", "");
  env.set("ZURERA_TEST_LATIN1", "caf\xe9");
  env.set("ZURERA_TEST_UTF8", "caf\u00e9");
  env.unset("ZURERA_TEST_UNSET");
  EXPECT_EQ(env_var("ZURERA_TEST_VALUE"), " spaced value ");
  EXPECT_EQ(env_var("ZURERA_TEST_EMPTY"), "");
  EXPECT_EQ(env_var("ZURERA_TEST_LATIN1"), std::nullopt);
  EXPECT_EQ(env_var("ZURERA_TEST_UTF8"), "caf\u00e9");
  EXPECT_EQ(env_var("ZURERA_TEST_UNSET"), std::nullopt);
}

TEST(MachineName, ComputerNameThenHostNameThenSystem) {
  EnvGuard env;
  env.set("COMPUTERNAME", "DESK-1");
  env.set("HOSTNAME", "box");
  EXPECT_EQ(machine_name(), "DESK-1");

  env.set("COMPUTERNAME", "");  // set but empty: taken as it is
  EXPECT_EQ(machine_name_from_env(), "");

  env.set("COMPUTERNAME", "\xff");  // not UTF-8: as if unset
  EXPECT_EQ(machine_name_from_env(), "box");

  env.unset("COMPUTERNAME");
  env.unset("HOSTNAME");
  EXPECT_EQ(machine_name_from_env(), std::nullopt);
  EXPECT_FALSE(machine_name().empty());  // the system's host name
}

}  // namespace
}  // namespace zurera::platform::core
