// The chooser where there is no dialog (Linux): the same choice in a terminal, decided
// by the same logic as the dialog's OK.
//   CcChooser               lists the two compilers, the current one marked, and asks
//   CcChooser --show        prints the compiler the dispatcher runs: cl or ycl
//   CcChooser --set cl|ycl  stores that choice
#include <cstdio>
#include <cstring>
#include <string>

#include "chooser_logic.h"
#include "diagnostics.h"
#include "registry.h"

namespace {

constexpr int COMPILERS = 2;
// In the order of the dialog's radio buttons, whose index is the stored flag.
const char *const NAMES[COMPILERS] = {"cl", "ycl"};
const char *const TITLES[COMPILERS] = {"Microsoft (R) 32-bit C/C++ Optimizing Compiler",
                                       "Ostrel C/C++ Compiler"};
const char ERROR_TEXT[] = "Error picking a compiler.";
constexpr int STATUS_USAGE = 2;

const char USAGE[] =
    "Usage: %s [--show | --set cl|ycl]\n"
    "Chooses the C/C++ compiler that ccdispatch runs: cl (Microsoft (R) 32-bit C/C++\n"
    "Optimizing Compiler) or ycl (Ostrel C/C++ Compiler). Without an option it lists\n"
    "both, the current choice marked with '*', and asks for a number.\n"
    "\n"
    "  --show      print the compiler ccdispatch runs now\n"
    "  --set NAME  store the choice cl or ycl\n"
    "  --help      print this text\n"
    "  --version   print the version\n";

// Stores `choice` as the dialog's OK does; 0, or 1 after the dialog's error text.
int store(int32_t choice) {
  if (!chooser_finish(CHOOSER_ENDED_OK, choice)) return 0;
  print_error("%s", ERROR_TEXT);
  return 1;
}

// One answer without its surrounding blanks (and the CR of a CR LF line end).
void trim(std::string *line) {
  size_t end = line->find_last_not_of(" \t\r");
  size_t start = line->find_first_not_of(" \t");
  *line = end == std::string::npos ? std::string() : line->substr(start, end + 1 - start);
}

// The longest answer taken, and how far a line may run before the input counts as ended:
// no one types a megabyte at this prompt, and a source without line ends (a device
// such as /dev/zero) must not keep the question open for ever.
constexpr size_t ANSWER_MAX = 255;
constexpr size_t LINE_GIVE_UP = size_t(1) << 20;

enum line_state { LINE_ANSWER, LINE_REFUSED, LINE_END };

// Reads one whole line, its line end dropped, into *line: LINE_ANSWER; LINE_REFUSED for a
// line that holds a NUL or more than ANSWER_MAX bytes (read to its end all the same);
// LINE_END at the end of the input, also in the middle of a line (the answer was not
// given), and for a line that runs on past LINE_GIVE_UP bytes.
line_state read_line(FILE *in, std::string *line) {
  line->clear();
  bool refused = false;
  for (size_t length = 0;; length++) {
    int c = getc(in);
    if (c == EOF || length == LINE_GIVE_UP) return LINE_END;
    if (c == '\n') break;
    if (c == '\0' || length == ANSWER_MAX) refused = true;
    if (!refused) line->push_back(static_cast<char>(c));
  }
  return refused ? LINE_REFUSED : LINE_ANSWER;
}

// The dialog in a terminal: the radio group is loaded from the flag, a number checks
// one button, an empty answer is OK with the buttons as they are, and the end of the
// input is Cancel.
int ask() {
  chooser_group group = {COMPILERS, {}};
  chooser_load_group(&group, chooser_initial_choice());
  printf("Select the C/C++ compiler you wish to use.\n");
  for (int i = 0; i < COMPILERS; i++)
    printf("  %c %d  %s\n", group.checked[i] ? '*' : ' ', i + 1, TITLES[i]);
  std::string line;
  for (;;) {
    printf("Number (Enter keeps the marked one): ");
    fflush(stdout);
    line_state state = read_line(stdin, &line);
    if (state == LINE_END) {
      printf("\n");
      return 0;
    }
    trim(&line);
    if (state == LINE_ANSWER && line.empty()) break;
    if (state == LINE_ANSWER && (line == "1" || line == "2")) {
      chooser_load_group(&group, line[0] - '1');
      break;
    }
    printf("Please answer 1, 2 or an empty line.\n");
  }
  return store(chooser_save_group(&group));
}

}  // namespace

int main(int argc, char **argv) {
  prog_name = argv[0];
  if (argc == 1) return ask();
  const char *option = argv[1];
  if (strcmp(option, "--help") == 0 && argc == 2) {
    printf(USAGE, prog_name);
    return 0;
  }
  if (strcmp(option, "--version") == 0 && argc == 2) {
    printf("CcChooser (ostrel-tools) %s\n", OSTREL_VERSION);
    return 0;
  }
  if (strcmp(option, "--show") == 0 && argc == 2) {
    // What the dispatcher runs: the Ostrel compiler for any flag but 0.
    printf("%s\n", NAMES[get_use_ycl() != 0]);
    return 0;
  }
  if (strcmp(option, "--set") == 0 && argc == 3) {
    for (int i = 0; i < COMPILERS; i++)
      if (strcmp(argv[2], NAMES[i]) == 0) return store(i);
  }
  print_error("bad arguments; usage: %s [--show | --set cl|ycl]", prog_name);
  return STATUS_USAGE;
}
