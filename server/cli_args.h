// Small helpers for "--name value" and "--name=value" command lines of the server programs.
// No exceptions; numbers are checked for range.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server {

class ArgCursor {
 public:
  ArgCursor(int argc, char** argv) : argc_(argc), argv_(argv) {}
  bool Done() const { return index_ >= argc_; }
  // The current argument, and advances.
  std::string_view Take() { return argv_[index_++]; }
  // The value of an option: the text after "=" in `arg`, or the next argument.
  bool Value(std::string_view arg, std::string& value) {
    size_t eq = arg.find('=');
    if (eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      return true;
    }
    if (Done()) return false;
    value = std::string(Take());
    return true;
  }

 private:
  int argc_;
  char** argv_;
  int index_ = 1;
};

// "--port" matches "--port" and "--port=...".
inline bool IsOption(std::string_view arg, std::string_view name) {
  return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                         arg[name.size()] == '=');
}

bool ParseUnsigned(std::string_view text, uint64_t most, uint64_t& value);
// Decimal seconds ("30", "0.25") into milliseconds, at most `mostMs`.
bool ParseSecondsMs(std::string_view text, uint64_t mostMs, uint64_t& ms);

}  // namespace server
