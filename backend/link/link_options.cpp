// The linker's arguments and the objects' directives, read for the inputs they name.
#include "link_options.h"

#include <cctype>
#include <cstring>

#include "winargs.h"

// Whether `arg` is the option `name` ("/name" or "-name", any case), with *value set to
// what follows "name:"; `value_form` tells whether the option takes a value.
static bool is_option(const std::string &arg, const char *name, bool value_form,
                      std::string *value) {
  size_t n = strlen(name);
  if (arg.size() < n + 1 || (arg[0] != '/' && arg[0] != '-')) return false;
  for (size_t i = 0; i < n; i++)
    if (tolower(static_cast<unsigned char>(arg[1 + i])) != name[i]) return false;
  if (!value_form) return arg.size() == n + 1;
  if (arg.size() < n + 2 || arg[n + 1] != ':') return false;
  *value = arg.substr(n + 2);
  return true;
}

std::string link_decorated(const std::string &name) {
  bool has_decoration = !name.empty() && (name[0] == '?' || name.find('@') != std::string::npos);
  return has_decoration ? name : "_" + name;
}

// The symbol an /EXPORT: value needs: "name", "name=internal" or either followed by
// ",@ordinal", ",NONAME", ",DATA" or ",PRIVATE"; a forwarder ("name=other.func") needs none.
// An object's directive names the symbol as the linker does; the command line may give a
// C name.
static std::string export_symbol(const std::string &value, bool command_line) {
  std::string names = value.substr(0, value.find(','));
  size_t equals = names.find('=');
  std::string symbol = equals == std::string::npos ? names : names.substr(equals + 1);
  if (symbol.empty() || (equals != std::string::npos && symbol.find('.') != std::string::npos))
    return "";
  return command_line ? link_decorated(symbol) : symbol;
}

// The subsystem's name in a /SUBSYSTEM: value ("console", "windows,6.0").
static std::string subsystem_name(const std::string &value) {
  std::string name = value.substr(0, value.find(','));
  for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name;
}

// Whether a /DRIVER: value asks for a WDM driver ("WDM", "UPONLY,WDM", "WDM,UPONLY").
static bool driver_is_wdm(const std::string &value) {
  std::string lower = value;
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower == "wdm" || lower == "uponly,wdm" || lower == "wdm,uponly";
}

static bool looks_like_path(const std::string &arg, bool slash_begins_paths) {
  if (arg.empty() || arg[0] != '/' || !slash_begins_paths) return false;
  size_t head = arg.find_first_of(":=", 1);
  size_t second = arg.find('/', 1);
  return second != std::string::npos && (head == std::string::npos || second < head);
}

void link_options_add(const std::vector<std::string> &args, bool command_line,
                      bool slash_begins_paths, link_options *options) {
  for (const std::string &arg : args) {
    std::string value;
    if (arg.empty()) continue;
    if ((arg[0] != '/' && arg[0] != '-') || looks_like_path(arg, slash_begins_paths)) {
      if (command_line) options->files.push_back(arg);
    } else if (is_option(arg, "libpath", true, &value)) {
      options->libpaths.push_back(value);
    } else if (is_option(arg, "defaultlib", true, &value)) {
      options->default_libs.push_back(value);
    } else if (is_option(arg, "nodefaultlib", false, &value)) {
      options->no_default_libs = true;
    } else if (is_option(arg, "nodefaultlib", true, &value)) {
      options->no_default.push_back(value);
    } else if (is_option(arg, "wholearchive", false, &value)) {
      options->whole_archive = true;
    } else if (is_option(arg, "wholearchive", true, &value)) {
      options->whole_archive_libs.push_back(value);
    } else if (is_option(arg, "entry", true, &value)) {
      options->entry = value;
    } else if (is_option(arg, "subsystem", true, &value)) {
      options->subsystem = subsystem_name(value);
    } else if (is_option(arg, "dll", false, &value)) {
      options->dll = true;
    } else if (is_option(arg, "noentry", false, &value)) {
      options->no_entry = true;
    } else if (is_option(arg, "driver", true, &value)) {
      if (driver_is_wdm(value)) options->driver_wdm = true;
    } else if (is_option(arg, "def", true, &value)) {
      options->def_file = value;
    } else if (is_option(arg, "include", true, &value)) {
      options->includes.push_back(value);  // given as the linker names it
    } else if (is_option(arg, "export", true, &value)) {
      std::string symbol = export_symbol(value, command_line);
      if (!symbol.empty()) options->exports.push_back(symbol);
    } else if (is_option(arg, "alternatename", true, &value)) {
      size_t equals = value.find('=');
      if (equals != std::string::npos && equals > 0 && equals + 1 < value.size())
        options->alternate_names.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (is_option(arg, "delayload", true, &value)) {
      options->delay_load = true;
    }
  }
}

std::vector<std::string> link_directive_words(const std::string &text) {
  return split_windows_args(text.c_str());
}

static bool is_absolute(const std::string &name) {
  return (!name.empty() && (name[0] == '/' || name[0] == '\\')) ||
         (name.size() > 2 && isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
          (name[2] == '/' || name[2] == '\\'));
}

std::vector<std::string> link_search_candidates(const std::string &name,
                                                const std::vector<std::string> &dirs,
                                                bool add_lib_suffix) {
  // lld-link adds the suffix to any name without a dot, wherever the dot is.
  std::string file = add_lib_suffix && name.find('.') == std::string::npos ? name + ".lib" : name;
  std::vector<std::string> candidates = {file};
  if (is_absolute(file)) return candidates;
  for (const std::string &dir : dirs) {
    if (dir.empty()) continue;
    char last = dir.back();
    candidates.push_back(last == '/' || last == '\\' ? dir + file : dir + "/" + file);
  }
  return candidates;
}

std::vector<std::string> link_lib_env_dirs(const char *value) {
  std::vector<std::string> dirs;
  if (!value) return dirs;
  std::string text = value;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(';', start);
    std::string dir = text.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty()) dirs.push_back(dir);
    if (end == std::string::npos) return dirs;
    start = end + 1;
  }
}
