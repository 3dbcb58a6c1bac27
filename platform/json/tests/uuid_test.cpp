// UUID text forms, refusal reasons, random version-4 values and time-ordered
// version-7 values.
#include "platform/json/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/json/json.hpp"

namespace json = zurera::platform::json;

namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, EveryStandardFormReadsAsTheSameValue) {
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "{67E55044-10b1-426f-9247-BB680E5FE0C8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    const auto uuid = json::Uuid::parse(text);
    ASSERT_TRUE(uuid) << text << ": " << uuid.error();
    EXPECT_EQ(uuid->to_string(), kCanonical) << text;
  }
  EXPECT_TRUE(json::Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
  EXPECT_EQ(json::Uuid::parse("ffffffff-ffff-ffff-ffff-ffffffffffff")->to_string(),
            "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(Uuid, RefusalsSayWhatIsWrong) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid group length in group 4: expected 12, found 13"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f9-247-bb680e5fe0c8", "invalid group length in group 2: expected 4, found 5"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"67e5504g-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `g` at 8"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `U` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cx}", "invalid character: found `x` at 37"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", "invalid character: found `\xc3\xa9` at 36"},
  };
  for (const auto& c : cases) {
    const auto uuid = json::Uuid::parse(c.text);
    ASSERT_FALSE(uuid) << c.text;
    EXPECT_EQ(uuid.error(), c.reason) << c.text;
  }
}

TEST(Uuid, AsAFieldValue) {
  EXPECT_EQ(json::write(*json::Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}")),
            std::string("\"") + kCanonical + "\"");
  EXPECT_EQ(json::read<json::Uuid>("\"67e55044\"").error(),
            "UUID parsing failed: invalid length: expected length 32 for simple format, found 8 at line 1 "
            "column 10");
  EXPECT_EQ(json::read<json::Uuid>("7").error(),
            "invalid type: integer `7`, expected a formatted UUID string at line 1 column 1");
}

TEST(Uuid, RandomValuesAreVersion4AndDiffer) {
  const auto a = json::Uuid::random_v4();
  const auto b = json::Uuid::random_v4();
  EXPECT_NE(a, b);
  for (const auto& uuid : {a, b}) {
    const std::string text = uuid.to_string();
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(json::Uuid::parse(text).value(), uuid);
  }
}

// Ids made faster than one a millisecond still rise (their text too, which
// is what orders stored keys), carry the time they were made, and keep the
// version and variant bits; running past the 12-bit counter moves into the
// next millisecond rather than wrapping.
TEST(Uuid, TimeOrderedValuesRiseAndCarryTheirTime) {
  using namespace std::chrono;
  const auto ms_now = [] {
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  const std::uint64_t before = ms_now();
  auto last = json::Uuid::time_ordered_v7();
  std::string last_text = last.to_string();
  for (int i = 0; i < 20000; ++i) {
    const auto next = json::Uuid::time_ordered_v7();
    const std::string text = next.to_string();
    ASSERT_LT(last, next) << last_text << " then " << text;
    ASSERT_LT(last_text, text);
    ASSERT_EQ(text[14], '7') << text;
    ASSERT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    last = next;
    last_text = text;
  }
  std::uint64_t stamp = 0;
  for (int i = 0; i < 6; ++i) stamp = (stamp << 8) | last.bytes[i];
  EXPECT_GE(stamp, before);
  // 20,000 ids fit in a few milliseconds of counter; the stamp may run ahead
  // of the clock by about that much, never by seconds.
  EXPECT_LE(stamp, ms_now() + 50);
  EXPECT_EQ(json::Uuid::parse(last_text).value(), last);
}

// Random bytes are drawn ahead; a forked child must not hand out the ones
// its parent will.
TEST(Uuid, AForkedChildDoesNotRepeatItsParentsValues) {
  (void)json::Uuid::random_v4();  // the parent's thread now holds bytes drawn ahead
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string text = json::Uuid::random_v4().to_string();
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string from_child(36, '\0');
  const ssize_t got = ::read(fds[0], from_child.data(), from_child.size());
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 36);
  EXPECT_NE(json::Uuid::random_v4().to_string(), from_child);
}

}  // namespace
