#include "config/executable_block.h"

#include <cstring>
#include <vector>

#include "platform/env.h"
#include "platform/files.h"

namespace config {

namespace {

constexpr size_t kPeHeadBytes = 4096;         // the PE reader looks at this much of the file
constexpr uint64_t kMaxBlockBytes = 1 << 20;  // a configuration block is a short text
constexpr uint64_t kMaxElfTableBytes = 64ull << 20;

// Reads little- or big-endian integers from a buffer whose bounds the caller has checked.
struct Reader {
  const uint8_t* base;
  bool bigEndian;
  uint64_t Get(size_t at, int bytes) const {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const uint64_t b = base[at + size_t(i)];
      v |= bigEndian ? b << (8 * (bytes - 1 - i)) : b << (8 * i);
    }
    return v;
  }
};

// a + b when neither overflows nor passes `limit`.
bool EndWithin(uint64_t a, uint64_t b, uint64_t limit, uint64_t& end) {
  if (b > UINT64_MAX - a) return false;
  end = a + b;
  return end <= limit;
}

bool ReadRange(const platform::File& file, uint64_t offset, size_t count,
               std::vector<uint8_t>& out) {
  out.assign(count, 0);
  return count == 0 || file.ReadAt(offset, out.data(), count) == int64_t(count);
}

std::optional<uint64_t> ElfImageEnd(const platform::File& file, const std::vector<uint8_t>& head,
                                    uint64_t fileSize) {
  const bool is64 = head[4] == 2;
  if ((head[4] != 1 && head[4] != 2) || (head[5] != 1 && head[5] != 2)) return std::nullopt;
  const size_t ehsize = is64 ? 64 : 52;
  if (head.size() < ehsize) return std::nullopt;
  const Reader r{head.data(), head[5] == 2};
  const uint64_t phoff = is64 ? r.Get(0x20, 8) : r.Get(0x1C, 4);
  const uint64_t shoff = is64 ? r.Get(0x28, 8) : r.Get(0x20, 4);
  const uint64_t phentsize = r.Get(is64 ? 0x36 : 0x2A, 2);
  uint64_t phnum = r.Get(is64 ? 0x38 : 0x2C, 2);
  const uint64_t shentsize = r.Get(is64 ? 0x3A : 0x2E, 2);
  uint64_t shnum = r.Get(is64 ? 0x3C : 0x30, 2);
  const size_t minSh = is64 ? 64 : 40;
  const size_t minPh = is64 ? 56 : 32;

  uint64_t imageEnd = std::max<uint64_t>(ehsize, r.Get(is64 ? 0x34 : 0x28, 2));
  if (imageEnd > fileSize) return std::nullopt;
  // Every byte this reader consults must lie within the image, or a block written behind the
  // image end would change the headers it was found from.
  uint64_t consulted = imageEnd;

  // Section headers (with the extended count held by section 0 when the field is 0).
  if (shoff != 0) {
    if (shentsize < minSh) return std::nullopt;
    if (shnum == 0) {
      std::vector<uint8_t> first;
      uint64_t end = 0;
      if (!EndWithin(shoff, shentsize, fileSize, end) || !ReadRange(file, shoff, minSh, first)) {
        return std::nullopt;
      }
      shnum = Reader{first.data(), r.bigEndian}.Get(is64 ? 0x20 : 0x14, is64 ? 8 : 4);
      consulted = std::max(consulted, end);
    }
    if (shnum > kMaxElfTableBytes / shentsize) return std::nullopt;
    uint64_t tableEnd = 0;
    if (!EndWithin(shoff, shnum * shentsize, fileSize, tableEnd)) return std::nullopt;
    imageEnd = std::max(imageEnd, tableEnd);
    std::vector<uint8_t> table;
    if (!ReadRange(file, shoff, size_t(shnum * shentsize), table)) return std::nullopt;
    const Reader t{table.data(), r.bigEndian};
    for (uint64_t i = 0; i < shnum; ++i) {
      const size_t at = size_t(i * shentsize);
      const uint64_t type = t.Get(at + 4, 4);
      if (type == 0 || type == 8) continue;  // SHT_NULL and SHT_NOBITS occupy no file bytes
      const uint64_t offset = is64 ? t.Get(at + 0x18, 8) : t.Get(at + 0x10, 4);
      const uint64_t size = is64 ? t.Get(at + 0x20, 8) : t.Get(at + 0x14, 4);
      uint64_t end = 0;
      if (!EndWithin(offset, size, fileSize, end)) return std::nullopt;
      imageEnd = std::max(imageEnd, end);
    }
  }

  if (phoff != 0 && phnum != 0) {
    if (phentsize < minPh || phnum > kMaxElfTableBytes / phentsize) return std::nullopt;
    uint64_t tableEnd = 0;
    if (!EndWithin(phoff, phnum * phentsize, fileSize, tableEnd)) return std::nullopt;
    imageEnd = std::max(imageEnd, tableEnd);
    std::vector<uint8_t> table;
    if (!ReadRange(file, phoff, size_t(phnum * phentsize), table)) return std::nullopt;
    const Reader t{table.data(), r.bigEndian};
    for (uint64_t i = 0; i < phnum; ++i) {
      const size_t at = size_t(i * phentsize);
      const uint64_t offset = is64 ? t.Get(at + 8, 8) : t.Get(at + 4, 4);
      const uint64_t size = is64 ? t.Get(at + 0x20, 8) : t.Get(at + 0x10, 4);
      uint64_t end = 0;
      if (!EndWithin(offset, size, fileSize, end)) return std::nullopt;
      imageEnd = std::max(imageEnd, end);
    }
  }
  if (imageEnd < consulted) return std::nullopt;
  return imageEnd;
}

// The PE rule: the section table lies within the first 4096 bytes, behind the "PE" signature, the
// 20-byte file header and the optional header whose size the file header gives (224 bytes in a
// PE32 image, so 248 bytes behind the signature; 240 in the PE32+ image of a 64-bit build); the
// section with the largest raw-data offset ends the image. An image that ends before its own
// section table is no valid image. A COFF symbol table and its string table (kept by builds with
// debug information) lie behind the sections and belong to the program's file: the image ends
// behind them, so a block is never written over them.
std::optional<uint64_t> PeImageEnd(const platform::File& file, const std::vector<uint8_t>& head,
                                   uint64_t fileSize) {
  if (head.size() < 64) return std::nullopt;
  const Reader r{head.data(), false};
  const uint64_t signature = r.Get(60, 4);
  if (signature > head.size() - 24 || head[signature] != 'P' || head[signature + 1] != 'E') {
    return std::nullopt;
  }
  const uint64_t count = r.Get(size_t(signature) + 6, 2);
  const uint64_t optionalHeaderSize = r.Get(size_t(signature) + 20, 2);
  const uint64_t table = signature + 24 + optionalHeaderSize;
  if (count == 0 || table + count * 40 > head.size()) return std::nullopt;
  uint64_t bestOffset = 0;
  uint64_t imageEnd = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = size_t(table + i * 40);
    const uint64_t size = r.Get(at + 16, 4);
    const uint64_t offset = r.Get(at + 20, 4);
    if (i == 0 || offset > bestOffset) {
      bestOffset = offset;
      imageEnd = offset + size;
    }
  }
  if (imageEnd < table + count * 40 || imageEnd > fileSize) return std::nullopt;
  const uint64_t symbols = r.Get(size_t(signature) + 12, 4);
  const uint64_t symbolCount = r.Get(size_t(signature) + 16, 4);
  uint64_t symbolsEnd = 0;
  std::vector<uint8_t> stringsSize;
  if (symbols != 0 && EndWithin(symbols, symbolCount * 18, fileSize, symbolsEnd) &&
      symbolsEnd >= imageEnd && fileSize - symbolsEnd >= 4 &&
      ReadRange(file, symbolsEnd, 4, stringsSize)) {
    uint64_t stringsEnd = 0;
    // The string table's first four bytes hold its size, those four included.
    if (EndWithin(symbolsEnd, std::max<uint64_t>(4, Reader{stringsSize.data(), false}.Get(0, 4)),
                  fileSize, stringsEnd)) {
      imageEnd = stringsEnd;
    }
  }
  return imageEnd;
}

