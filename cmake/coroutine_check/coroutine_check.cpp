#include "cmake/coroutine_check/coroutine_check.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "cmake/coroutine_check/tokens.hpp"

namespace zurera::coroutine_check {
namespace {

// What each check reports: the rule's name and the advice.
struct Pitfall {
  std::string_view rule;
  std::string_view message;
};

constexpr Pitfall kCondition{
    "condition",
    "co_await in the condition of an if, while, switch or for (g++ 12 resumes such a frame into a trap): "
    "await into a named variable, then test it"};
constexpr Pitfall kLambda{
    "lambda",
    "a lambda with copied captures in a statement that awaits (g++ 12 destroys it twice): "
    "name it in a statement of its own"};
constexpr Pitfall kBraced{
    "braced",
    "a braced initializer in a statement that awaits (g++ 12 destroys an aggregate temporary "
    "twice): name the object first, or write T(...)"};
constexpr Pitfall kConditional{
    "conditional",
    "a conditional expression (?:) in a statement that awaits (g++ 12 destroys its result "
    "twice): await into named variables and choose with if/else"};
constexpr Pitfall kDefaultArgument{"default-argument",
                                   "a braced default argument of a function that returns an awaitable (g++ "
                                   "12 destroys it twice when a co_await "
                                   "evaluates it): write T() or add an overload"};
constexpr Pitfall kInPlace{
    "in-place-lambda",
    "a lambda coroutine with captures called in place and not awaited: its captures live in the lambda, "
    "which is "
    "gone at the end of the statement while the coroutine runs on; pass them as parameters"};

// The coroutine types of the tree (Task is libp2p's alias of asio's awaitable).
bool awaitable_type(std::string_view word) {
  return word == "awaitable" || word == "Task";
}

// Calls that run the coroutine they are handed to its end before they return.
bool synchronous_runner(std::string_view word) {
  return word == "block_on" || word == "run";
}

// Words after which a '[' starts an operand (a lambda), not a subscript.
bool opens_operand(std::string_view word) {
  return word == "return" || word == "co_return" || word == "co_await" || word == "co_yield" ||
         word == "case" || word == "else" || word == "do" || word == "throw";
}

enum class Brace { block, init, lambda_body, class_body };

struct Lambda {
  int intro = -1;  // '['
  int body = -1;   // '{'
  bool captures = false;
  bool copies = false;  // a capture by copy: a name, an init-capture, '=' or *this
  bool coroutine = false;
};

enum class Place { statement, condition };

// The full-expression around a co_await: a statement, or a part of the
// parentheses of if, while, switch or for.
struct Expression {
  int begin = 0;
  int end = 0;  // one past the last token
  Place place = Place::statement;
  bool declares = false;  // a condition that declares its variable: `if (auto x = co_await f())`
};

class Checker {
 public:
  explicit Checker(std::string_view source) : tokens_(tokenize(source)), braces_(tokens_.size(), -1) {
    find_lambdas();
  }

  std::vector<Finding> run() {
    for (int i = 0; i < size(); ++i) {
      if (word(i, "co_await")) check_await(i);
      if (open(i, '(')) check_default_arguments(i);
    }
    for (const auto& entry : lambdas_) check_in_place(entry.second);
    std::vector<Finding> out;
    for (const auto& [place, pitfall] : findings_) {
      out.push_back({place.first, std::string(pitfall.rule), std::string(pitfall.message)});
    }
    return out;
  }

 private:
  int size() const { return static_cast<int>(tokens_.size()); }
  bool valid(int i) const { return i >= 0 && i < size(); }
  bool is_word(int i) const { return valid(i) && tokens_[i].kind == TokenKind::word; }
  bool word(int i, std::string_view text) const { return is_word(i) && tokens_[i].text == text; }
  bool punct(int i, std::string_view text) const {
    return valid(i) && tokens_[i].kind == TokenKind::punct && tokens_[i].text == text;
  }
  bool open(int i, char bracket) const {
    return valid(i) && tokens_[i].kind == TokenKind::open && tokens_[i].text[0] == bracket;
  }
  int partner(int i) const { return tokens_[i].partner; }

