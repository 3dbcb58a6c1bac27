/*
 * Exercises loading, saving and migrating the client configuration with real files on disk. A
 * typical test writes an input file, calls load_client_config, and compares the record, the saved
 * bytes or the stderr text with what is expected, often a golden file. Which file is read depends
 * on process-wide state, the working directory and ZURERA_CONFIG_PATH, so the fixture sets both
 * and puts the directory back afterwards. Tests of this fixture must therefore not run at the same
 * time inside one process.
 */
#include "config/client_config_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "config/client_config_json.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/core/test_support/temp_dir.hpp"

namespace zurera {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::write_file;

std::string golden(const std::string& name) {
  return read_file(test::source_dir() / "peer/tests/data/client_config" / name);
}

// The random server ids of migrated entries, replaced for comparison with a golden file.
std::string mask_uuids(const std::string& text) {
  // The pattern takes in the surrounding quotes and accepts only lower-case version 4 ids: the
  // third group starts with 4 and the fourth with 8, 9, a or b. An id in another form is left as
  // it is, so the golden comparison fails.
  static const std::regex uuid("\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"");
  return std::regex_replace(text, uuid, "\"<uuid>\"");
}

// Runs each test in a fresh working directory (peer_config.json is always
// looked up there) with ZURERA_CONFIG_PATH pointing into it.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so old_cwd_ still records the directory from
  // before the switch.
  ConfigFileTest() : old_cwd_(fs::current_path()) { fs::current_path(dir_.path()); }
  // This body runs before the members are destroyed, so the process has left the temporary
  // directory by the time dir_ goes away.
  ~ConfigFileTest() override { fs::current_path(old_cwd_); }

  fs::path config_path() const { return dir_ / "client_config.json"; }

  // Matches on the name prefix only, because the rest of the name varies. Directory iteration has
  // no fixed order, so callers should rely on the count, or on an element only once the count is
  // known to be one.
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("client_config.json.bad-")) out.push_back(e.path());
    return out;
  }

  // Has to be declared first: path_env_ builds its value from dir_, and members are initialised in
  // declaration order.
  test::TempDir dir_;
  fs::path old_cwd_;
  ScopedEnv path_env_{"ZURERA_CONFIG_PATH", (dir_ / "client_config.json").string()};
  // Unset for every test, so that a value from the surrounding shell cannot influence the results.
  ScopedEnv tls_env_{"ZURERA_LOBBY_TLS", std::nullopt};
};

TEST_F(ConfigFileTest, PathComesFromTheEnvironmentUnchanged) {
  EXPECT_EQ(client_config_path(), config_path().string());
  {
    // A single space counts as a value and comes back untrimmed. Only a variable that is really
    // unset gives the relative default name.
    ScopedEnv blank("ZURERA_CONFIG_PATH", " ");
    EXPECT_EQ(client_config_path(), " ");
  }
  ScopedEnv unset("ZURERA_CONFIG_PATH", std::nullopt);
  EXPECT_EQ(client_config_path(), "client_config.json");
}

