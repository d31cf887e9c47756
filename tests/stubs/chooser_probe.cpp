// Test probe: finds the chooser's windows on a Wine desktop, reads them and drives
// them the way a user's clicks would, for the end-to-end tests.
//
//   probe [--desktop NAME] [--timeout MS] COMMAND ARGS...
//
// Window commands name a top-level window by its caption and wait up to the time-out
// for it. Results go to standard output; the exit status is 0 on success, 1 when a
// window did not appear (or go) in time, 2 for a usage error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Polls a desktop for a window by its exact caption or by a control's text, then reports on it or
// acts on it with window messages. The options are taken first, because the desktop must be
// attached to this thread before a search or a window creation can work there. Every wait shares
// this one limit in milliseconds, and looks before it checks the clock, so a limit of 0 still
// looks once. Texts and states are read with sends that give up after two seconds, while clicks
// and commands are posted and not waited for.
DWORD timeout_ms = 10000;

struct find_request {
  const char *caption;
  HWND found;
};

// Returning FALSE ends the enumeration, so the first match wins when captions repeat. Hidden
// windows are passed over, which makes a window that was merely hidden count as gone in wait_gone.
BOOL CALLBACK match_caption(HWND window, LPARAM data) {
  auto *request = reinterpret_cast<find_request *>(data);
  char text[512];
  if (IsWindowVisible(window) && GetWindowTextA(window, text, sizeof text) > 0 &&
      strcmp(text, request->caption) == 0) {
    request->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND find_window(const char *caption) {
  find_request request = {caption, nullptr};
  EnumWindows(match_caption, reinterpret_cast<LPARAM>(&request));
  return request.found;
}

HWND wait_window(const char *caption) {
  DWORD start = GetTickCount();
  for (;;) {
    if (HWND window = find_window(caption)) return window;
    // The unsigned difference stays right when the tick counter wraps: a start of 0xFFFFFFF0 and a
    // present count of 0x10 give 32 ms.
    if (GetTickCount() - start >= timeout_ms) {
      fprintf(stderr, "probe: no window \"%s\"\n", caption);
      return nullptr;
    }
    Sleep(50);
  }
}

// Sends WM_GETTEXT itself because GetWindowText does not fetch the text of a control in another
// process. A hung or slow window yields an empty string, which callers cannot tell from an empty
// text.
std::string window_text(HWND window) {
  char text[512];
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                           SMTO_ABORTIFHUNG, 2000, &length))
    return std::string();
  // The length is the window's own answer, so it is held to the 511 characters that fit before the
  // terminator.
  return std::string(text, length < sizeof text ? length : sizeof text - 1);
}

// A send that fails or times out returns 0, the same as a window that answers 0.
LRESULT send(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR result = 0;
  SendMessageTimeoutA(window, message, wparam, lparam, SMTO_ABORTIFHUNG, 2000, &result);
  return static_cast<LRESULT>(result);
}

// Walks direct children only; controls nested deeper are left out, unlike in the EnumChildWindows
// search of find_text.
std::vector<HWND> children(HWND window) {
  std::vector<HWND> list;
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    list.push_back(child);
  return list;
}

// One line per child control in creation (tab) order:
// id, class, style, visible, client rectangle, text.
int list_children(HWND window) {
  for (HWND child : children(window)) {
    char cls[64];
    GetClassNameA(child, cls, sizeof cls);
    RECT rect;
    GetWindowRect(child, &rect);
    // Screen coordinates become coordinates in the parent's client area; the 2 has the rectangle
    // converted as its two corner points.
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT *>(&rect), 2);
    // The cast to short shows a control created with the 16-bit id 0xFFFF as -1, not 65535.
    printf("%d\t%s\t%08lx\t%d\t%ld,%ld,%ld,%ld\t%s\n",
           static_cast<int>(static_cast<short>(GetDlgCtrlID(child))), cls,
           static_cast<unsigned long>(GetWindowLongA(child, GWL_STYLE)),
           IsWindowVisible(child) ? 1 : 0, rect.left, rect.top, rect.right, rect.bottom,
           window_text(child).c_str());
  }
  return 0;
}

