// Parsing and writing of .reg text, the registry editor's export format.
#include "regfile.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "host_registry.h"

// Turns .reg text into keys with typed byte values, and writes such keys back as text. Parsing
// decodes the input to UTF-8, cuts it into line views and walks them in order, carrying two pieces
// of state: the key that is open and whether a removed section is being skipped. A value line is
// joined with its continuation lines, decoded, then merged into the open key through an index of
// positions. Those positions go stale when keys or values are erased, so each change to the lists
// is followed by a matching update of the index. Writing prefers a value's stored source text and
// builds a line from type and bytes when there is none.
static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Folds ASCII letters alone, so UTF-8 bytes from 0x80 up must match exactly: "É" and "é" are
// different names here. The size check also keeps b[i] in range.
bool regfile_same_name(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Callers pass at most 0x10ffff, which four bytes can hold. U+00E9 takes the two-byte branch: 0xe9
// >> 6 is 3, giving 0xc3, and the low six bits 0x29 give 0xa9.
static void append_utf8(std::string *out, uint32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
}

// UTF-16LE (after its byte-order mark) to UTF-8; an unpaired surrogate becomes U+FFFD.
static std::string utf16_to_utf8(const unsigned char *p, size_t size) {
  std::string out;
  size_t i = 0;
  // Stops when fewer than two bytes are left, so an odd byte at the end is dropped.
  while (i + 1 < size) {
    uint32_t unit = p[i] | (p[i + 1] << 8);
    i += 2;
    if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < size) {
      uint32_t low = p[i] | (p[i + 1] << 8);
      // The second unit is consumed only once it proves to be a low surrogate; otherwise it is
      // decoded by itself in the next round.
      if (low >= 0xdc00 && low < 0xe000) {
        i += 2;
        // For example d83d de00: 0x3d << 10 is 0xf400, plus 0x10000 plus 0x200 gives U+1F600.
        append_utf8(&out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
        continue;
      }
    }
    append_utf8(&out, unit >= 0xd800 && unit < 0xe000 ? 0xfffd : unit);
  }
  return out;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string at text[*pos] ('"' expected), with \\ and \" as escapes.
static bool read_quoted(std::string_view text, size_t *pos, std::string *out) {
  size_t i = *pos;
  if (i >= text.size() || text[i] != '"') return false;
  i++;
  out->clear();
  while (i < text.size() && text[i] != '"') {
    // A backslash makes the next character literal whatever it is, so \n reads as the letter n. It
    // also keeps an escaped quote from ending the loop.
    if (text[i] == '\\' && i + 1 < text.size()) i++;
    out->push_back(text[i++]);
  }
  // No closing quote: *pos is left where it was, though *out may already hold part of the text.
  if (i >= text.size()) return false;
  *pos = i + 1;
  return true;
}

// Also true when pos is at the end, so data with nothing after it passes.
static bool only_blanks_from(std::string_view text, size_t pos) {
  for (; pos < text.size(); pos++)
    if (text[pos] != ' ' && text[pos] != '\t') return false;
  return true;
}

// The data after "=": a string, dword:, hex: or hex(N):. Returns false with *reason.
static bool parse_data(std::string_view text, size_t pos, regfile_value *value,
                       std::string *reason) {
  // The caller must have checked that pos is inside the text.
  if (text[pos] == '"') {
    std::string s;
    if (!read_quoted(text, &pos, &s) || !only_blanks_from(text, pos)) {
      *reason = "bad string data";
      return false;
    }
    value->type = HOST_REG_SZ;
    value->data = s;
    // The registry's bytes of a string include its terminator, so "" becomes one NUL byte and "ab"
    // becomes three bytes.
    value->data.push_back('\0');
    return true;
  }
  if (text.compare(pos, 6, "dword:") == 0) {
    pos += 6;
    uint32_t number = 0;
    size_t digits = 0;
    // Further digits push the high bits out of the number, which is harmless because the digit
    // count is checked before the number is used.
    for (; pos < text.size() && hex_digit(text[pos]) >= 0; pos++, digits++)
      number = (number << 4) | static_cast<uint32_t>(hex_digit(text[pos]));
    if (digits == 0 || digits > 8 || !only_blanks_from(text, pos)) {
      *reason = "bad dword data";
      return false;
    }
    value->type = HOST_REG_DWORD;
    value->data.assign(4, '\0');
    // Stored low byte first on any host: dword:0000000a becomes 0a 00 00 00.
    for (int i = 0; i < 4; i++) value->data[i] = static_cast<char>((number >> (8 * i)) & 0xff);
    return true;
  }
  if (text.compare(pos, 3, "hex") == 0) {
    pos += 3;
    uint32_t type = HOST_REG_BINARY;
    if (pos < text.size() && text[pos] == '(') {
      pos++;
      // The type in parentheses is hexadecimal too, so hex(b) means type 11.
      type = 0;
      size_t digits = 0;
      for (; pos < text.size() && hex_digit(text[pos]) >= 0; pos++, digits++)
        type = (type << 4) | static_cast<uint32_t>(hex_digit(text[pos]));
      if (digits == 0 || digits > 8 || pos >= text.size() || text[pos] != ')') {
        *reason = "bad hex type";
        return false;
      }
      pos++;
    }
    if (pos >= text.size() || text[pos] != ':') {
      *reason = "bad hex data";
      return false;
    }
    pos++;
    value->type = type;
    value->data.clear();
    // Bytes as two hex digits separated by commas; continued lines arrive joined here.
    while (true) {
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) pos++;
      // Running out of text here is a valid end. It is how "hex:" yields no bytes and how a list
      // may finish with a comma.
      if (pos >= text.size()) break;
      int high = hex_digit(text[pos]);
      // A lone digit at the end of the text gives -1 here instead of a read past the end.
      int low = pos + 1 < text.size() ? hex_digit(text[pos + 1]) : -1;
      if (high < 0 || low < 0) {
        *reason = "bad hex data";
        return false;
      }
      value->data.push_back(static_cast<char>(high * 16 + low));
      pos += 2;
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) pos++;
      if (pos >= text.size()) break;
      if (text[pos] != ',') {
        *reason = "bad hex data";
        return false;
      }
      pos++;
    }
    return true;
  }
  *reason = "unknown value data";
  return false;
}

