// The coroutine check flags every form g++ 12 miscompiles in a coroutine and
// leaves alone the named forms that avoid them.
#include "cmake/coroutine_check/coroutine_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zurera::coroutine_check {
namespace {

std::string in_coroutine(std::string_view body) {
  return "awaitable<void> f() {\n" + std::string(body) + "\n}\n";
}

std::vector<std::string> rules_of(std::string_view source) {
  std::vector<std::string> rules;
  for (const auto& finding : find_pitfalls(source)) rules.push_back(finding.rule);
  return rules;
}

struct Case {
  std::string_view name;
  std::string_view body;
  std::vector<std::string> rules;
};

TEST(CoroutineCheck, FlagsEachPitfallInACoroutine) {
  const Case cases[] = {
      // Aggregate temporaries and braced lists in a statement that awaits.
      {"aggregate argument", "co_await g(Req{1, \"a\"});", {"braced"}},
      {"braced list argument", "auto r = co_await g(x, {1, \"a\"});", {"braced"}},
      {"designated initializer", "co_await g(Req{.n = 1});", {"braced"}},
      {"aggregate built from the result", "Holder h{co_await g()};", {"braced"}},
      {"aggregate beside the await", "int v = sync(Req{1}) + co_await g();", {"braced"}},
      {"array temporary", "co_await write(s, std::array{a, b});", {"braced"}},
      {"in co_return", "co_return co_await g(Opts{});", {"braced"}},
      // Lambdas that copy what they capture.
      {"job lambda", "auto v = co_await run_blocking(pool, [db, id] { return load(db, id); });", {"lambda"}},
      {"init-capture",
       "co_await commit([change = std::move(change)]() mutable { return change(); });",
       {"lambda"}},
      {"copy by default", "co_await each(items, [=](int n) { return n + k; });", {"lambda"}},
      {"lambda beside the await", "int v = co_await g() + [x] { return x; }();", {"lambda"}},
      {"lambda coroutine awaited in place",
       "co_await [self]() -> awaitable<int> { co_return self->n; }();",
       {"lambda"}},
      // co_await in a condition.
      {"if then co_return", "if (co_await ready()) co_return;", {"condition"}},
      {"negated, braced body", "if (!co_await send(m)) {\n  co_return;\n}", {"condition"}},
      {"operand of ||",
       "if (done || left(co_await asio::this_coro::cancellation_state)) co_return;",
       {"condition"}},
      {"assignment", "if (x = co_await g()) co_return;", {"condition"}},
      {"condition after an init-statement", "if (int n = 0; co_await more(n)) co_return;", {"condition"}},
      {"else if", "if (a) {\n} else if (co_await more()) {\n}", {"condition"}},
      {"while", "while (co_await count() < n) ++k;", {"condition"}},
      {"do-while", "do {\n  ++n;\n} while (co_await more());", {"condition"}},
      {"switch", "switch (co_await kind()) {\n  case 1:\n    break;\n}", {"condition"}},
      {"for condition", "for (int i = 0; co_await more(i); ++i) {\n}", {"condition"}},
      // Conditional expressions.
      {"choosing between awaits", "const bool ok = c ? co_await a() : co_await b();", {"conditional"}},
      {"inside the awaited call",
       "co_await send(c ? std::string(\"a\") : std::string(\"b\"));",
       {"conditional"}},
      {"on the awaited value", "n += co_await got() ? 1 : 0;", {"conditional"}},
      {"awaiting the choice", "co_await (c ? a() : b());", {"conditional"}},
      {"awaited after the colon", "x = c ? a : co_await g();", {"conditional"}},
      {"after a case label", "switch (k) {\n  case 1:\n    x = c ? a : co_await g();\n}", {"conditional"}},
      // Several in one statement: each once, in their order.
      {"several", "co_await g(Req{}, [x] {}, c ? 1 : 2);", {"braced", "lambda", "conditional"}},
      {"two awaits, one finding", "co_await g(Req{}, co_await h());", {"braced"}},
      // In the body of a lambda coroutine, within a braced initializer.
      {"lambda coroutine's body",
       "auto f = [](int n) -> awaitable<void> { co_await g(Req{n}); };",
       {"braced"}},
      {"inside an init list", "Pair p = {1, co_await g()};", {"braced"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules_of(in_coroutine(c.body)), c.rules) << c.name;
  }
}

TEST(CoroutineCheck, FlagsDeclarationsAndLambdasThatOutliveTheirStatement) {
  const Case cases[] = {
      {"aggregate default",
       "awaitable<void> connect(std::string url, Options options = {});",
       {"default-argument"}},
      {"qualified, typed default",
       "boost::asio::awaitable<Result<void>> Client::get(std::string url, Headers h = Headers{}) const;",
       {"default-argument"}},
      {"Task default",
       "Task<void> send(Header h, Bytes payload = {}) {\n  co_await write(h);\n}",
       {"default-argument"}},
      {"spawned in place",
       "void start() {\n  spawn(ex, \"x\", [self]() -> awaitable<void> { co_await self->run(); }());\n}",
       {"in-place-lambda"}},
      {"by reference, detached",
       "void start() {\n  co_spawn(ex, [&]() -> Task<void> { co_await tick(); }(), detached);\n}",
       {"in-place-lambda"}},
      {"stored as a task",
       "void start() {\n  auto task = [this]() -> awaitable<void> { co_return; }();\n}",
       {"in-place-lambda"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules_of(c.body), c.rules) << c.name;
  }
}

TEST(CoroutineCheck, LeavesTheNamedFormsAlone) {
  const std::string_view bodies[] = {
      // Objects and jobs named first, temporaries made with parentheses.
      "Req r{1, \"a\"};\nco_await g(std::move(r));",
      "co_await g(Req(1), std::string(\"a\"), Options());",
      "auto job = [db, id] { return load(db, id); };\nauto v = co_await run_blocking(pool, std::move(job));",
      "std::vector<int> v = {1, 2};\nco_await g(v);",
      "const char* p = c ? \"a\" : \"b\";\nco_await send(p);",
      // Lambdas that copy nothing; lambda bodies are statements of their own.
      "co_await wait_until([&] { return done; });",
      "co_await post(ex, [this, &n] { ++n; });",
      "co_await run([] { return Req{1}; });",
      "co_await run(pool, [&] { return c ? 1 : 2; });",
      "co_await [&]() -> awaitable<void> { co_await g(); }();",
      "co_spawn(ex, [self]() -> awaitable<void> { co_await self->run(); }, detached);",
      "runtime.block_on([x]() -> awaitable<void> { co_await g(x); }());",
      "test::run([&]() -> awaitable<void> { out = co_await g(); }());",
      // Awaited into a named variable, then tested; awaits in bodies, not conditions.
      "if (auto r = co_await f(); !r) co_return;",
      "if (auto r = co_await f()) co_return;",
      "if (const std::optional<Reply>& r = co_await f()) use(*r);",
      "const bool ok = co_await f();\nif (!ok) co_return;",
      "for (const auto& x : co_await list()) use(x);",
      "for (int i = 0; i < n; ++i) co_await step(i);",
      "if (x) co_return co_await f();\nelse co_await g(Opts());",
      "if (x) {\n  co_await g();\n} else {\n  co_await h();\n}",
      "while (true) {\n  const bool more = co_await f();\n  if (!more) break;\n}",
      "switch (k) {\n  case kOne:\n    co_await g();\n    break;\n  default:\n    co_await h(Opts());\n}",
      // Subscripts, attributes, structured bindings, literals and comments.
      "[[maybe_unused]] auto n = co_await f(items[0], map[key]);",
      "auto [ec, n] = co_await s.async_read(buf, as_tuple(use_awaitable));",
      "co_await send(\"{?}\", '{', u8\"[x] {}\");  // co_await g({1});",
      "co_await send(R\"({\"a\": [1], \"b\": \"?\"})\");\n/* co_await g(c ? Req{} : [x] {}); */",
      "co_await wait(1'000'000, 0x1e+5, .5e-3);",
  };
  for (const auto body : bodies) {
    EXPECT_EQ(rules_of(in_coroutine(body)), std::vector<std::string>()) << body;
  }
  const std::string_view declarations[] = {
      "struct S {\n  awaitable<void> run(Options o = Options());\n  Req r{1};\n};",
      "void start(Options o = {});\nTask<void> send(int n = 0);",
      "namespace n {\nenum class Kind { a, b };\n}",
      "#define AWAIT(x) if (co_await (x)) co_return\n",
  };
  for (const auto source : declarations) {
    EXPECT_EQ(rules_of(source), std::vector<std::string>()) << source;
  }
}

TEST(CoroutineCheck, NamesTheLineOfEachFinding) {
  const auto findings =
      find_pitfalls(in_coroutine("auto v = co_await run(\n    pool,\n    [x] { return x; });\n"
                                 "if (co_await f()) co_return;"));
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].line, 4);
  EXPECT_EQ(findings[0].rule, "lambda");
  EXPECT_EQ(findings[1].line, 5);
  EXPECT_EQ(findings[1].rule, "condition");
}

TEST(CoroutineCheck, SurvivesBrokenSources) {
  const std::string_view sources[] = {
      "co_await f(",       ")}]",          "[[", "[x](", "R\"x(never closed", "'", "\"", "/*", "if (co_await",
      "} co_await f({) ]", "#include \\\n"};
  for (const auto source : sources) {
    EXPECT_NO_THROW((void)find_pitfalls(source)) << source;
    EXPECT_NO_THROW((void)find_pitfalls(in_coroutine(source))) << source;
  }
}

}  // namespace
}  // namespace zurera::coroutine_check
