// The host probe: probe modes, the vendor step off the event loop, and the
// Ollama /api/info fallback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <thread>

#include "gpu/host_probe.hpp"
#include "gpu/ollama.hpp"
#include "peer/tests/fakes/fake_http_server.hpp"
#include "peer/tests/support/scoped_env.hpp"
#include "platform/runtime/runtime.hpp"

namespace zurera {
namespace {

using nlohmann::json;

// A minimal vendor record; its source tells it apart from one built out of the Ollama reply.
GpuHostStatus tool_record() {
  GpuHostStatus h;
  h.available = true;
  h.source = "nvidia-smi";
  return h;
}

// The first card has 8192 MB in total and 2048 MB free, so 6144 MB or 75% is used. The second has
// no name and a zero total, which exercises the defaults.
const char* kTwoGpus = R"({"compute": {"supported_gpus": [
  {"name": "NVIDIA GeForce RTX 3090", "runner": "cuda", "compute": "8.6", "driver": "12.4", "gpu_id": "GPU-1",
   "total_memory": 8589934592, "free_memory": 2147483648},
  {"runner": "rocm", "total_memory": 0, "free_memory": 5}]}})";

// Feeds the probe a scripted vendor step and a scripted HTTP getter, and records what each was
// asked. The results persist between probe() calls in one test, so a test clears urls before
// checking that a later call sent nothing.
class HostProbeTest : public ::testing::Test {
 protected:
  // Runs one probe to its end on the calling thread and returns its record. With with_client false
  // the getter stays an empty function, which the probe has to treat as having no way to ask a
  // server.
  std::optional<GpuHostStatus> probe(GpuProbeMode mode, std::optional<std::string> base,
                                     bool with_client = true) {
    boost::asio::io_context io;
    std::optional<GpuHostStatus> out;
    std::exception_ptr error;
    GpuHttpGet get;
    if (with_client) {
      get = [this](const std::string& url) -> boost::asio::awaitable<Result<std::string>> {
        urls.push_back(url);
        // An unset reply plays a transport failure, while a set one is handed back as the body
        // whatever it contains.
        if (!reply) co_return fail("connection refused");
        co_return *reply;
      };
    }
    // This function runs on the pool's thread and writes fixture members without a lock. The tests
    // read them only after probe() has returned, when the vendor step is over.
    GpuVendorRun vendors{pool.get_executor(), [this] {
                           vendor_thread = std::this_thread::get_id();
                           ++vendor_runs;
                           return vendor_result;
                         }};
    boost::asio::co_spawn(io, probe_gpu_host_status(mode, std::move(base), get, vendors),
                          [&](std::exception_ptr e, std::optional<GpuHostStatus> r) {
                            // The exception is kept and rethrown after the loop ends. If it were
                            // dropped, a throwing probe would look like one that found nothing.
                            error = e;
                            out = std::move(r);
                          });
    io.run();
    if (error) std::rethrow_exception(error);
    return out;
  }

  boost::asio::thread_pool pool{1};
  std::optional<GpuHostStatus> vendor_result;
  std::optional<std::string> reply;
  std::vector<std::string> urls;
  std::thread::id vendor_thread;
  int vendor_runs = 0;
};

// Both sources are ready to answer here, so the untouched counters show that Off is decided before
// either is tried.
TEST_F(HostProbeTest, ModeOffProbesNothing) {
  vendor_result = tool_record();
  reply = kTwoGpus;
  EXPECT_EQ(probe(GpuProbeMode::Off, "http://127.0.0.1:11434"), std::nullopt);
  EXPECT_EQ(vendor_runs, 0);
  EXPECT_TRUE(urls.empty());
}

TEST_F(HostProbeTest, ToolsWinAndRunOffTheEventLoop) {
  vendor_result = tool_record();
  reply = kTwoGpus;
  EXPECT_EQ(probe(GpuProbeMode::Auto, "http://127.0.0.1:11434"), vendor_result);
  EXPECT_TRUE(urls.empty());  // the server is not asked
  // The event loop ran on this test's own thread, so a different id means the vendor step was
  // handed to the pool.
  EXPECT_NE(vendor_thread, std::this_thread::get_id());
}

