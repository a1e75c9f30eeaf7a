// Log texts of session lines: smart-card APDU payloads never reach the log in
// the clear (a card's traffic can carry PINs); their values are replaced by
// their length. What a server sent reaches the log only as printable ASCII:
// every other byte (control codes, bytes of other encodings) shows as '?',
// whatever the process's locale.
#pragma once

#include <cstring>
#include <string>

namespace zel {

inline bool session_log_printable(unsigned char c) { return c > 0x20 && c < 0x7f; }

inline std::string session_log_text(const std::string& line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    size_t end = line.find_first_of(" \n", i);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(i, end - i);
    for (char& c : word)
      if (!session_log_printable(static_cast<unsigned char>(c))) c = '?';
    for (const char* key : {"APDUtx=", "APDUrx="}) {
      size_t k = strlen(key);
      if (word.compare(0, k, key) == 0) word = std::string(key) + "<" + std::to_string(word.size() - k) + " digits>";
    }
    out += word;
    if (end < line.size()) out += line[end];
    i = end + 1;
  }
  return out;
}

}  // namespace zel