// The position of the "=" after the value name that begins at `first` (a name may hold
// "=" itself), or npos.
static size_t name_end(std::string_view line, size_t first) {
  size_t pos = first;
  std::string name;
  if (line[pos] == '@')
    pos++;
  else if (!read_quoted(line, &pos, &name))
    return std::string::npos;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) pos++;
  // In "a=b"=hex:01 the quoted name is stepped over as a whole, so the result is 5, the second
  // "=", and not the one inside the name.
  return pos < line.size() && line[pos] == '=' ? pos : std::string::npos;
}

// Two names give the same result here exactly when regfile_same_name accepts them, so map lookups
// and in-place searches agree.
static std::string lower_case(const std::string &name) {
  std::string out = name;
  for (auto &c : out) c = ascii_lower(c);
  return out;
}

// Whether a key path begins with one of the registry's roots.
static bool known_root(const std::string &path) {
  static const char *const ROOTS[] = {
      "HKEY_CLASSES_ROOT",   "HKEY_CURRENT_USER",     "HKEY_LOCAL_MACHINE", "HKEY_USERS",
      "HKEY_CURRENT_CONFIG", "HKEY_PERFORMANCE_DATA", "HKEY_DYN_DATA"};
  // Without a backslash find gives npos and substr takes the whole path, so a root by itself is
  // accepted. Short forms such as HKCU are not in the list and fail.
  std::string root = path.substr(0, path.find('\\'));
  for (const char *known : ROOTS)
    if (regfile_same_name(root, known)) return true;
  return false;
}

// The parse's lookups by name, so that each line costs the same however large the
// file grows: keys by lower-case path, and the values of a key that holds many by
// lower-case name (a key of a few values is searched in place, which is cheaper).
constexpr size_t FEW_VALUES = 16;

struct parse_index {
  // Positions in file.keys; a removal shifts them, after which rebuild must run.
  std::unordered_map<std::string, size_t> keys;
  // Outer key: the position in file.keys. An entry exists only after find_value has searched that
  // key with more than FEW_VALUES values in it.
  std::unordered_map<size_t, std::unordered_map<std::string, size_t>> values;

