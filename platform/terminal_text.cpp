// Control bytes written as escapes, for text shown on a terminal.
#include "terminal_text.h"

static void append_escape(std::string *out, unsigned char c) {
  static const char LETTERS[] = "abtnvfr";  // for the bytes 7 to 13
  out->push_back('\\');
  if (c >= 7 && c <= 13) {
    out->push_back(LETTERS[c - 7]);
    return;
  }
  out->push_back(char('0' + (c >> 6)));
  out->push_back(char('0' + ((c >> 3) & 7)));
  out->push_back(char('0' + (c & 7)));
}

// The length of the well-formed UTF-8 sequence at `p` (of `left` bytes, p[0] >= 0x80),
// or 0 when it is none.
static size_t utf8_length(const unsigned char *p, size_t left) {
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    length = 2;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    length = 3;
    if (p[0] == 0xE0) low = 0xA0;   // no overlong forms
    if (p[0] == 0xED) high = 0x9F;  // no surrogates
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    length = 4;
    if (p[0] == 0xF0) low = 0x90;
    if (p[0] == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; i++)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

void append_terminal_text(std::string *out, const char *bytes, size_t length) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
  size_t i = 0;
  while (i < length) {
    unsigned char c = p[i];
    if (c < 0x20 || c == 0x7F) {
      append_escape(out, c);
      i++;
      continue;
    }
    if (c < 0x80) {
      out->push_back(char(c));
      i++;
      continue;
    }
    size_t sequence = utf8_length(p + i, length - i);
    if (sequence == 2 && c == 0xC2 && p[i + 1] <= 0x9F) {
      // U+0080 to U+009F: the C1 controls in UTF-8.
      append_escape(out, c);
      append_escape(out, p[i + 1]);
    } else if (sequence > 0) {
      out->append(bytes + i, sequence);
    } else if (c <= 0x9F) {
      append_escape(out, c);
    } else {
      out->push_back(char(c));
    }
    i += sequence > 0 ? sequence : 1;
  }
}
