// Reading and writing declared records with the JSON record layer, beside a plain
// nlohmann parse and dump of the same text: a streamed chat-completion chunk, a
// record of twenty fields, and a tagged stream message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"

namespace json = zurera::platform::json;

namespace bench {

struct Delta {
  std::optional<std::string> role;
  std::optional<std::string> content;
};
const json::Record<Delta>& json_record(json::For<Delta>) {
  static const auto record =
      json::Record<Delta>("Delta").defaulted("role", &Delta::role).defaulted("content", &Delta::content);
  return record;
}

struct Choice {
  std::uint32_t index = 0;
  Delta delta;
  std::optional<nlohmann::json> logprobs;
  std::optional<std::string> finish_reason;
};
const json::Record<Choice>& json_record(json::For<Choice>) {
  static const auto record = json::Record<Choice>("Choice")
                                 .required("index", &Choice::index)
                                 .required("delta", &Choice::delta)
                                 .defaulted("logprobs", &Choice::logprobs)
                                 .write_null()
                                 .defaulted("finish_reason", &Choice::finish_reason)
                                 .write_null();
  return record;
}

struct ChatChunk {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::optional<std::string> system_fingerprint;
  std::vector<Choice> choices;
};
const json::Record<ChatChunk>& json_record(json::For<ChatChunk>) {
  static const auto record = json::Record<ChatChunk>("ChatChunk")
                                 .required("id", &ChatChunk::id)
                                 .required("object", &ChatChunk::object)
                                 .required("created", &ChatChunk::created)
                                 .required("model", &ChatChunk::model)
                                 .defaulted("system_fingerprint", &ChatChunk::system_fingerprint)
                                 .required("choices", &ChatChunk::choices);
  return record;
}

struct Wide {
  std::string peer_id;
  std::string service_name;
  std::optional<std::string> cluster_name;
  std::string lobby_host;
  bool setup_complete = false;
  bool accepting_jobs = false;
  std::optional<bool> require_tee;
  std::uint64_t default_num_ctx = 0;
  std::optional<std::uint64_t> default_num_predict;
  std::uint8_t gpu_thermal_threshold_c = 0;
  std::uint32_t seq = 0;
  std::int64_t credit_balance = 0;
  double lat = 0;
  double lon = 0;
  std::string asn;
  std::vector<std::string> listen_addrs;
  std::vector<std::string> hidden_models;
  std::optional<std::string> schedule_start;
  std::optional<std::string> schedule_end;
  std::string trust_level;
};
const json::Record<Wide>& json_record(json::For<Wide>) {
  static const auto record = json::Record<Wide>("Wide")
                                 .required("peer_id", &Wide::peer_id)
                                 .required("service_name", &Wide::service_name)
                                 .optional("cluster_name", &Wide::cluster_name)
                                 .required("lobby_host", &Wide::lobby_host)
                                 .required("setup_complete", &Wide::setup_complete)
                                 .required("accepting_jobs", &Wide::accepting_jobs)
                                 .optional("require_tee", &Wide::require_tee)
                                 .required("default_num_ctx", &Wide::default_num_ctx)
                                 .optional("default_num_predict", &Wide::default_num_predict)
                                 .required("gpu_thermal_threshold_c", &Wide::gpu_thermal_threshold_c)
                                 .required("seq", &Wide::seq)
                                 .required("credit_balance", &Wide::credit_balance)
                                 .required("lat", &Wide::lat)
                                 .required("lon", &Wide::lon)
                                 .required("asn", &Wide::asn)
                                 .required("listen_addrs", &Wide::listen_addrs)
                                 .required("hidden_models", &Wide::hidden_models)
                                 .optional("schedule_start", &Wide::schedule_start)
                                 .optional("schedule_end", &Wide::schedule_end)
                                 .required("trust_level", &Wide::trust_level);
  return record;
}

struct ProxyResponseChunk {
  std::string req_id;
  std::string chunk;
};
const json::Record<ProxyResponseChunk>& json_record(json::For<ProxyResponseChunk>) {
  static const auto record = json::Record<ProxyResponseChunk>("ProxyResponseChunk")
                                 .required("req_id", &ProxyResponseChunk::req_id)
                                 .required("chunk", &ProxyResponseChunk::chunk);
  return record;
}
struct ProxyResponseDone {
  std::string req_id;
};
const json::Record<ProxyResponseDone>& json_record(json::For<ProxyResponseDone>) {
  static const auto record =
      json::Record<ProxyResponseDone>("ProxyResponseDone").required("req_id", &ProxyResponseDone::req_id);
  return record;
}
using Message = std::variant<ProxyResponseChunk, ProxyResponseDone>;
const json::Family<Message>& json_family(json::For<Message>) {
  static const auto family = json::Family<Message>("StreamMessage")
                                 .variant<ProxyResponseChunk>("proxyresponsechunk", "ProxyResponseChunk")
                                 .variant<ProxyResponseDone>("proxyresponsedone", "ProxyResponseDone");
  return family;
}

const std::string kChunk =
    R"({"id":"chatcmpl-9x8y7z6w5v4u3t2s1r","object":"chat.completion.chunk","created":1718035200,)"
    R"("model":"llama3.1:8b-instruct-q4_K_M","system_fingerprint":"fp_ollama","choices":[{"index":0,)"
    R"("delta":{"role":"assistant","content":" the quick brown fox"},"logprobs":null,"finish_reason":null}]})";

const std::string kWide =
    R"({"peer_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","service_name":"acme research","cluster_name":"europe",)"
    R"("lobby_host":"lobby.example.org:443","setup_complete":true,"accepting_jobs":true,"require_tee":false,)"
    R"("default_num_ctx":8192,"default_num_predict":1024,"gpu_thermal_threshold_c":85,"seq":4294967295,)"
    R"("credit_balance":-125000,"lat":48.8566,"lon":2.3522,"asn":"AS3215",)"
    R"("listen_addrs":["/ip4/192.168.1.20/tcp/4001","/ip6/::1/tcp/4001"],"hidden_models":["a","b","c"],)"
    R"("schedule_start":"09:00","schedule_end":"18:00","trust_level":"transport"})";

const std::string kMessage =
    R"({"type":"proxyresponsechunk","req_id":"connect_42","chunk":"data: {\"choices\":[{\"delta\":)"
    R"({\"content\":\" fox\"}}]}\n\n"})";