  // The value tables are dropped as well, because they are filed under key positions that may now
  // belong to other keys. find_value makes them again when needed.
  void rebuild(const regfile &file) {
    keys.clear();
    for (size_t i = 0; i < file.keys.size(); i++) keys[lower_case(file.keys[i].path)] = i;
    values.clear();
  }

  // The position of value `name` of key `key`, or npos.
  size_t find_value(const regfile &file, size_t key, const std::string &name) {
    const auto &list = file.keys[key].values;
    if (list.size() <= FEW_VALUES) {
      for (size_t i = 0; i < list.size(); i++)
        if (regfile_same_name(list[i].name, name)) return i;
      return std::string::npos;
    }
    // The first lookup that meets a 17th value builds the table from the whole list; from then on
    // added() keeps it in step.
    auto made = values.find(key);
    if (made == values.end()) {
      made = values.emplace(key, std::unordered_map<std::string, size_t>()).first;
      for (size_t i = 0; i < list.size(); i++) made->second[lower_case(list[i].name)] = i;
    }
    auto found = made->second.find(lower_case(name));
    return found == made->second.end() ? std::string::npos : found->second;
  }

  // Call after the push_back, since it takes the last value as the new one. Without a table there
  // is nothing to do: a later find_value would build it from the full list.
  void added(const regfile &file, size_t key) {
    auto made = values.find(key);
    if (made != values.end()) {
      const auto &list = file.keys[key].values;
      made->second[lower_case(list.back().name)] = list.size() - 1;
    }
  }

  // Erasing a value moves the later ones down by one, so the whole table is discarded rather than
  // one entry.
  void removed(size_t key) { values.erase(key); }
};

// Whether `path` is `ancestor` or lies below it.
static bool at_or_below(const std::string &path, const std::string &ancestor) {
  if (path.size() < ancestor.size()) return false;
  if (!regfile_same_name(path.substr(0, ancestor.size()), ancestor)) return false;
  // The character after the shared prefix must be a separator: removing ...\T takes ...\T\Sub with
  // it but leaves ...\Test alone.
  return path.size() == ancestor.size() || path[ancestor.size()] == '\\';
}

