#include "app/headless/terminal_text.h"

#include <cmath>
#include <cstdio>

namespace app::headless {

std::string PlainText(std::string_view html) {
  std::string out;
  bool inTag = false;
  bool space = false;
  const auto put = [&](char c) {
    if (c == ' ') {
      space = !out.empty();
      return;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  };
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (inTag) {
      if (c == '>') {
        inTag = false;
        put(' ');
      }
      continue;
    }
    if (c == '<') {
      inTag = true;
      continue;
    }
    if (c == '&') {
      static const struct {
        const char* name;
        char value;
      } entities[] = {{"&nbsp;", ' '}, {"&amp;", '&'},  {"&lt;", '<'},
                      {"&gt;", '>'},   {"&quot;", '"'}, {"&#39;", '\''}};
      bool matched = false;
      for (const auto& e : entities) {
        const std::string_view name(e.name);
        if (html.substr(i, name.size()) == name) {
          put(e.value);
          i += name.size() - 1;
          matched = true;
          break;
        }
      }
      if (!matched) put('&');
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == '\t' || u == '\n' || u == '\r' || u == ' ') {
      put(' ');
    } else if (u >= 0x20 && u != 0x7F) {
      put(c);
    }
  }
  return out;
}

int FirstNumber(std::string_view text) {
  long value = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      value = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 1000000000) {
        value = value * 10 + (text[i] - '0');
        ++i;
      }
      break;
    }
  }
  return static_cast<int>(value);
}

std::string TextBar(int percent, int width) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  const int filled = percent * width / 100;
  return std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '-');
}

std::string ByteRate(double bytesPerSecond) {
  char text[32];
  if (!(bytesPerSecond >= 0) || !std::isfinite(bytesPerSecond)) bytesPerSecond = 0;
  if (bytesPerSecond >= 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / (1024.0 * 1024.0));
  } else if (bytesPerSecond >= 1024.0) {
    std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  }
  return text;
}

std::string TimeLeft(double seconds) {
  if (!(seconds >= 0) || !std::isfinite(seconds) || seconds > 359999) return "--:--";
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

}  // namespace app::headless
