// A reader of module-definition files: words, "=", "==" and "," separated by white
// space, ";" comments to the end of the line, double quotes around a word that holds
// any of those; upper-case keywords.
#include "module_def.h"

#include <cctype>
#include <cstring>

#include "link_options.h"

namespace {

// KEYWORD is given only to unquoted words, so a quoted "DATA" stays a WORD and can name an export.
enum token_kind { END, WORD, KEYWORD, EQUAL, EQUAL_EQUAL, COMMA };

struct token {
  token_kind kind = END;
  std::string text;
};

const char *const KEYWORDS[] = {"BASE",    "CONSTANT", "DATA",   "EXPORTS", "EXPORTAS",  "HEAPSIZE",
                                "LIBRARY", "NAME",     "NONAME", "PRIVATE", "STACKSIZE", "VERSION"};

struct lexer {
  // Held by reference: the caller's string must outlive the lexer.
  const std::string &text;
  size_t at = 0;
  // Used as a stack, so the token given back last is returned first.
  std::vector<token> pushed;  // tokens read ahead and given back

  token next() {
    if (!pushed.empty()) {
      token t = pushed.back();
      pushed.pop_back();
      return t;
    }
    // A comment may be followed by more white space or another comment, so skipping repeats until
    // neither is found.
    for (;;) {
      while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) at++;
      if (at < text.size() && text[at] == ';') {
        while (at < text.size() && text[at] != '\n') at++;
        continue;
      }
      break;
    }
    token t;
    // A null character ends the text too. The position does not move here, so further calls keep
    // returning END.
    if (at >= text.size() || text[at] == '\0') return t;
    char c = text[at];
    if (c == '=') {
      at++;
      bool twice = at < text.size() && text[at] == '=';
      if (twice) at++;
      t.kind = twice ? EQUAL_EQUAL : EQUAL;
      t.text = twice ? "==" : "=";
    } else if (c == ',') {
      at++;
      t.kind = COMMA;
      t.text = ",";
    } else if (c == '"') {
      // Without a closing quote, the word runs to the end of the text. Otherwise the quotes are
      // left out: for "quoted name" at position 0 the closing quote is at 12, and 12 - 0 - 1 gives
      // the 11 characters between.
      size_t end = text.find('"', at + 1);
      t.kind = WORD;
      t.text = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      at = end == std::string::npos ? text.size() : end + 1;
    } else {
      // A dot is no separator, so "1.2" and "kernel32.ExitProcess" are single words, while
      // "pub=impl" splits into three tokens.
      size_t end = text.find_first_of("=,;\r\n \t\v", at);
      if (end == std::string::npos) end = text.size();
      t.text = text.substr(at, end - at);
      at = end;
      t.kind = WORD;
      for (const char *keyword : KEYWORDS)
        if (t.text == keyword) t.kind = KEYWORD;
    }
    return t;
  }
  void unget(const token &t) { pushed.push_back(t); }
};

bool is_keyword(const token &t, const char *name) { return t.kind == KEYWORD && t.text == name; }