std::optional<uint64_t> ImageEnd(const platform::File& file, uint64_t fileSize) {
  std::vector<uint8_t> head;
  const size_t want = size_t(std::min<uint64_t>(fileSize, kPeHeadBytes));
  if (!ReadRange(file, 0, want, head)) return std::nullopt;
  if (head.size() >= 16 && std::memcmp(head.data(),
                                       "\x7F"
                                       "ELF",
                                       4) == 0) {
    return ElfImageEnd(file, head, fileSize);
  }
  if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') return PeImageEnd(file, head, fileSize);
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> FindImageEnd(const std::string& path) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Read)) return std::nullopt;
  const int64_t size = file.Size();
  if (size < 0) return std::nullopt;
  return ImageEnd(file, uint64_t(size));
}

bool ReadAppendedBlock(const std::string& path, std::string& block) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::Read)) return false;
  const int64_t size = file.Size();
  if (size < 0) return false;
  const std::optional<uint64_t> end = ImageEnd(file, uint64_t(size));
  if (!end || *end >= uint64_t(size)) return false;
  const uint64_t length = uint64_t(size) - *end;
  if (length > kMaxBlockBytes) return false;
  std::string bytes(size_t(length), '\0');
  if (file.ReadAt(*end, bytes.data(), bytes.size()) != int64_t(bytes.size())) return false;
  block = std::move(bytes);
  return true;
}

bool WriteAppendedBlock(platform::Env& env, const std::string& path, std::string_view block,
                        std::string& error, platform::SystemError* cause) {
  if (cause != nullptr) *cause = platform::ErrnoError(0);
  const auto failedWith = [&](const std::string& what, platform::SystemError reason) {
    if (cause != nullptr) *cause = reason;
    error = what + ": " + platform::SystemErrorText(reason) + " (error " +
            std::to_string(reason.code) + ")";
    return false;
  };
  // The file keeps the error of its failing call; nothing read later can replace it.
  const auto failed = [&](const std::string& what, const platform::File& file) {
    return failedWith(what, file.LastError());
  };
  if (block.size() > kMaxBlockBytes) {
    error = "the block is larger than " + std::to_string(kMaxBlockBytes) + " bytes";
    return false;
  }
  platform::File file;
  if (const platform::Status opened = env.Open(path, platform::File::Mode::ReadWrite, file);
      !opened.ok()) {
    return failedWith("cannot open " + path + " for writing", opened.error());
  }
  const int64_t size = file.Size();
  if (size < 0) return failed("cannot read the size of " + path, file);
  const std::optional<uint64_t> end = ImageEnd(file, uint64_t(size));
  if (!end) {
    error = path + " is not an ELF or PE32 executable with readable headers";
    return false;
  }
  // Drop a block stamped before, then append the new one behind the image.
  if (!file.Truncate(*end) ||
      (!block.empty() && file.WriteAt(*end, block.data(), block.size()) != int64_t(block.size())) ||
      !file.Sync()) {
    return failed("cannot write to " + path, file);
  }
  return true;
}

}  // namespace config
