#include "storage/archive_format.h"

#include <cstdio>
#include <unordered_set>

#include "platform/ascii_text.h"

namespace storage {

namespace {

void PutLe32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

uint64_t ScrambleBytes(uint8_t* data, size_t n, uint64_t counter) {
  for (size_t i = 0; i < n; ++i) data[i] ^= ScrambleTable[(counter + i) & 0xFF];
  return counter + n;
}

int DataFileNumber(std::string_view storedName) {
  // The format defines this as signed 32-bit arithmetic with wrap-around; unsigned arithmetic
  // gives the same bits without undefined behaviour.
  uint32_t h = 0;
  for (char ch : storedName) {
    int32_t c = static_cast<int8_t>(static_cast<uint8_t>(ch));
    if (c >= 'A' && c <= 'Z') c += 32;
    h = h * 31u + static_cast<uint32_t>(c);
  }
  if (h & 0x80000000u) h = 0u - h;  // negation; the smallest value stays itself
  // h is now non-negative as a signed value, or the smallest value, whose remainder is 0.
  return static_cast<int>(h % 8u) + 1;
}

std::string DataFileName(std::string_view base, int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, ".%03d", number);
  std::string name(base);
  name += digits;
  return name;
}

bool ArchiveNamesEqual(std::string_view a, std::string_view b) {
  return platform::EqualsNoCase(a, b);
}

bool IndexWriter::Append(std::string_view name, uint32_t offset, uint32_t size) {
  // A 0 byte would end the name when it is read back: the entry would come back under another
  // name, possibly one that some other entry already holds.
  if (name.size() > kMaxStoredNameLength || name.find('\0') != std::string_view::npos) return false;
  const size_t start = bytes_.size();
  bytes_.push_back(static_cast<char>(name.size()));
  bytes_.append(name);
  PutLe32(bytes_, offset);
  PutLe32(bytes_, size);
  ScrambleBytes(reinterpret_cast<uint8_t*>(bytes_.data() + start), bytes_.size() - start, start);
  return true;
}

bool IndexReader::Next(IndexRecord& record) {
  const size_t total = bytes_.size();
  size_t pos = position_;
  if (pos >= total) return false;
  const auto* src = reinterpret_cast<const uint8_t*>(bytes_.data());
  const size_t length = src[pos] ^ ScrambleTable[pos & 0xFF];
  ++pos;
  if (total - pos < length + 8) return false;  // record cut short: the records before stand
  std::string name(length, '\0');
  size_t nameLength = length;
  for (size_t i = 0; i < length; ++i) {
    name[i] = static_cast<char>(src[pos + i] ^ ScrambleTable[(pos + i) & 0xFF]);
    if (name[i] == '\0' && nameLength == length) nameLength = i;
  }
  name.resize(nameLength);
  pos += length;
  uint8_t numbers[8];
  for (size_t i = 0; i < 8; ++i) numbers[i] = src[pos + i] ^ ScrambleTable[(pos + i) & 0xFF];
  pos += 8;
  record.name = std::move(name);
  record.offset = GetLe32(numbers);
  record.size = GetLe32(numbers + 4);
  position_ = pos;
  return true;
}

namespace {

struct NoCaseHash {
  size_t operator()(const std::string& s) const {
    size_t h = 0;
    for (char c : s) h = h * 131 + static_cast<unsigned char>(platform::LowerAscii(c));
    return h;
  }
};
struct NoCaseEqual {
  bool operator()(const std::string& a, const std::string& b) const {
    return ArchiveNamesEqual(a, b);
  }
};

}  // namespace

std::vector<IndexRecord> ParseIndex(std::string_view scrambled) {
  std::vector<IndexRecord> records;
  std::unordered_set<std::string, NoCaseHash, NoCaseEqual> seen;
  IndexReader reader(scrambled);
  IndexRecord record;
  while (reader.Next(record)) {
    if (!seen.insert(record.name).second) continue;  // the first record of a name stands
    records.push_back(std::move(record));
  }
  return records;
}

std::string SerializeIndex(const std::vector<IndexRecord>& records, size_t* skipped) {
  IndexWriter writer;
  size_t refused = 0;
  for (const IndexRecord& r : records) {
    if (!writer.Append(r.name, r.offset, r.size)) ++refused;
  }
  if (skipped) *skipped = refused;
  return writer.Bytes();
}

}  // namespace storage