  // The token after i, or after the whole group that i opens.
  int after(int i) const {
    return tokens_[i].kind == TokenKind::open && partner(i) >= 0 ? partner(i) + 1 : i + 1;
  }
  // The previous token or group in i's bracket, -1 at its start.
  int prev_sibling(int i) const {
    const int j = i - 1;
    if (j < 0 || tokens_[j].kind == TokenKind::open) return -1;
    if (tokens_[j].kind == TokenKind::close && partner(j) >= 0) return partner(j);
    return j;
  }
  // The next token or group in i's bracket, -1 at its end.
  int next_sibling(int i) const {
    const int j = after(i);
    if (j >= size() || tokens_[j].kind == TokenKind::close) return -1;
    return j;
  }
  // The token or group directly inside `group` that holds token i.
  int child_of(int group, int i) const {
    while (valid(i) && tokens_[i].parent != group) i = tokens_[i].parent;
    return i;
  }

  void add(int token, const Pitfall& pitfall) {
    findings_.emplace(std::make_pair(tokens_[token].line, token), pitfall);
  }

  // --- lambdas ---

  void find_lambdas() {
    for (int i = 0; i < size(); ++i) {
      if (!open(i, '[') || partner(i) < 0 || open(i + 1, '[') || open(i - 1, '['))
        continue;  // [[attributes]]
      if (valid(i - 1)) {
        const Token& before = tokens_[i - 1];
        if (before.kind == TokenKind::close || before.kind == TokenKind::literal ||
            before.kind == TokenKind::number) {
          continue;  // a subscript
        }
        if (before.kind == TokenKind::word && !opens_operand(before.text)) continue;
      }
      if (auto lambda = lambda_at(i)) {
        lambdas_.emplace(i, *lambda);
        lambda_bodies_.insert(lambda->body);
      }
    }
    for (auto& entry : lambdas_) {
      if (!entry.second.coroutine) entry.second.coroutine = awaits_directly(entry.second.body);
    }
  }

  // The lambda whose introducer is at `intro`: captures, template and
  // function parameters, specifiers and trailing return type, then the body.
  std::optional<Lambda> lambda_at(int intro) const {
    Lambda lambda;
    lambda.intro = intro;
    read_captures(lambda);
    int k = partner(intro) + 1;
    if (punct(k, "<")) k = skip_angles(k);
    if (open(k, '(')) {
      if (partner(k) < 0) return std::nullopt;
      k = partner(k) + 1;
    }
    int angles = 0;
    bool returns = false;
    for (; valid(k); ++k) {
      const Token& t = tokens_[k];
      if (t.kind == TokenKind::open) {
        if (t.text[0] == '{' && angles == 0) break;
        if (partner(k) < 0) return std::nullopt;
        k = partner(k);  // noexcept(...), [[attributes]], decltype(...)
      } else if (t.kind == TokenKind::word) {
        if (returns && awaitable_type(t.text)) lambda.coroutine = true;
      } else if (t.kind == TokenKind::punct) {
        if (t.text == "->") {
          returns = true;
        } else if (t.text == "<") {
          ++angles;
        } else if (t.text == ">") {
          --angles;
        } else if (t.text != "::" && t.text != "*" && t.text != "&" && t.text != "&&" &&
                   !(t.text == "," && angles > 0)) {
          return std::nullopt;
        }
      } else {
        return std::nullopt;
      }
    }
    if (!open(k, '{') || partner(k) < 0) return std::nullopt;
    lambda.body = k;
    return lambda;
  }

  void read_captures(Lambda& lambda) const {
    const int close = partner(lambda.intro);
    for (int k = lambda.intro + 1; k < close;) {
      const int first = k;
      while (k < close && !punct(k, ",")) k = after(k);
      if (k > first) {
        lambda.captures = true;
        if (!punct(first, "&") && !word(first, "this")) lambda.copies = true;
      }
      if (k < close) ++k;
    }
  }

  // The index after the '>' that closes the '<' at k, or -1.
  int skip_angles(int k) const {
    int depth = 0;
    for (; valid(k); k = after(k)) {
      if (punct(k, "<")) ++depth;
      if (punct(k, ">") && --depth == 0) return k + 1;
      if (punct(k, ";") || open(k, '{')) return -1;
    }
    return -1;
  }

  bool awaits_directly(int body) const {
    for (int k = body + 1; k < partner(body); ++k) {
      if (lambda_bodies_.contains(k)) {
        k = partner(k);
      } else if (word(k, "co_await") || word(k, "co_return") || word(k, "co_yield")) {
        return true;
      }
    }
    return false;
  }

  // --- braces ---

