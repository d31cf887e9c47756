// Numbers, strings and signatures as dynshow prints them.
#include "dynshow.h"

#include "profile_format.h"

#include <charconv>
#include <cmath>

// Turns numbers, byte strings, signatures and record names into the text that dynshow prints. The
// JSON number forms check for values JSON cannot hold and otherwise hand over to the plain forms,
// while the string form escapes byte by byte. Nothing is kept between calls: results are appended
// to the caller's string or returned.
void append_float(std::string *out, float value) {
  char text[64];
  // Without a precision, to_chars writes the shortest decimal that reads back as the same float.
  // It adds no null terminator, so the append ends at result.ptr.
  auto result = std::to_chars(text, text + sizeof text, value);
  out->append(text, result.ptr);
}

// Kept apart from the float form because 0.1f widened to double would print as
// 0.10000000149011612.
void append_double(std::string *out, double value) {
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value);
  out->append(text, result.ptr);
}

void append_json_float(std::string *out, float value) {
  // to_chars would write inf or nan here, which no JSON parser has to accept.
  if (!std::isfinite(value))
    out->append("null");
  else
    append_float(out, value);
}

void append_json_double(std::string *out, double value) {
  if (!std::isfinite(value))
    out->append("null");
  else
    append_double(out, value);
}

void append_json_string(std::string *out, const char *bytes, size_t length) {
  static const char HEX[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < length; i++) {
    // Unsigned, because a negative char would pass the test for control characters and index HEX
    // out of range.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(char(c));
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '\t') {
      out->append("\\t");
    } else if (c == '\r') {
      out->append("\\r");
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      // Control characters, C1 included, so that the document is safe on a terminal.
      out->append("\\u00");
      out->push_back(HEX[c >> 4]);
      out->push_back(HEX[c & 15]);
    } else if (c < 0x80) {
      out->push_back(char(c));
    } else {
      // U+00A0 to U+00FF in UTF-8: the byte's number as a character.
      out->push_back(char(0xC0 | (c >> 6)));
      out->push_back(char(0x80 | (c & 0x3F)));
    }
  }
  out->push_back('"');
}

void append_json_string(std::string *out, const dyn_text &bytes) {
  append_json_string(out, bytes.text, bytes.length);
}

std::string signature_text(uint32_t signature) {
  static const struct {
    uint32_t bit;
    const char *name;
  } FLAGS[] = {
      {SIG_FIRST_ARCH, "SIG_FIRST_ARCH"}, {SIG_WIDE, "SIG_WIDE"}, {SIG_DEBUG, "SIG_DEBUG"}};
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", signature);
  std::string text = hex;
  std::string names;
  for (const auto &flag : FLAGS) {
    // Bits without a name show only in the hex number.
    if (!(signature & flag.bit)) continue;
    if (!names.empty()) names += ' ';
    names += flag.name;
  }
  if (!names.empty()) text += " (" + names + ")";
  return text;
}

dyn_text routine_name(const show_record &record) {
  return record.entry_count > 0 ? record.names[0] : dyn_text{"", 0};
}

// overlap_file and overlap_name cut this form apart by its lengths, so the two parentheses must
// stay in step with them.
std::string routine_key(const show_record &record) {
  dyn_text name = routine_name(record);
  std::string key;
  key.reserve(record.file.length + name.length + 2);
  key.append(record.file.text, record.file.length);
  key += '(';
  key.append(name.text, name.length);
  key += ')';
  return key;
}
