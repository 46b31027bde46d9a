/*
 * Builds messages about files the user named and quotes untrusted text for them. FileError passes
 * the joined "source:line: what" to std::runtime_error for what(), and keeps the line and bare
 * detail apart so a caller can use them without parsing the message.
 */
#include "io/file_error.h"

#include <array>
#include <cstddef>
#include <cstdio>

namespace linreg {

namespace {

std::string where(const std::string& source, long line) {
  return line > 0 ? source + ":" + std::to_string(line) : source;
}

}  // namespace

FileError::FileError(const std::string& source, long line, const std::string& what)
    : std::runtime_error(where(source, line) + ": " + what), line_(line), detail_(what) {}

FileError::FileError(const std::string& message) : std::runtime_error(message), detail_(message) {}

std::string quoteText(std::string_view text) {
  constexpr std::size_t kMaxCharacters = 40;
  std::string out = "\"";
  std::size_t characters = 0;
  std::size_t i = 0;
  for (; i < text.size() && characters < kMaxCharacters; ++characters) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A UTF-8 sequence is copied whole, so the cut never splits a character.
    std::size_t length = 1;
    // The lead byte gives the length: 0xC3 means 2 bytes, 0xE2 means 3, 0xF0 means 4. A stray
    // continuation byte counts as one character, and substr clamps a sequence that the end of the
    // text cuts short.
    if (c >= 0xC0) length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c < 0x20 || c == 0x7F) {
      std::array<char, 8> escaped{};
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          std::snprintf(escaped.data(), escaped.size(), "\\x%02X", c);
          out += escaped.data();
      }
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out.append(text.substr(i, length));
    i += length;
  }
  if (i < text.size()) out += "...";
  return out + "\"";
}

}  // namespace linreg