  Brace brace(int b) const {
    if (braces_[b] < 0) braces_[b] = static_cast<int>(classify_brace(b));
    return static_cast<Brace>(braces_[b]);
  }

  Brace classify_brace(int b) const {
    if (lambda_bodies_.contains(b)) return Brace::lambda_body;
    const int parent = tokens_[b].parent;
    if (open(parent, '(') || open(parent, '[')) return Brace::init;
    if (open(parent, '{') && brace(parent) == Brace::init) return Brace::init;
    const int p = b - 1;
    if (!valid(p)) return Brace::block;
    const Token& before = tokens_[p];
    if (before.kind == TokenKind::punct) {
      if (before.text == "=" || before.text == "," || before.text == "?") return Brace::init;
      if (before.text == ">") return declaration_brace(p);
      return Brace::block;  // ';', a label's ':', a ref-qualifier
    }
    if (before.kind != TokenKind::word) return Brace::block;  // ')', '}', ']', extern "C"
    const std::string_view w = before.text;
    if (w == "return" || w == "co_return" || w == "co_yield" || w == "throw") return Brace::init;
    if (w == "else" || w == "do" || w == "try" || w == "const" || w == "override" || w == "final" ||
        w == "noexcept" || w == "mutable" || w == "volatile") {
      return Brace::block;
    }
    return declaration_brace(p);
  }

  // A '{' after a name or a template argument list: the body of a class,
  // namespace or function with a trailing return type, or an initializer.
  Brace declaration_brace(int p) const {
    for (int k = p; k >= 0; k = prev_sibling(k)) {
      if (punct(k, ";") || open(k, '{')) break;
      if (punct(k, "=")) return Brace::init;
      if (punct(k, "->")) return Brace::block;
      if (word(k, "struct") || word(k, "class") || word(k, "union") || word(k, "enum") ||
          word(k, "namespace")) {
        return Brace::class_body;
      }
      if (word(k, "return") || word(k, "co_return")) return Brace::init;
    }
    return Brace::init;
  }

  // --- statements ---

  bool condition_paren(int paren) const {
    const int k = paren - 1;
    return word(k, "if") || word(k, "while") || word(k, "for") || word(k, "switch") ||
           (word(k, "constexpr") && word(k - 1, "if"));
  }

  // Whether sibling q, before a statement, ends the statement before it.
  bool ends_statement(int q, bool labels) const {
    if (punct(q, ";")) return true;
    if (open(q, '{')) return brace(q) == Brace::block || brace(q) == Brace::class_body;
    if (open(q, '(')) return condition_paren(q) || word(q - 1, "catch");
    if (word(q, "else") || word(q, "do") || word(q, "try")) return true;
    return labels && punct(q, ":") && label_end(q);
  }

  // Whether the ':' at `colon` ends a label (case, default, access) rather
  // than a conditional expression.
  bool label_end(int colon) const {
    const int k = colon - 1;
    if (word(k, "default") || word(k, "public") || word(k, "private") || word(k, "protected")) return true;
    for (int s = prev_sibling(colon); s >= 0;) {
      if (punct(s, "?")) return false;
      const int before = prev_sibling(s);
      if (before < 0 || ends_statement(before, false)) return word(s, "case");
      s = before;
    }
    return false;
  }

  Expression statement_around(int j) const {
    int begin = j;
    for (int q = prev_sibling(begin); q >= 0 && !ends_statement(q, true); q = prev_sibling(q)) begin = q;
    int last = j;
    for (int q = next_sibling(last); q >= 0; q = next_sibling(q)) {
      if (punct(q, ";")) break;
      if (open(q, '{') && (brace(q) == Brace::block || brace(q) == Brace::class_body)) break;
      last = q;
    }
    return {begin, after(last), Place::statement, false};
  }

  // The part of the parentheses of if, while, switch or for that holds j.
  Expression condition_part(int paren, int j) const {
    const int end = partner(paren) < 0 ? size() : partner(paren);
    std::vector<int> semicolons;
    for (int k = paren + 1; k < end; k = after(k)) {
      if (punct(k, ";")) semicolons.push_back(k);
    }
    const int child = child_of(paren, j);
    Expression e{paren + 1, end, Place::condition, false};
    for (const int s : semicolons) {
      if (s < child) {
        e.begin = s + 1;
      } else {
        e.end = s;
        break;
      }
    }
    if (word(paren - 1, "for")) {
      // The range of a range-for is awaited once, like an init-statement;
      // in a classic for only the middle part is the condition.
      const bool middle = semicolons.size() >= 2 && child > semicolons[0] && child < semicolons[1];
      if (!middle) e.place = Place::statement;
    } else if (!semicolons.empty() && child < semicolons[0]) {
      e.place = Place::statement;  // the init-statement of if or switch
    }
    if (e.place == Place::condition) e.declares = declares(e.begin, e.end);
    return e;
  }

