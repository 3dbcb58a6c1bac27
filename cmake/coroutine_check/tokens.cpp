#include "cmake/coroutine_check/tokens.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace zurera::coroutine_check {
namespace {

bool word_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool word_char(char c) {
  return word_start(c) || (c >= '0' && c <= '9');
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Operators of more than one character that the checks look at or that would
// otherwise read as one of theirs ("==" is no "=", "::" no ":"). ">>" and "<<"
// stay two tokens so that nested template argument lists close one by one.
constexpr std::array<std::string_view, 24> kLongPuncts = {
    "->*", "...", "<=>", "<<=", ">>=", "::", "->", "==", "!=", "<=", ">=", "&&",
    "||",  "++",  "--",  "+=",  "-=",  "*=", "/=", "%=", "&=", "|=", "^=", ".*"};

bool literal_prefix(std::string_view word) {
  return word == "u8" || word == "u" || word == "U" || word == "L" || word == "R" || word == "u8R" ||
         word == "uR" || word == "UR" || word == "LR";
}

class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  std::vector<Token> run() {
    bool line_start = true;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
        line_start = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
        continue;
      }
      if (c == '#' && line_start) {
        skip_directive();
        continue;
      }
      line_start = false;
      if (c == '/' && peek(1) == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        skip_block_comment();
      } else if (word_start(c)) {
        lex_word();
      } else if (digit(c) || (c == '.' && digit(peek(1)))) {
        lex_number();
      } else if (c == '"' || c == '\'') {
        const std::size_t start = pos_;
        const int line = line_;
        skip_quoted(c);
        push(TokenKind::literal, start, line);
      } else {
        lex_punct();
      }
    }
    return std::move(tokens_);
  }

 private:
  char peek(std::size_t ahead) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }

  void push(TokenKind kind, std::size_t start, int line) {
    Token token;
    token.kind = kind;
    token.text = src_.substr(start, pos_ - start);
    token.line = line;
    token.parent = open_.empty() ? -1 : open_.back();
    tokens_.push_back(token);
  }

  void skip_directive() {
    while (pos_ < src_.size() && src_[pos_] != '\n') {
      if (src_[pos_] == '/' && peek(1) == '*') {
        skip_block_comment();
        continue;
      }
      if (src_[pos_] == '\\' && peek(1) == '\n') {
        ++line_;
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
  }

  void skip_block_comment() {
    pos_ += 2;
    while (pos_ < src_.size() && !(src_[pos_] == '*' && peek(1) == '/')) {
      if (src_[pos_] == '\n') ++line_;
      ++pos_;
    }
    pos_ = std::min(pos_ + 2, src_.size());
  }

  // A quoted literal from its opening quote; escapes are honoured.
  void skip_quoted(char quote) {
    ++pos_;
    while (pos_ < src_.size() && src_[pos_] != quote) {
      if (src_[pos_] == '\\' && pos_ + 1 < src_.size()) ++pos_;
      if (src_[pos_] == '\n') ++line_;
      ++pos_;
    }
    if (pos_ < src_.size()) ++pos_;
    while (pos_ < src_.size() && word_char(src_[pos_])) ++pos_;  // a user-defined suffix
  }

  // R"delim( ... )delim" from its opening quote.
  void skip_raw() {
    const std::size_t open = src_.find('(', pos_);
    if (open == std::string_view::npos) {
      pos_ = src_.size();
      return;
    }
    const std::string closing = ")" + std::string(src_.substr(pos_ + 1, open - pos_ - 1)) + "\"";
    const std::size_t end = src_.find(closing, open);
    const std::size_t stop = end == std::string_view::npos ? src_.size() : end + closing.size();
    for (std::size_t i = pos_; i < stop; ++i) {
      if (src_[i] == '\n') ++line_;
    }
    pos_ = stop;
    while (pos_ < src_.size() && word_char(src_[pos_])) ++pos_;
  }

  void lex_word() {
    const std::size_t start = pos_;
    const int line = line_;
    while (pos_ < src_.size() && word_char(src_[pos_])) ++pos_;
    const std::string_view word = src_.substr(start, pos_ - start);
    const char next = pos_ < src_.size() ? src_[pos_] : '\0';
    if ((next == '"' || next == '\'') && literal_prefix(word)) {
      if (word.back() == 'R' && next == '"') {
        skip_raw();
      } else {
        skip_quoted(next);
      }
      push(TokenKind::literal, start, line);
      return;
    }
    push(TokenKind::word, start, line);
  }

  // Digits, letters, digit separators and the sign of an exponent.
  void lex_number() {
    const std::size_t start = pos_;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if ((c == '+' || c == '-') && pos_ > start) {
        const char before = src_[pos_ - 1];
        if (before != 'e' && before != 'E' && before != 'p' && before != 'P') break;
      } else if (!word_char(c) && c != '.' && c != '\'') {
        break;
      }
      ++pos_;
    }
    push(TokenKind::number, start, line_);
  }

  void lex_punct() {
    const std::size_t start = pos_;
    const char c = src_[pos_];
    if (c == '(' || c == '[' || c == '{') {
      ++pos_;
      push(TokenKind::open, start, line_);
      open_.push_back(static_cast<int>(tokens_.size()) - 1);
      return;
    }
    if (c == ')' || c == ']' || c == '}') {
      ++pos_;
      close_bracket(c, start);
      return;
    }
    for (const std::string_view punct : kLongPuncts) {
      if (src_.substr(pos_, punct.size()) == punct) {
        pos_ += punct.size();
        push(TokenKind::punct, start, line_);
        return;
      }
    }
    ++pos_;
    push(TokenKind::punct, start, line_);
  }

  // Matches the closer with the nearest opener of its kind; openers left
  // open in between (a bracket inside a disabled #if branch) stay unmatched.
  void close_bracket(char c, std::size_t start) {
    const char opener = c == ')' ? '(' : c == ']' ? '[' : '{';
    std::size_t depth = open_.size();
    while (depth > 0 && tokens_[open_[depth - 1]].text[0] != opener) --depth;
    if (depth == 0) {
      push(TokenKind::close, start, line_);
      return;
    }
    open_.resize(depth);
    const int open = open_.back();
    open_.pop_back();
    push(TokenKind::close, start, line_);
    const int close = static_cast<int>(tokens_.size()) - 1;
    tokens_[open].partner = close;
    tokens_[close].partner = open;
    tokens_[close].parent = tokens_[open].parent;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
  std::vector<int> open_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source) {
  return Lexer(source).run();
}

}  // namespace zurera::coroutine_check
