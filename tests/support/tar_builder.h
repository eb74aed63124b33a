// Builds tar archives byte by byte for tests, including malformed and hostile ones that no
// ordinary writer would produce: any name, type flag, link name, prefix and size field.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace vesk::testing {

struct TarHeader {
  std::string name;
  char type = '0';
  uint64_t size = 0;
  std::string link;
  std::string prefix;
  std::string magic = std::string(
      "ustar\0"
      "00",
      8);                 // GNU: "ustar  \0"
  std::string sizeField;  // when set, written into the size field verbatim
  bool badChecksum = false;
};

inline std::string Block(const TarHeader& h) {
  std::string b(512, '\0');
  auto put = [&b](size_t at, size_t width, std::string_view v) {
    std::memcpy(&b[at], v.data(), v.size() < width ? v.size() : width);
  };
  auto octal = [&put](size_t at, size_t width, uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(v));
    put(at, width, buf);
  };
  put(0, 100, h.name);
  octal(100, 8, h.type == '5' ? 0755 : 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  if (h.sizeField.empty())
    octal(124, 12, h.size);
  else
    put(124, 12, h.sizeField);
  octal(136, 12, 0);
  b[156] = h.type;
  put(157, 100, h.link);
  put(257, 8, h.magic);
  put(345, 155, h.prefix);
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  if (h.badChecksum) sum += 1;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  std::memcpy(&b[148], buf, 7);  // six digits and a NUL, the blank stays
  return b;
}

inline std::string Padded(std::string_view data) {
  std::string s(data);
  s.resize((s.size() + 511) / 512 * 512, '\0');
  return s;
}

// A file entry with its content.
inline std::string File(const std::string& name, std::string_view content, char type = '0') {
  TarHeader h;
  h.name = name;
  h.type = type;
  h.size = content.size();
  return Block(h) + Padded(content);
}

inline std::string Folder(const std::string& name) {
  TarHeader h;
  h.name = name;
  h.type = '5';
  return Block(h);
}

inline std::string Link(const std::string& name, const std::string& target, char type = '2') {
  TarHeader h;
  h.name = name;
  h.type = type;
  h.link = target;
  return Block(h);
}

// One pax record, "LEN key=value\n", where LEN counts the whole record.
inline std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t body = key.size() + value.size() + 3;  // blank, "=", line feed
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len++;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// A pax extended header ('x') carrying `records` for the entry that follows.
inline std::string Pax(std::string_view records, char type = 'x') {
  TarHeader h;
  h.name = "PaxHeader";
  h.type = type;
  h.size = records.size();
  return Block(h) + Padded(records);
}

// A GNU long-name record ('L') for the entry that follows.
inline std::string LongName(std::string_view name, char type = 'L') {
  TarHeader h;
  h.name = "././@LongLink";
  h.type = type;
  h.size = name.size() + 1;
  h.magic = std::string("ustar  \0", 8);
  return Block(h) + Padded(std::string(name) + '\0');
}

inline std::string EndMarker() { return std::string(1024, '\0'); }

}  // namespace vesk::testing
