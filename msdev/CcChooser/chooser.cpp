// The chooser program: one modal dialog in which the user picks the compiler that the
// dispatcher runs. Built on the plain Win32 dialog API; the decisions live in
// chooser_logic so that they are tested without a window system.
#include <windows.h>

#include "chooser_logic.h"
#include "resource.h"

namespace {

// State of the main dialog, reached from its window through DWLP_USER.
struct chooser_dialog {
  int32_t choice;
  HICON icon;
};

HINSTANCE instance;
char help_file[MAX_PATH + 8];

// Casts a looked-up entry point to its real type without a function-type warning.
template <typename F>
F entry_point(HMODULE module, const char *name) {
  FARPROC address = module ? GetProcAddress(module, name) : nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(address));
}

// Controls get the three-dimensional look from the 3D control library on systems
// older than version 4; newer systems draw dialogs that way themselves.
HMODULE ctl3d;
void enable_3d_controls() {
  if (LOBYTE(LOWORD(GetVersion())) >= 4) return;
  ctl3d = LoadLibraryA("CTL3D32.DLL");
  auto reg = entry_point<BOOL(WINAPI *)(HINSTANCE)>(ctl3d, "Ctl3dRegister");
  auto subclass = entry_point<BOOL(WINAPI *)(HINSTANCE)>(ctl3d, "Ctl3dAutoSubclass");
  if (reg && reg(instance) && subclass) subclass(instance);
}

void disable_3d_controls() {
  auto unreg = entry_point<BOOL(WINAPI *)(HINSTANCE)>(ctl3d, "Ctl3dUnregister");
  if (unreg) unreg(instance);
  if (ctl3d) FreeLibrary(ctl3d);
}

// The help engine, looked up at run time: systems without it simply show no help.
void call_help(HWND window, UINT command) {
  auto win_help = entry_point<BOOL(WINAPI *)(HWND, LPCSTR, UINT, ULONG_PTR)>(
      GetModuleHandleA("user32.dll"), "WinHelpA");
  if (win_help && help_file[0]) win_help(window, help_file, command, 0);
}

void set_help_file() {
  char module[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, module, sizeof module);
  if (length == 0 || length >= sizeof module) return;
  chooser_help_path(module, help_file, sizeof help_file);
}

// The template places both dialogs at 0,0; show them centred over their owner (the
// screen's work area for the main dialog) as dialog toolkits do.
void centre_window(HWND window, HWND owner) {
  RECT area, rect;
  if (owner)
    GetWindowRect(owner, &area);
  else
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
  GetWindowRect(window, &rect);
  int width = rect.right - rect.left, height = rect.bottom - rect.top;
  int x = area.left + (area.right - area.left - width) / 2;
  int y = area.top + (area.bottom - area.top - height) / 2;
  SetWindowPos(window, nullptr, x < 0 ? 0 : x, y < 0 ? 0 : y, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The automatic radio buttons of the group that starts at RADIO_CL, in tab order, up
// to the next control that starts a group.
int radio_group(HWND dialog, HWND *buttons) {
  int count = 0;
  for (HWND control = GetDlgItem(dialog, RADIO_CL); control;) {
    if ((SendMessageA(control, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) &&
        count < CHOOSER_MAX_RADIOS)
      buttons[count++] = control;
    control = GetWindow(control, GW_HWNDNEXT);
    if (control && (GetWindowLongA(control, GWL_STYLE) & WS_GROUP)) break;
  }
  return count;
}

void exchange_radio_group(HWND dialog, chooser_dialog *state, bool save) {
  HWND buttons[CHOOSER_MAX_RADIOS];
  chooser_group group;
  group.count = radio_group(dialog, buttons);
  if (save) {
    for (int i = 0; i < group.count; i++)
      group.checked[i] = SendMessageA(buttons[i], BM_GETCHECK, 0, 0) != BST_UNCHECKED;
    state->choice = chooser_save_group(&group);
  } else {
    chooser_load_group(&group, state->choice);
    for (int i = 0; i < group.count; i++)
      SendMessageA(buttons[i], BM_SETCHECK, group.checked[i] ? BST_CHECKED : BST_UNCHECKED, 0);
  }
}

INT_PTR CALLBACK about_proc(HWND window, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      centre_window(window, GetWindow(window, GW_OWNER));
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        EndDialog(window, LOWORD(wparam));
        return TRUE;
      }
      break;
  }
  return FALSE;
}

BOOL init_dialog(HWND window, chooser_dialog *state) {
  exchange_radio_group(window, state, false);

  HMENU menu = GetSystemMenu(window, FALSE);
  char text[256];
  if (menu && LoadStringA(instance, STR_ABOUT_ITEM, text, sizeof text) > 0) {
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu, MF_STRING, CMD_ABOUT, text);
  }

  SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(state->icon));
  SendMessageA(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(state->icon));
  centre_window(window, nullptr);
  return TRUE;
}

// Minimized, the window shows the application icon centred in its client area.
void paint_minimized(HWND window, HICON icon) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  SendMessageA(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client;
  GetClientRect(window, &client);
  int x = chooser_icon_offset(client.right - client.left, GetSystemMetrics(SM_CXICON));
  int y = chooser_icon_offset(client.bottom - client.top, GetSystemMetrics(SM_CYICON));
  DrawIcon(dc, x, y, icon);
  EndPaint(window, &paint);
}

INT_PTR CALLBACK chooser_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto *state = reinterpret_cast<chooser_dialog *>(GetWindowLongPtrA(window, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      state = reinterpret_cast<chooser_dialog *>(lparam);
      SetWindowLongPtrA(window, DWLP_USER, lparam);
      return init_dialog(window, state);
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDOK:
          exchange_radio_group(window, state, true);
          EndDialog(window, IDOK);
          return TRUE;
        case IDCANCEL:  // Cancel, the close box and Escape
          EndDialog(window, IDCANCEL);
          return TRUE;
        case CMD_HELP:
          call_help(window, HELP_FINDER);
          return TRUE;
      }
      break;
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) == CMD_ABOUT) {
        DialogBoxParamA(instance, MAKEINTRESOURCEA(DLG_ABOUT), window, about_proc, 0);
        return TRUE;
      }
      break;
    case WM_DESTROY:
      call_help(window, HELP_QUIT);
      break;
    case WM_PAINT:
      if (state && IsIconic(window)) {
        paint_minimized(window, state->icon);
        return TRUE;
      }
      break;
    case WM_QUERYDRAGICON:
      // One of the messages whose result a dialog procedure returns directly.
      return state ? reinterpret_cast<INT_PTR>(state->icon) : 0;
  }
  return FALSE;
}

}  // namespace

int WINAPI WinMain(HINSTANCE this_instance, HINSTANCE, LPSTR, int) {
  instance = this_instance;
  set_help_file();
  enable_3d_controls();

  chooser_dialog state;
  state.choice = -1;
  state.icon = LoadIconA(instance, MAKEINTRESOURCEA(ICON_APP));
  state.choice = chooser_initial_choice();

  INT_PTR ended = DialogBoxParamA(instance, MAKEINTRESOURCEA(DLG_CHOOSER), nullptr, chooser_proc,
                                  reinterpret_cast<LPARAM>(&state));
  // The dialog window is gone by now, so the error box has no owner.
  if (chooser_finish(ended == IDOK ? CHOOSER_ENDED_OK : CHOOSER_ENDED_CANCEL, state.choice))
    MessageBoxA(nullptr, "Error picking a compiler.", "CcChooser", MB_OK);

  disable_3d_controls();
  return 0;
}