// Keys read before a fault stay in *file, so after -1 its contents are partial. The byte-order
// mark picks the decoding; without one the bytes are taken as they are.
int regfile_parse(const char *bytes, size_t size, regfile *file, int *line_number,
                  std::string *reason) {
  file->header.clear();
  file->keys.clear();
  std::string text;
  const unsigned char *u = reinterpret_cast<const unsigned char *>(bytes);
  if (size >= 2 && u[0] == 0xff && u[1] == 0xfe)
    text = utf16_to_utf8(u + 2, size - 2);
  else if (size >= 3 && u[0] == 0xef && u[1] == 0xbb && u[2] == 0xbf)
    text.assign(bytes + 3, size - 3);
  else
    text.assign(bytes, size);

  // Each line as a view into the text, without its line end.
  std::vector<std::string_view> lines;
  // The line views point into `text`, which must stay alive and unchanged until the parse is done.
  std::string_view all(text);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view l = all.substr(start, end - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    // A final line without a line end is still kept, while a text ending in a line end gives no
    // extra empty line.
    start = end + 1;
  }

  constexpr size_t NONE = static_cast<size_t>(-1);
  parse_index index;
  // NONE until the first section and again after a removal, so that a value cannot land in a key
  // that is not open.
  size_t current = NONE;
  bool skipping = false;  // inside a "[-key]" section: its lines are ignored
  for (size_t i = 0; i < lines.size(); i++) {
    *line_number = static_cast<int>(i + 1);
    std::string_view l = lines[i];
    size_t first = l.find_first_not_of(" \t");
    // Runs before the header test, so blank lines and comments may come ahead of the header.
    if (first == std::string::npos || l[first] == ';') continue;
    if (file->header.empty()) {
      std::string header(l);
      while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.pop_back();
      if (header != REGFILE_HEADER_4 && header != REGFILE_HEADER_5) {
        *reason =
            "not a registry file (first line is not REGEDIT4 or Windows Registry Editor Version "
            "5.00)";
        return -1;
      }
      file->header = header;
      continue;
    }
    if (l[first] == '[') {
      size_t close = l.find_last_not_of(" \t");
      // Requires at least one character between the brackets, which makes path[0] below valid.
      if (l[close] != ']' || close <= first + 1) {
        *reason = "bad key line";
        return -1;
      }
      std::string path(l.substr(first + 1, close - first - 1));
      bool removal = path[0] == '-';
      // "[-]" leaves an empty path, which the root check then turns down.
      if (removal) path.erase(0, 1);
      if (!removal && (path.empty() || path.front() == '\\' || path.back() == '\\' ||
                       path.find("\\\\") != std::string::npos)) {
        *reason = "bad key path";
        return -1;
      }
      // A misspelt root would otherwise read as a key nobody can reach.
      if (!known_root(path)) {
        *reason = "unknown root key '" + path.substr(0, path.find('\\')) + "'";
        return -1;
      }
      if (removal) {
        std::vector<regfile_key> kept;
        // Affects only keys read so far; a later section may create the same path again.
        for (auto &key : file->keys)
          if (!at_or_below(key.path, path)) kept.push_back(std::move(key));
        file->keys.swap(kept);
        // The kept keys have moved to new positions, so the index must be rebuilt before the next
        // lookup.
        index.rebuild(*file);
        current = NONE;
        skipping = true;
        continue;
      }
      skipping = false;
      auto found = index.keys.find(lower_case(path));
      if (found != index.keys.end()) {
        // The first section's spelling of the path is kept.
        current = found->second;
      } else {
        current = file->keys.size();
        file->keys.push_back(regfile_key{path, {}});
        index.keys[lower_case(path)] = current;
      }
      continue;
    }
    // Tested before the skip below, so this fault is reported inside a removed section too.
    if (l[first] != '"' && l[first] != '@') {
      *reason = "unexpected line";
      return -1;
    }
    // Join continued lines: a hex list ending in a backslash goes on below.
    int value_line = *line_number;
    // Two forms are collected: `source` keeps the line breaks and backslashes for value.text,
    // while `continued` is the single line that gets parsed.
    std::string source(l);
    std::string continued;
    std::string_view joined = l;
    while (!joined.empty() && joined.back() == '\\' && i + 1 < lines.size()) {
      size_t eq = name_end(joined, first);
      // Only hex data directly after the "=" goes on below; a backslash ending other data is left
      // for the parser to judge.
      if (eq == std::string::npos || joined.compare(eq + 1, 3, "hex") != 0) break;
      if (continued.empty()) continued = l;
      continued.pop_back();
      // Moves the outer loop on as well, so the joined lines are not read again as lines of their
      // own.
      i++;
      source += '\n';
      source += lines[i];
      continued += lines[i];
      // Set anew each round because changing `continued` may move its storage and leave the old
      // view dangling.
      joined = continued;
    }
    // Comes after the joining, so that the continuation lines of a skipped hex value are consumed
    // with it rather than taken for unexpected lines.
    if (skipping) continue;
    if (current == NONE) {
      *line_number = value_line;
      *reason = "value outside a key";
      return -1;
    }
    regfile_value value{};
    size_t pos = first;
    // The name stays empty for "@", so @= and ""= address the same value.
    if (joined[pos] == '@') {
      pos++;
    } else if (!read_quoted(joined, &pos, &value.name)) {
      *line_number = value_line;
      *reason = "bad value name";
      return -1;
    }
    while (pos < joined.size() && (joined[pos] == ' ' || joined[pos] == '\t')) pos++;
    if (pos >= joined.size() || joined[pos] != '=') {
      *line_number = value_line;
      *reason = "missing '=' after the value name";
      return -1;
    }
    pos++;
    while (pos < joined.size() && (joined[pos] == ' ' || joined[pos] == '\t')) pos++;
    if (pos >= joined.size()) {
      *line_number = value_line;
      *reason = "missing value data";
      return -1;
    }
    std::vector<regfile_value> &values = file->keys[current].values;
    size_t old = index.find_value(*file, current, value.name);
    // Removing a value that is not there is no fault. With anything but blanks after the "-" the
    // line falls through to parse_data and is refused.
    if (joined[pos] == '-' && only_blanks_from(joined, pos + 1)) {
      if (old != std::string::npos) {
        values.erase(values.begin() + static_cast<long>(old));
        index.removed(current);
      }
      continue;
    }
    if (!parse_data(joined, pos, &value, reason)) {
      *line_number = value_line;
      return -1;
    }
    value.text = std::move(source);
    // A repeat keeps the place and the name's spelling of the first one: "a"=dword:1 followed by
    // "A"=dword:3 leaves one value named a holding 3.
    if (old != std::string::npos) {
      regfile_value &kept = values[old];
      kept.type = value.type;
      kept.data = std::move(value.data);
      kept.text = std::move(value.text);
    } else {
      values.push_back(std::move(value));
      index.added(*file, current);
    }
  }
  // Input without a header line, such as an empty file, gets the version 5 header.
  if (file->header.empty()) file->header = REGFILE_HEADER_5;
  return 0;
}

