#include "text/quote.hpp"

#include <cstdio>

#include "text/utf8.hpp"

namespace keelpost::quote {
namespace {

void append_hex(std::string& out, const char* format, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Step step = utf8::decode_one(text);
    const std::string_view bytes = text.substr(0, step.length);
    text.remove_prefix(step.length);
    if (!step.code_point) {
      for (const char byte : bytes) append_hex(out, "\\x%02x", static_cast<unsigned char>(byte));
      continue;
    }
    const char32_t c = *step.code_point;
    if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      append_hex(out, "\\x%02x", static_cast<unsigned>(c));
    } else if (c >= 0x80 && c <= 0x9f) {
      append_hex(out, "\\u%04x", static_cast<unsigned>(c));
    } else {
      out += bytes;
    }
  }
  return out;
}

std::string shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + utf8::decode_one(text.substr(end)).length;
    if (next > limit) break;
    end = next;
  }
  return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string quoted(std::string_view text, std::size_t limit) {
  // Appended, not "'" + ... + "'": GCC 12 warns of a false overlap in that at -O3.
  std::string in_quotes = "'";
  in_quotes += shortened(text, limit);
  in_quotes += '\'';
  return in_quotes;
}

}  // namespace keelpost::quote
