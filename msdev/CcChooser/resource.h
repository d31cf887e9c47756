// Resource and command identifiers of the chooser program, shared by chooser.rc and
// the dialog code. Macros, not constants: the resource compiler reads this file and
// knows only the preprocessor.
#pragma once

#define DLG_ABOUT      100
#define STR_ABOUT_ITEM 101
#define DLG_CHOOSER    102
#define ICON_APP       128

// System-menu command of the About entry; the low four bits stay clear because the
// system uses them in WM_SYSCOMMAND.
#define CMD_ABOUT 0x0010

#define RADIO_CL  1000
#define RADIO_YCL 1001

// The Help button sends the standard help command of the class libraries of its day.
#define CMD_HELP 0xE146