static std::string quote(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A string is written as "text" only when reading it back gives the same bytes: one
// terminator at the end and no line breaks or other NULs inside.
static bool plain_string(const std::string &data) {
  // Reading quoted text adds a terminator, so data lacking one must be written as hex(1) to come
  // back unchanged.
  if (data.empty() || data.back() != '\0') return false;
  for (size_t i = 0; i + 1 < data.size(); i++)
    if (data[i] == '\0' || data[i] == '\n' || data[i] == '\r') return false;
  return true;
}

// Works from name, type and data and ignores value.text. The result may span several lines and has
// no line end of its own.
std::string regfile_format_value(const regfile_value &value) {
  std::string out = value.name.empty() ? "@=" : quote(value.name) + "=";
  if (value.type == HOST_REG_SZ && plain_string(value.data))
    return out + quote(value.data.substr(0, value.data.size() - 1));
  // A dword of any other size falls through to hex(4), which keeps its exact bytes.
  if (value.type == HOST_REG_DWORD && value.data.size() == 4) {
    char digits[16];
    const unsigned char *d = reinterpret_cast<const unsigned char *>(value.data.data());
    // Bytes 78 56 34 12 give dword:12345678. The top byte is widened to unsigned before the shift,
    // as a value from 0x80 up would not fit a signed int.
    std::snprintf(digits, sizeof digits, "dword:%08x",
                  static_cast<unsigned>(d[0] | (d[1] << 8) | (d[2] << 16) |
                                        (static_cast<uint32_t>(d[3]) << 24)));
    return out + digits;
  }
  char head[24];
  if (value.type == HOST_REG_BINARY)
    std::snprintf(head, sizeof head, "hex:");
  else
    std::snprintf(head, sizeof head, "hex(%x):", static_cast<unsigned>(value.type));
  out += head;
  // Wrapped as the registry editor does: a backslash, then two blanks on the next line.
  size_t width = out.size();
  for (size_t i = 0; i < value.data.size(); i++) {
    char byte[4];
    // The cast stops a negative char from being widened to ffffffff or the like.
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(value.data[i]));
    out += byte;
    width += 2;
    // The last byte gets neither comma nor break, so the text cannot end in a continuation
    // backslash.
    if (i + 1 < value.data.size()) {
      out += ",";
      width++;
      // After "@=hex:" (6 wide) each byte adds 3, so the first break comes after 24 bytes at width
      // 78; the following lines start at 2 and hold 25 bytes.
      if (width > 76) {
        out += "\\\n  ";
        width = 2;
      }
    }
  }
  return out;
}

std::string regfile_format(const regfile &file) {
  // The output is UTF-8 or the plain bytes that were read, with bare \n line ends and no
  // byte-order mark, even if the input was UTF-16.
  std::string out = (file.header.empty() ? std::string(REGFILE_HEADER_5) : file.header) + "\n";
  for (const auto &key : file.keys) {
    out += "\n[" + key.path + "]\n";
    // Source text wins over type and data, so code that changes a value must also clear its text
    // or the old form is written.
    for (const auto &value : key.values)
      out += (value.text.empty() ? regfile_format_value(value) : value.text) + "\n";
  }
  return out;
}