template <class T>
void read_record(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = json::read<T>(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void write_record(benchmark::State& state, const std::string& text) {
  const T value = *json::read<T>(text);
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_dump(benchmark::State& state, const std::string& text) {
  const auto value = nlohmann::json::parse(text);
  std::size_t size = 0;
  for (auto _ : state) {
    auto out = value.dump();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void read_chat_chunk(benchmark::State& state) {
  read_record<ChatChunk>(state, kChunk);
}
void write_chat_chunk(benchmark::State& state) {
  write_record<ChatChunk>(state, kChunk);
}
void read_20_fields(benchmark::State& state) {
  read_record<Wide>(state, kWide);
}
void write_20_fields(benchmark::State& state) {
  write_record<Wide>(state, kWide);
}
void read_tagged_message(benchmark::State& state) {
  read_record<Message>(state, kMessage);
}
void write_tagged_message(benchmark::State& state) {
  write_record<Message>(state, kMessage);
}

BENCHMARK(read_chat_chunk);
BENCHMARK_CAPTURE(nlohmann_parse, chat_chunk, kChunk);
BENCHMARK(write_chat_chunk);
BENCHMARK_CAPTURE(nlohmann_dump, chat_chunk, kChunk);
BENCHMARK(read_20_fields);
BENCHMARK_CAPTURE(nlohmann_parse, record_20_fields, kWide);
BENCHMARK(write_20_fields);
BENCHMARK_CAPTURE(nlohmann_dump, record_20_fields, kWide);
BENCHMARK(read_tagged_message);
BENCHMARK_CAPTURE(nlohmann_parse, tagged_message, kMessage);
BENCHMARK(write_tagged_message);
BENCHMARK_CAPTURE(nlohmann_dump, tagged_message, kMessage);

}  // namespace bench

BENCHMARK_MAIN();