bool is_number(const std::string &text) {
  // Rejecting the empty text makes "1." fail as a version, since nothing follows its dot.
  if (text.empty()) return false;
  for (char c : text)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// One EXPORTS entry, its first word `first` read: what follows it, up to the next entry.
void read_export(lexer &in, const std::string &first, std::vector<std::string> *symbols,
                 std::string *error) {
  std::string exported = first, internal = first;
  token t = in.next();
  if (t.kind == EQUAL) {
    t = in.next();
    // An unquoted keyword is refused as well, so "f=DATA" is an error.
    if (t.kind != WORD) {
      *error = "a name expected after '" + first + "='";
      return;
    }
    internal = t.text;
  } else {
    in.unget(t);
  }
  // The attributes may come in any order; the first token that is none of them ends the entry.
  for (;;) {
    t = in.next();
    // "@2" is an ordinal, but "@fast@8" leaves "fast@8" after its "@", which is not a number, so
    // it opens the next entry.
    if (t.kind == WORD && t.text[0] == '@') {
      if (t.text == "@") {
        in.next();  // "name @ 10"
      } else if (!is_number(t.text.substr(1))) {
        in.unget(t);  // the next entry, a __fastcall name ("@f@8")
        break;
      }
      t = in.next();
      if (!is_keyword(t, "NONAME")) in.unget(t);
    } else if (is_keyword(t, "DATA") || is_keyword(t, "CONSTANT") || is_keyword(t, "PRIVATE")) {
    } else if (t.kind == EQUAL_EQUAL) {
      in.next();  // an alias for the import library; it needs no symbol here
    } else {
      // EXPORTAS closes the entry: its name is consumed and dropped, and "as EXPORTAS other" still
      // needs "_as".
      if (is_keyword(t, "EXPORTAS")) {
        if (in.next().kind == END) {
          *error = "a name expected after EXPORTAS";
          return;
        }
      } else {
        in.unget(t);
      }
      break;
    }
  }
  // A forwarder names another DLL's routine; the link has nothing of its own to keep.
  if (internal != exported && internal.find('.') != std::string::npos) return;
  // A dotted name without "=" gets here, because its internal and exported names are equal and it
  // is no forwarder.
  symbols->push_back(link_decorated(internal));
}

// NAME or LIBRARY: an optional file name, then an optional BASE=address.
bool read_name(lexer &in, std::string *error) {
  token t = in.next();
  // The token given back may be END, as after a bare "LIBRARY"; the caller reads it again and
  // finishes normally.
  if (t.kind != WORD) {
    in.unget(t);
    return true;
  }
  t = in.next();
  if (!is_keyword(t, "BASE")) {
    in.unget(t);
    return true;
  }
  // The tokens are read left to right, the second only if the first is "=". The address is checked
  // for digits, then dropped.
  if (in.next().kind != EQUAL || !is_number(in.next().text)) {
    *error = "BASE=address expected";
    return false;
  }
  return true;
}

// HEAPSIZE or STACKSIZE reserve[,commit]; VERSION major[.minor].
bool read_numbers(lexer &in, bool version, std::string *error) {
  token t = in.next();
  std::string text = t.text;
  // A version such as "1.2" is accepted here; "1.x" falls through to the check below, which
  // reports the whole word.
  if (version) {
    size_t dot = text.find('.');
    if (dot != std::string::npos && is_number(text.substr(0, dot)) &&
        is_number(text.substr(dot + 1)))
      return true;
  }
  if (t.kind != WORD || !is_number(text)) {
    *error = "a number expected, but got '" + text + "'";
    return false;
  }
  if (version) return true;
  t = in.next();
  // The second number is optional, so a token other than a comma belongs to the next statement.
  if (t.kind != COMMA) {
    in.unget(t);
    return true;
  }
  t = in.next();
  if (t.kind != WORD || !is_number(t.text)) {
    *error = "a number expected, but got '" + t.text + "'";
    return false;
  }
  return true;
}

}  // namespace

int module_def_exports(const std::string &text, std::vector<std::string> *symbols,
                       std::string *error) {
  lexer in{text, 0, {}};
  // read_export returns nothing and reports failure only through this text, so it must start out
  // empty.
  error->clear();
  for (;;) {
    token t = in.next();
    if (t.kind == END) return 0;
    bool ok = true;
    if (is_keyword(t, "EXPORTS")) {
      for (;;) {
        token entry = in.next();
        // A keyword, a stray "=" or "," or the end of the text closes the list and goes back to
        // the outer loop, which handles or rejects it.
        if (entry.kind != WORD) {
          in.unget(entry);
          break;
        }
        read_export(in, entry.text, symbols, error);
        if (!error->empty()) return 1;
      }
    } else if (is_keyword(t, "NAME") || is_keyword(t, "LIBRARY")) {
      ok = read_name(in, error);
    } else if (is_keyword(t, "HEAPSIZE") || is_keyword(t, "STACKSIZE")) {
      ok = read_numbers(in, false, error);
    } else if (is_keyword(t, "VERSION")) {
      ok = read_numbers(in, true, error);
    } else {
      *error = "unknown statement '" + t.text + "'";
      return 1;
    }
    if (!ok) return 1;
  }
}