  // `auto x = ...`, `const Type& x = ...`: a declaration, not an expression.
  bool declares(int begin, int end) const {
    int parts = 0;
    int last = -1;
    for (int k = begin; k < end; k = after(k)) {
      if (punct(k, "=") || open(k, '{')) {
        return parts >= 2 && (is_word(last) || open(last, '['));
      }
      const bool type_part = (is_word(k) && !word(k, "co_await")) || punct(k, "::") || punct(k, "<") ||
                             punct(k, ">") || punct(k, ",") || punct(k, "*") || punct(k, "&") ||
                             punct(k, "&&") || open(k, '[');
      if (!type_part) return false;
      ++parts;
      last = k;
    }
    return false;
  }

  Expression full_expression(int i) const {
    int j = i;
    while (true) {
      const int o = tokens_[j].parent;
      if (o < 0) return statement_around(j);
      if (open(o, '(') && condition_paren(o)) return condition_part(o, j);
      if (open(o, '(') || open(o, '[') || brace(o) == Brace::init) {
        j = o;
        continue;
      }
      return statement_around(j);
    }
  }

  // --- the checks ---

  void check_await(int i) {
    const Expression e = full_expression(i);
    if (e.place == Place::condition && !e.declares) add(i, kCondition);
    for (int k = e.begin; k < e.end; ++k) {
      if (lambda_bodies_.contains(k)) {
        if (partner(k) < 0) break;
        k = partner(k);  // a lambda's body is a function of its own
      } else if (open(k, '[')) {
        const auto lambda = lambdas_.find(k);
        if (lambda != lambdas_.end() && lambda->second.copies) add(k, kLambda);
      } else if (open(k, '{') && brace(k) == Brace::init) {
        add(k, kBraced);
      } else if (punct(k, "?")) {
        add(k, kConditional);
      }
    }
  }

  // A lambda coroutine called where it is made lives only to the end of the
  // statement; awaited there, or handed to a runner that waits for it, it is
  // done by then.
  void check_in_place(const Lambda& lambda) {
    if (!lambda.coroutine || !lambda.captures || !open(partner(lambda.body) + 1, '(')) return;
    if (word(lambda.intro - 1, "co_await")) return;
    const int call = tokens_[lambda.intro].parent;
    if (open(call, '(') && is_word(call - 1) && synchronous_runner(tokens_[call - 1].text)) return;
    add(lambda.intro, kInPlace);
  }

  // `awaitable<T> f(Options options = {})`: the default is made in the caller's co_await.
  void check_default_arguments(int paren) {
    if (!is_word(paren - 1) || partner(paren) < 0) return;
    int k = paren - 2;
    while (punct(k, "::") && is_word(k - 1)) k -= 2;
    if (!punct(k, ">")) return;
    int depth = 0;
    for (; k >= 0; k = prev_sibling(k)) {
      if (punct(k, ">")) ++depth;
      if (punct(k, "<") && --depth == 0) break;
      if (punct(k, ";")) return;
    }
    if (k < 0 || !is_word(k - 1) || !awaitable_type(tokens_[k - 1].text)) return;
    bool defaulted = false;
    for (int c = paren + 1; c < partner(paren); c = after(c)) {
      if (punct(c, ",")) {
        defaulted = false;
      } else if (punct(c, "=")) {
        defaulted = true;
      } else if (defaulted && open(c, '{')) {
        add(c, kDefaultArgument);
      }
    }
  }

  std::vector<Token> tokens_;
  mutable std::vector<int> braces_;  // Brace per '{', -1 until classified
  std::map<int, Lambda> lambdas_;    // by the index of '['
  std::set<int> lambda_bodies_;
  std::map<std::pair<int, int>, Pitfall> findings_;  // by line and token
};

}  // namespace

std::vector<Finding> find_pitfalls(std::string_view source) {
  return Checker(source).run();
}

}  // namespace zurera::coroutine_check