// vendor_result stays unset throughout, so each probe here gets past the vendor step and has only
// the server left to ask.
TEST_F(HostProbeTest, OllamaFallbackAndForce) {
  reply = kTwoGpus;
  // All trailing slashes are removed before the path is added, so three of them still give a
  // single slash in front of api/info.
  const auto record = probe(GpuProbeMode::Auto, "http://127.0.0.1:11434///");
  EXPECT_EQ(urls, std::vector<std::string>{"http://127.0.0.1:11434/api/info"});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "ollama");
  // One card is NVIDIA and the other AMD, and differing producers are summed up as Mixed.
  EXPECT_EQ(record->producer, "Mixed");

  reply = std::nullopt;  // transport error
  EXPECT_EQ(probe(GpuProbeMode::Auto, "http://127.0.0.1:11434"), std::nullopt);
  // The same failure that gives Auto no record gives Force an explicit unavailable one, so a
  // forced caller always has something to publish.
  const auto forced = probe(GpuProbeMode::Force, "http://127.0.0.1:11434");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->source, "unavailable");
  EXPECT_FALSE(forced->available);

  reply = "not json";
  EXPECT_EQ(probe(GpuProbeMode::Auto, "http://x"), std::nullopt);
  reply = kTwoGpus;
  // Cleared so that the final check covers just the three calls below: an empty base, no base, and
  // no client. The reply is valid again, so a request sent by mistake would also show up as a
  // record.
  urls.clear();
  EXPECT_EQ(probe(GpuProbeMode::Auto, ""), std::nullopt);  // "/api/info" names no server
  EXPECT_EQ(probe(GpuProbeMode::Force, std::nullopt)->source, "unavailable");
  EXPECT_EQ(probe(GpuProbeMode::Force, "http://x", /*with_client=*/false)->source, "unavailable");
  EXPECT_TRUE(urls.empty());
}

// Checks the mapping of each entry to a device. The index is the position in the list, the driver
// text is copied, and gpu_id lands in the bus id field.
TEST(OllamaComputeInfo, DevicesFromTheReply) {
  auto record = parse_ollama_compute_info(json::parse(kTwoGpus));
  ASSERT_TRUE(record);
  record->sampled_at_unix.reset();
  GpuDeviceInfo first;
  first.index = 0;
  first.name = "NVIDIA GeForce RTX 3090";
  first.producer = "NVIDIA";
  first.architecture = "Ampere";
  first.driver_version = "12.4";
  first.pci_bus_id = "GPU-1";
  first.utilization_pct = 75;  // memory use stands in for load
  // (8589934592 - 2147483648) / 8589934592 is 75%, and the same figure fills both percentages.
  first.memory_utilization_pct = 75;
  first.memory_used_mb = 6144;
  first.memory_total_mb = 8192;
  // The zero total leaves load and memory fields at their defaults even though a free amount was
  // reported. The missing name becomes GPU.
  GpuDeviceInfo second;
  second.index = 1;
  second.name = "GPU";
  second.producer = "AMD";  // from the runner hint
  EXPECT_EQ(record->devices, (std::vector<GpuDeviceInfo>{first, second}));
  EXPECT_EQ(record->source, "ollama");
  // Only the first card contributes a total, so the host sum equals that card's 8192 MB.
  EXPECT_EQ(record->memory_total_mb, 8192u);
  EXPECT_EQ(record->device_count, 2);
}

TEST(OllamaComputeInfo, ListRulesAndVoidingEntries) {
  const auto parse = [](const char* text) { return parse_ollama_compute_info(json::parse(text)); };
  EXPECT_TRUE(parse(R"({"supported_gpus": [{"total_memory": 1}]})"));
  // A supported_gpus key inside compute settles the matter even when it has the wrong type. The
  // usable top-level list is not tried after it.
  EXPECT_FALSE(parse(R"({"compute": {"supported_gpus": {}}, "supported_gpus": [{"total_memory": 1}]})"));
  EXPECT_FALSE(parse(R"({"compute": {"supported_gpus": []}})"));
  EXPECT_FALSE(parse(R"({"compute": {}})"));
  // Each text puts one good card before the bad one, so a missing record shows that a single bad
  // total voids the whole reply and not just its own entry. A float, a negative number, a string
  // and null all count as bad.
  for (const char* bad : {"8.5e9", "-1", "\"8\"", "null"}) {
    const auto text =
        std::string(R"({"supported_gpus": [{"total_memory": 1}, {"total_memory": )") + bad + "}]}";
    EXPECT_FALSE(parse(text.c_str())) << bad;
  }
  EXPECT_FALSE(parse(R"({"supported_gpus": [{"total_memory": 1}, 5]})"));

  // The card claims 2 MB free out of 1 MB. Used memory stops at 0 and does not wrap round as an
  // unsigned subtraction would. The empty name is kept, unlike a missing one.
  auto big_free =
      parse(R"({"supported_gpus": [{"name": "", "total_memory": 1048576, "free_memory": 2097152}]})");
  ASSERT_TRUE(big_free);
  EXPECT_EQ(big_free->devices->front().name, "");
  EXPECT_EQ(big_free->devices->front().memory_used_mb, 0u);
  EXPECT_EQ(big_free->devices->front().utilization_pct, 0);
  EXPECT_EQ(big_free->devices->front().memory_utilization_pct, 0);

  // 300 cards exceed what the 8-bit index and count can hold. Indexes run up to 254 and then stay
  // at 255, and the count stops at 255, while the device list itself keeps all 300 entries.
  json many = {{"supported_gpus", json::array()}};
  for (int i = 0; i < 300; ++i) many["supported_gpus"].push_back({{"total_memory", 0}});
  const auto capped = parse_ollama_compute_info(many);
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped->devices)[254].index, 254);
  EXPECT_EQ((*capped->devices)[299].index, 255);
  EXPECT_EQ(capped->device_count, 255);
}

