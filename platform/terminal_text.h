// Text shown on a terminal: the bytes a terminal would act on instead of showing are
// written as escapes, so that a name taken from a file or the registry cannot set the
// window title, clear the screen or forge a line. Pure logic; the callers ask
// stream_is_terminal whether their output is a terminal.
#pragma once

#include <cstddef>
#include <string>

// Appends `length` bytes to *out with every control byte escaped as C writes it: \a \b
// \t \n \v \f \r, any other as a backslash and three octal digits ("\033" for ESC).
// Control bytes are C0 (0x00-0x1F), DEL (0x7F) and C1: a byte 0x80-0x9F that is not
// part of a UTF-8 sequence, and both bytes of the UTF-8 form of U+0080-U+009F. All
// other bytes, the backslash and text in other code pages included, stay as they are.
void append_terminal_text(std::string *out, const char *bytes, size_t length);