TEST_F(ConfigFileTest, NoFilesGiveTheDefaultRecordAndCreateNothing) {
  EXPECT_EQ(load_client_config(), ClientConfig{});
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(ConfigFileTest, EmptyDocumentSavesExactlyTheDefaultKeys) {
  // Whitespace around the document is accepted. The save then writes the default keys although the
  // input had none.
  write_file(config_path(), " {} \n");
  ClientConfig config = load_client_config();
  ASSERT_TRUE(save_client_config(config).has_value());
  EXPECT_EQ(read_file(config_path()), golden("default.json"));
  // The comparison is exact, mode 0600, so a single group or other permission bit fails the test.
  EXPECT_EQ(fs::status(config_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigFileTest, FullDocumentRoundTripsByteForByte) {
  write_file(config_path(), golden("full.json"));
  ClientConfig config = load_client_config();
  // The name holds an escaped quote and a non-ASCII letter, so the byte comparison below also
  // covers string escaping and UTF-8 output. The 255 on the next line is the largest value the
  // 8-bit threshold can take.
  EXPECT_EQ(config.swarms.at(0).name, "night shift \"β\"");
  EXPECT_EQ(config.gpu_thermal_threshold_c, 255);
  ASSERT_TRUE(save_client_config(config).has_value());
  EXPECT_EQ(read_file(config_path()), golden("full.json"));
  EXPECT_EQ(load_client_config(), config);
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(ConfigFileTest, LegacyKeysAreReadAndDropOutAtTheNextSave) {
  write_file(config_path(), golden("legacy_keys.json"));
  ClientConfig config = load_client_config();
  EXPECT_EQ(config.cluster, "europe");
  EXPECT_EQ(config.llm_backend, "LM-Studio");
  EXPECT_EQ(config.llm_url, "http://127.0.0.1:1234");
  EXPECT_EQ(config.lobby_host, "lobby.example.org:443");
  ASSERT_TRUE(save_client_config(config).has_value());
  // The legacy URL has become a server entry with a random id, which must be masked before the
  // text can match a fixed file.
  EXPECT_EQ(mask_uuids(read_file(config_path())), golden("legacy_keys_saved.json"));

  ClientConfig again = load_client_config();
  EXPECT_FALSE(again.cluster || again.llm_backend || again.llm_url);
  // The comparison includes the ids. Had the second load migrated again, the entry would carry a
  // new random id and differ.
  EXPECT_EQ(again.llm_servers, config.llm_servers);  // saved: no new migrated entry
}

TEST_F(ConfigFileTest, LegacyIdentityFile) {
  // ZURERA_CONFIG_PATH names a file that does not exist yet, so the load falls back to this one.
  write_file(dir_ / "peer_config.json", golden("peer_config.json"));
  ClientConfig config = load_client_config();
  EXPECT_EQ(config.peer_id, "p1");
  EXPECT_EQ(config.service_id, "s1");
  EXPECT_TRUE(config.setup_complete);
  ASSERT_EQ(config.llm_servers.size(), 1u);
  EXPECT_NE(load_client_config().llm_servers.at(0).id,
            config.llm_servers[0].id);  // until saved, a new id each time
  EXPECT_FALSE(fs::exists(config_path()));
  ASSERT_TRUE(save_client_config(config).has_value());
  EXPECT_EQ(mask_uuids(read_file(config_path())), golden("peer_config_saved.json"));
  // Saving the new file leaves the legacy one in place.
  EXPECT_TRUE(fs::exists(dir_ / "peer_config.json"));

  write_file(dir_ / "peer_config.json", R"({"peer_id": "", "service_id": "s1"})");
  // Without this removal the load would read the file saved above, with peer id "p1", and not the
  // legacy one.
  fs::remove(config_path());
  config = load_client_config();
  EXPECT_EQ(config.peer_id, "");
  // An empty peer id still parses and the server is still migrated, but the setup does not count
  // as complete.
  EXPECT_FALSE(config.setup_complete);
  EXPECT_EQ(config.llm_servers.size(), 1u);

  // A missing, null or mistyped id, a duplicate key, trailing text and plain non-JSON are all
  // treated alike: nothing is taken over from the legacy file, not even a part that could be read.
  for (const char* bad :
       {R"({"peer_id": "p1"})", R"({"peer_id": "p1", "service_id": null})",
        R"({"peer_id": "p1", "service_id": 7})", R"({"peer_id": "p", "service_id": "s", "peer_id": "q"})",
        R"({"peer_id": "p", "service_id": "s"} x)", "not json"}) {
    write_file(dir_ / "peer_config.json", bad);
    EXPECT_EQ(load_client_config(), ClientConfig{}) << bad;
  }
}

// A file that does not parse is kept aside, never silently overwritten.
TEST_F(ConfigFileTest, UnparsableFileIsKeptAsideWithAWarning) {
  // Well-formed JSON whose server entry lacks the required id. The other two inputs are a
  // truncated document and one that starts with a byte order mark.
  const std::string broken = R"({"peer_id": "p", "llm_servers": [{"kind": "ollama", "url": "u"}]})";
  for (const std::string& content : {broken, std::string("{\"peer_id\": "), std::string("\xEF\xBB\xBF{}")}) {
    // Clears the copy from the previous round, since the check below expects exactly one.
    for (const auto& old : kept_aside()) fs::remove(old);
    write_file(config_path(), content);
    write_file(dir_ / "peer_config.json", golden("peer_config.json"));
    testing::internal::CaptureStderr();
    ClientConfig config = load_client_config();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(config, ClientConfig{});  // the legacy file is not consulted
    auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), content);
    EXPECT_NE(err.find("⚠️ Configuration file " + config_path().string() + " is unreadable ("),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("kept it as " + aside[0].string()), std::string::npos) << err;
    // A save after the failed load writes a new file at the configured path and must not touch the
    // copy.
    ASSERT_TRUE(save_client_config(config).has_value());
    EXPECT_EQ(read_file(aside[0]), content);
  }
}

TEST_F(ConfigFileTest, APathThatIsNotAFileIsNamedOnStderr) {
  // A directory at the path is neither moved aside nor replaced. Loading gives the defaults with a
  // warning, and saving reports an error.
  fs::create_directory(config_path());
  testing::internal::CaptureStderr();
  ClientConfig config = load_client_config();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(config, ClientConfig{});
  EXPECT_TRUE(fs::is_directory(config_path()));
  EXPECT_TRUE(kept_aside().empty());
  EXPECT_NE(
      err.find("⚠️ Configuration path " + config_path().string() + " is there but it is not a file"),
      std::string::npos)
      << err;
  EXPECT_FALSE(save_client_config(config).has_value());
}

// Unlike a file that fails to parse, one with invalid UTF-8 does not stop the fallback: it is kept
// aside and the identity still comes from the legacy file.
TEST_F(ConfigFileTest, NonUtf8FileIsKeptAsideAndTheLegacyFileRead) {
  write_file(config_path(), "{\"service_name\": \"\xff\"}");
  write_file(dir_ / "peer_config.json", golden("peer_config.json"));
  testing::internal::CaptureStderr();
  ClientConfig config = load_client_config();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(config.peer_id, "p1");
  EXPECT_EQ(kept_aside().size(), 1u);
  EXPECT_NE(err.find("not valid UTF-8"), std::string::npos);
}

TEST_F(ConfigFileTest, LegacyServerMigration) {
  struct Case {
    std::optional<std::string> backend;
    const char* kind;
  };
  // Letter case and the hyphen in "Lm-Studio" do not matter, while an unknown or absent backend
  // becomes "ollama".
  const Case cases[] = {
      {"Lm-Studio", "lmstudio"}, {"llama.cpp", "llamacpp"}, {"mystery", "ollama"}, {std::nullopt, "ollama"}};
  for (const Case& c : cases) {
    ClientConfig config;
    config.llm_backend = c.backend;
    config.llm_url = "http://x:1";
    migrate_legacy_llm_server(config);
    ASSERT_EQ(config.llm_servers.size(), 1u);
    const LlmServerEntry& e = config.llm_servers[0];
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.url, "http://x:1");
    EXPECT_EQ(e.source, "migration");
    EXPECT_TRUE(e.attached);
    EXPECT_EQ(e.order, 0u);
    EXPECT_TRUE(e.advertise_to_cluster);
    EXPECT_FALSE(e.label || e.apiType);
    EXPECT_EQ(config.llm_url, "http://x:1");  // kept in memory
    migrate_legacy_llm_server(config);
    EXPECT_EQ(config.llm_servers.size(), 1u);  // a non-empty list gets nothing more
  }
  // The URL is what triggers the migration; a backend name alone adds no entry.
  ClientConfig no_url;
  no_url.llm_backend = "vllm";
  migrate_legacy_llm_server(no_url);
  EXPECT_TRUE(no_url.llm_servers.empty());
}

TEST_F(ConfigFileTest, SaveCreatesMissingDirectories) {
  fs::path nested = dir_ / "a/b/c/client_config.json";
  ScopedEnv path("ZURERA_CONFIG_PATH", nested.string());
  EXPECT_EQ(load_client_config(), ClientConfig{});
  ASSERT_TRUE(save_client_config(ClientConfig{}).has_value());
  EXPECT_EQ(read_file(nested), golden("default.json"));
}

TEST_F(ConfigFileTest, EmptyPathTakesTheLegacyBranchAndCannotSave) {
  // Empty differs from unset: the default name is not substituted, so there is no file to load and
  // no place to save to.
  ScopedEnv path("ZURERA_CONFIG_PATH", "");
  write_file(dir_ / "peer_config.json", golden("peer_config.json"));
  EXPECT_EQ(load_client_config().peer_id, "p1");
  auto saved = save_client_config(ClientConfig{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find("os error"), std::string::npos);
}

TEST_F(ConfigFileTest, FailedSaveLeavesTheRecordAndTheOldFile) {
  fs::create_directory(config_path());  // the path is a directory: the rename fails
  ClientConfig config;
  config.peer_id = "p";
  ClientConfig before = config;
  EXPECT_FALSE(save_client_config(config).has_value());
  EXPECT_EQ(config, before);
  EXPECT_TRUE(fs::is_directory(config_path()));
  // The only entry left is the directory made above, so the failed save leaves no temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, CloneIsDeep) {
  write_file(config_path(), golden("full.json"));
  ClientConfig config = load_client_config();
  // This legacy field is never written to JSON, so a clone made by writing and reading back would
  // lose it.
  config.cluster = "legacy";
  ClientConfig copy = clone_client_config(config);
  EXPECT_EQ(copy, config);
  // Both changes reach into nested vectors, so a copy that shared them would still compare equal.
  config.swarms[0].bootnodes.push_back("x");
  config.llm_servers[0].models[0].id = "changed";
  EXPECT_NE(copy, config);
  EXPECT_EQ(copy.cluster, "legacy");
}

}  // namespace
}  // namespace zurera