int print_checked(HWND window) {
  bool any = false;
  for (HWND child : children(window)) {
    // The dialog code picks out radio buttons, so a ticked check box is not reported. A control
    // that does not answer gives 0 and is skipped as well.
    if ((send(child, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) &&
        send(child, BM_GETCHECK, 0, 0) != BST_UNCHECKED) {
      // From the second id on a blank goes in front, so ids 101 and 103 print as "101 103" with no
      // blank at the end.
      printf(any ? " %d" : "%d", GetDlgCtrlID(child));
      any = true;
    }
  }
  printf(any ? "\n" : "none\n");
  return 0;
}

// Used at two levels: the inner search stores the matching control in `top`, the outer one the
// top-level window that contains it.
struct text_request {
  const char *text;
  HWND top;
};

BOOL CALLBACK match_child_text(HWND child, LPARAM data) {
  auto *request = reinterpret_cast<text_request *>(data);
  if (window_text(child) == request->text) {
    request->top = child;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK search_top_level(HWND window, LPARAM data) {
  auto *request = reinterpret_cast<text_request *>(data);
  if (!IsWindowVisible(window)) return TRUE;
  // A request of its own keeps the control's handle out of the outer result, where find_text
  // expects a top-level window.
  text_request inner = {request->text, nullptr};
  EnumChildWindows(window, match_child_text, reinterpret_cast<LPARAM>(&inner));
  if (inner.top) {
    request->top = window;
    return FALSE;
  }
  return TRUE;
}

// Waits for a visible top-level window with a control showing `text`; prints that
// window's caption and the texts of its visible buttons.
int find_text(const char *text) {
  DWORD start = GetTickCount();
  for (;;) {
    text_request request = {text, nullptr};
    EnumWindows(search_top_level, reinterpret_cast<LPARAM>(&request));
    if (request.top) {
      printf("caption\t%s\n", window_text(request.top).c_str());
      for (HWND child : children(request.top)) {
        char cls[64];
        GetClassNameA(child, cls, sizeof cls);
        // Each visible direct child is printed, labels included; the class in front lets the
        // reader pick out the buttons.
        if (IsWindowVisible(child)) printf("%s\t%s\n", cls, window_text(child).c_str());
      }
      return 0;
    }
    if (GetTickCount() - start >= timeout_ms) {
      fprintf(stderr, "probe: no window shows \"%s\"\n", text);
      return 1;
    }
    Sleep(50);
  }
}

// Succeeds at once if the window has not appeared yet, so a caller must first have seen it.
int wait_gone(const char *caption) {
  DWORD start = GetTickCount();
  while (find_window(caption)) {
    if (GetTickCount() - start >= timeout_ms) {
      fprintf(stderr, "probe: window \"%s\" still there\n", caption);
      return 1;
    }
    Sleep(50);
  }
  return 0;
}

// A stand-in for the help engine: a window of the class the help functions talk to,
// logging the command and file of every request to `log`, until HELP_QUIT or the
// time-out. Prints "ready" once the window exists.
FILE *help_log;

LRESULT CALLBACK help_stub_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lparam);
    auto *bytes = static_cast<const unsigned char *>(data->lpData);
    // The fields read below end at byte 13, so a shorter block is ignored, though still answered
    // with TRUE.
    if (data->cbData >= 16) {
      // Both numbers are 16-bit with the low byte first: bytes 02 01 give 258.
      unsigned command = bytes[2] | bytes[3] << 8;
      unsigned file = bytes[12] | bytes[13] << 8;
      // The file field is an offset from the start of the block; zero or one past its end logs an
      // empty name.
      const char *name =
          file && file < data->cbData ? reinterpret_cast<const char *>(bytes + file) : "";
      fprintf(help_log, "%u\t%s\n", command, name);
      // Flushed for each request so that the log can be read while the stub is still running.
      fflush(help_log);
      if (command == HELP_QUIT) PostQuitMessage(0);
    }
    return TRUE;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

int help_stub(const char *log) {
  help_log = fopen(log, "a");
  if (!help_log) return 2;
  WNDCLASSA cls = {};
  cls.lpfnWndProc = help_stub_proc;
  cls.hInstance = GetModuleHandleA(nullptr);
  cls.lpszClassName = "MS_WINHELP";
  if (!RegisterClassA(&cls) || !CreateWindowA("MS_WINHELP", "help stub", WS_OVERLAPPED, 0, 0, 10,
                                              10, nullptr, nullptr, cls.hInstance, nullptr))
    return 2;
  // Printed only after the window exists and flushed at once, as output to a pipe would otherwise
  // sit in the buffer while a starter waits for it.
  printf("ready\n");
  fflush(stdout);
  // With no window given, the timer's message goes to the thread's queue, where the loop below
  // tests for it. Running out of time therefore ends with status 0, just as HELP_QUIT does.
  SetTimer(nullptr, 0, timeout_ms, nullptr);
  MSG msg;
  // WM_COPYDATA is a sent message, so help_stub_proc is called from inside GetMessageA and the
  // request does not pass through DispatchMessageA.
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) break;
    DispatchMessageA(&msg);
  }
  fclose(help_log);
  return 0;
}