// Case is ignored but spaces are not trimmed, so " off" is an unknown word. Unknown words and an
// unset variable both mean Auto.
TEST(GpuProbeMode, FromTheEnvironmentValue) {
  EXPECT_EQ(gpu_probe_mode_from(std::nullopt), GpuProbeMode::Auto);
  EXPECT_EQ(gpu_probe_mode_from("OFF"), GpuProbeMode::Off);
  EXPECT_EQ(gpu_probe_mode_from("Off"), GpuProbeMode::Off);
  EXPECT_EQ(gpu_probe_mode_from("Force"), GpuProbeMode::Force);
  EXPECT_EQ(gpu_probe_mode_from(" off"), GpuProbeMode::Auto);
  EXPECT_EQ(gpu_probe_mode_from("no"), GpuProbeMode::Auto);
  EXPECT_EQ(gpu_probe_mode_name(GpuProbeMode::Force), "Force");
  {
    test::ScopedEnv env("ZURERA_GPU_PROBE", "off");
    EXPECT_EQ(gpu_probe_mode(), GpuProbeMode::Off);
  }
  test::ScopedEnv env("ZURERA_GPU_PROBE", "o\xff");  // not valid UTF-8: unset
  EXPECT_EQ(gpu_probe_mode(), GpuProbeMode::Auto);
}

}  // namespace
}  // namespace zurera

namespace zurera {
namespace {

// A fake Ollama server on 127.0.0.1 answering GET /api/info with a set status
// and body.
struct FakeOllamaInfo {
  // Installs a reply up front so that the path answers before a test sets its own. An empty object
  // lists no cards.
  FakeOllamaInfo() { reply(200, "{}"); }
  std::string base_url() const { return http.url(); }
  // Calling this again changes the answer for later requests, which lets one test go through
  // several replies on the same server.
  void reply(unsigned status, std::string body) {
    http.on("GET", "/api/info", test::FakeReply::text(status, std::move(body), "application/json"));
  }
  // The /api/info requests so far.
  int requests() const {
    int count = 0;
    // Counts by exact path, so a request to another path, such as one with a doubled slash, would
    // not be included.
    for (const auto& r : http.requests()) count += r.path == "/api/info" ? 1 : 0;
    return count;
  }

  test::FakeHttpServer http;
};

// The fallback over real HTTP: the attached server's client against a fake
// Ollama server on 127.0.0.1.
class OllamaOverHttp : public ::testing::Test {
 protected:
  // Runs the probe with a real client created for this call. The vendor step returns nothing, so
  // the outcome depends on the server alone.
  std::optional<GpuHostStatus> probe(GpuProbeMode mode, std::string base) {
    auto client = platform::http::Client::create();
    // Throws because a fatal gtest assertion cannot be used in a function that returns a value.
    if (!client) throw std::runtime_error(client.error());
    return rt.block_on(probe_gpu_host_status(
        mode, std::move(base), gpu_http_get(*client),
        GpuVendorRun{pool.get_executor(), [] { return std::optional<GpuHostStatus>(); }}));
  }
  platform::runtime::Runtime rt{2};
  boost::asio::thread_pool pool{1};
  FakeOllamaInfo ollama;
};

TEST_F(OllamaOverHttp, ReplyGivesTheFallbackRecord) {
  ollama.reply(200, kTwoGpus);
  // The added slash has to be stripped again, or the request would miss the one path the fake
  // answers and the count below would not be 1.
  auto record = probe(GpuProbeMode::Auto, ollama.base_url() + "/");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->source, "ollama");
  // The host name joins the device names in list order, including the GPU that was filled in for
  // the nameless card.
  EXPECT_EQ(record->name, "NVIDIA GeForce RTX 3090, GPU");
  EXPECT_EQ(record->memory_used_mb, 6144u);
  EXPECT_EQ(ollama.requests(), 1);
}

TEST_F(OllamaOverHttp, ErrorStatusAndRefusedConnection) {
  ollama.reply(404, R"({"error":"not found"})");
  EXPECT_EQ(probe(GpuProbeMode::Auto, ollama.base_url()), std::nullopt);
  EXPECT_EQ(probe(GpuProbeMode::Force, ollama.base_url())->source, "unavailable");
  ollama.reply(200, R"({"compute": {"supported_gpus": []}})");
  EXPECT_EQ(probe(GpuProbeMode::Auto, ollama.base_url()), std::nullopt);
  // One request for each of the three probes above. An error status or an empty list is not
  // retried.
  EXPECT_EQ(ollama.requests(), 3);
  // Nothing listens on port 1.
  EXPECT_EQ(probe(GpuProbeMode::Force, "http://127.0.0.1:1")->source, "unavailable");
}

}  // namespace
}  // namespace zurera
