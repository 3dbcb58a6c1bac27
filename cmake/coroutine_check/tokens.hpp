// The tokens of a C++ source, as far as the coroutine check needs them:
// comments, preprocessor lines and the insides of literals are dropped, and
// every bracket knows its partner and the bracket around it.
#pragma once
#include <string_view>
#include <vector>

namespace zurera::coroutine_check {

enum class TokenKind { word, number, literal, punct, open, close };

struct Token {
  TokenKind kind = TokenKind::punct;
  std::string_view text;
  int line = 0;
  int partner = -1;  // brackets: the index of the other half, -1 when unmatched
  int parent = -1;   // the innermost open bracket around the token, -1 at file level
};

// Never fails: an unmatched bracket keeps partner -1, an unterminated
// literal or comment runs to the end of the source.
std::vector<Token> tokenize(std::string_view source);

}  // namespace zurera::coroutine_check
