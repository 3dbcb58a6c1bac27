#pragma once
// Text forms of numbers shared by the writer and the reader's error texts.
#include <cstdint>
#include <string>

namespace zurera::platform::json {

// Appends a finite double in its shortest round-trip form, laid out as the
// common Rust/serde writers do: "1.0", "0.25", "1e16", "1.5e-7", "-0.0".
// A value that is not finite is appended as "NaN", "inf" or "-inf" (the writer
// writes null instead and never calls this for them).
void append_double(std::string& out, double value);

void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

}  // namespace zurera::platform::json