int usage() {
  fputs(
      "usage: probe [--desktop NAME] [--timeout MS] COMMAND ARGS...\n"
      "  wait-dialog CAPTION      wait for the window, print its handle\n"
      "  find CAPTION             the same\n"
      "  wait-gone CAPTION        wait until no such window is left\n"
      "  find-text TEXT           wait for a window with a control showing TEXT\n"
      "  checked CAPTION          ids of the checked radio buttons, or none\n"
      "  children CAPTION         the window's controls, one per line\n"
      "  click CAPTION ID         click the control ID\n"
      "  command CAPTION ID       post WM_COMMAND ID\n"
      "  sysmenu CAPTION CMD      post WM_SYSCOMMAND CMD\n"
      "  iconic CAPTION           1 when minimized, else 0\n"
      "  rect CAPTION             window and client rectangles on the screen\n"
      "  kill CAPTION             end the process that owns the window\n"
      "  help-stub LOG            answer the help engine's requests into LOG\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int arg = 1;
  const char *desktop_name = nullptr;
  // An option is taken only when a value follows it. The waits start after the loop, so --timeout
  // also governs the desktop wait when it comes after --desktop.
  while (arg + 1 < argc && argv[arg][0] == '-' && argv[arg][1] == '-') {
    if (strcmp(argv[arg], "--desktop") == 0) {
      // The program under test runs on a named desktop, which its starter may still be
      // making; windows are only found there.
      desktop_name = argv[arg + 1];
    } else if (strcmp(argv[arg], "--timeout") == 0) {
      timeout_ms = strtoul(argv[arg + 1], nullptr, 10);
    } else {
      return usage();
    }
    arg += 2;
  }
  if (desktop_name) {
    HDESK desktop = nullptr;
    for (DWORD start = GetTickCount();
         !(desktop = OpenDesktopA(desktop_name, 0, FALSE, GENERIC_ALL)) &&
         GetTickCount() - start < timeout_ms;)
      Sleep(50);
    // SetThreadDesktop fails once the thread owns a window, so this has to come before help_stub
    // creates one.
    if (!desktop || !SetThreadDesktop(desktop)) {
      fprintf(stderr, "probe: cannot use desktop %s\n", desktop_name);
      return 1;
    }
  }
  if (arg >= argc) return usage();
  const char *command = argv[arg++];
  int rest = argc - arg;
  const char *first = rest > 0 ? argv[arg] : nullptr;
  const char *second = rest > 1 ? argv[arg + 1] : nullptr;

  if (!first) return usage();
  // These three come before wait_window because their argument is not the caption of a window that
  // must appear.
  if (strcmp(command, "find-text") == 0) return find_text(first);
  if (strcmp(command, "wait-gone") == 0) return wait_gone(first);
  if (strcmp(command, "help-stub") == 0) return help_stub(first);

  HWND window = wait_window(first);
  if (!window) return 1;
  if (strcmp(command, "wait-dialog") == 0 || strcmp(command, "find") == 0) {
    printf("%p\n", static_cast<void *>(window));
    return 0;
  }
  if (strcmp(command, "checked") == 0) return print_checked(window);
  if (strcmp(command, "children") == 0) return list_children(window);
  if (strcmp(command, "iconic") == 0) {
    printf("%d\n", IsIconic(window) ? 1 : 0);
    return 0;
  }
  if (strcmp(command, "rect") == 0) {
    RECT rect, client;
    GetWindowRect(window, &rect);
    GetClientRect(window, &client);
    // The client rectangle starts at 0,0 in its own coordinates, so it is moved to the screen to
    // be comparable with the window rectangle.
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT *>(&client), 2);
    printf("%ld %ld %ld %ld %ld %ld %ld %ld\n", rect.left, rect.top, rect.right, rect.bottom,
           client.left, client.top, client.right, client.bottom);
    return 0;
  }
  if (strcmp(command, "kill") == 0) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    // Termination is only begun here; wait-gone can confirm that the window has disappeared.
    if (!process || !TerminateProcess(process, 1)) return 1;
    CloseHandle(process);
    return 0;
  }
  if (!second) return usage();
  // Base 0 accepts hexadecimal as well as decimal, so 0xF060 and 61536 are the same; a leading 0
  // means octal.
  unsigned long number = strtoul(second, nullptr, 0);
  if (strcmp(command, "click") == 0) {
    HWND control = GetDlgItem(window, static_cast<int>(number));
    if (!control) {
      fprintf(stderr, "probe: no control %lu\n", number);
      return 1;
    }
    // Posted because a click that opens a modal dialog would hold a sent message until that dialog
    // closes. Status 0 therefore means queued, not handled.
    PostMessageA(control, BM_CLICK, 0, 0);
    return 0;
  }
  if (strcmp(command, "command") == 0) {
    // The id fills the low word, so only its lower 16 bits arrive; the zero last parameter means
    // no control handle is passed.
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(number, BN_CLICKED), 0);
    return 0;
  }
  if (strcmp(command, "sysmenu") == 0) {
    PostMessageA(window, WM_SYSCOMMAND, number, 0);
    return 0;
  }
  return usage();
}
