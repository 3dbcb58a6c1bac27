#pragma once
// A failed read: the reader's message, where in the text it stopped, and the
// key path of the value that failed.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zurera::platform::json {

// syntax and eof: the text is not well-formed JSON; data: well-formed JSON that
// does not fit the wanted type (HTTP bodies answer 400 for the first two, 422 for data).
enum class ErrorKind { syntax, eof, data };

struct Position {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // bytes read on that line
};

struct ReadError {
  ErrorKind kind = ErrorKind::data;
  std::string message;
  // Set for errors met while the text itself is read; absent for errors met
  // while a tagged message's variant is built from its held members.
  std::optional<Position> position;
  // Key path of the offending value, outermost first: "clusters", "[0]", "cluster_id".
  std::vector<std::string> path;

  // "{message} at line {l} column {c}", or the message alone without a position.
  std::string text() const;
  // "clusters[0].cluster_id"; empty when the fault is not under a key.
  std::string path_text() const;
};

}  // namespace zurera::platform::json
