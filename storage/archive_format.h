// On-disk layout of the packed archive: the index file "data.000", the eight data files
// "data.001" to "data.008", index record scrambling and the choice of a name's data file.
//
// Contract: pure functions over bytes; no I/O, no global state, thread-safe, no exceptions.
// Parsing survives any bytes: a damaged tail ends the records, it never faults.
// Reading an index: all records up to the first one cut short; the name of a record ends at its
// first 0 byte. ParseIndex drops a record whose name (compared without ASCII case) came before.
// Names are recorded exactly as given (usually in scrambled form, see name_scrambler.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

inline constexpr int kDataFileCount = 8;
inline constexpr const char* kIndexFileName = "data.000";
inline constexpr const char* kDataFileBaseName = "data";
// The index stores the name length in one byte.
inline constexpr size_t kMaxStoredNameLength = 255;

// XOR key of the index file and of scrambled content (format_constants.cpp). Frozen forever.
extern const uint8_t ScrambleTable[256];

// XORs data[i] with ScrambleTable[(counter + i) mod 256]; the same call unscrambles.
// Returns counter + n, the counter of the byte after the last.
uint64_t ScrambleBytes(uint8_t* data, size_t n, uint64_t counter);

// Number (1 to 8) of the data file that holds the entry stored under `storedName`. Letters A-Z
// count as lower case, so names differing only in case share a data file.
int DataFileNumber(std::string_view storedName);

// "%s.%03d" of base and number: DataFileName("data", 3) == "data.003".
std::string DataFileName(std::string_view base, int number);

// Case-insensitive (ASCII letters) name comparison, as every name lookup of the archive does.
bool ArchiveNamesEqual(std::string_view a, std::string_view b);

struct IndexRecord {
  std::string name;     // as stored
  uint32_t offset = 0;  // in its data file
  uint32_t size = 0;    // stored size (a compressed block's whole length)
};

// Writes index records one after the other with one running scramble counter from 0.
class IndexWriter {
 public:
  // Appends the scrambled record. False (nothing appended) for a name longer than 255 bytes or
  // holding a 0 byte (a reader ends the name there).
  bool Append(std::string_view name, uint32_t offset, uint32_t size);
  const std::string& Bytes() const { return bytes_; }
  void Clear() { bytes_.clear(); }

 private:
  std::string bytes_;
};

// Reads records from scrambled index bytes, in file order, duplicates included.
class IndexReader {
 public:
  explicit IndexReader(std::string_view scrambled) : bytes_(scrambled) {}
  // The next complete record; false at the end or at a record cut short.
  bool Next(IndexRecord& record);
  // Bytes consumed by complete records so far.
  size_t Position() const { return position_; }

 private:
  std::string_view bytes_;
  size_t position_ = 0;
};

// Every complete record of an index file's bytes, first one of each name (case-insensitive).
std::vector<IndexRecord> ParseIndex(std::string_view scrambled);

// Scrambled bytes of an index file holding `records` in the given order. Records whose name the
// index cannot hold (IndexWriter::Append) are skipped; `skipped` (optional) counts them.
std::string SerializeIndex(const std::vector<IndexRecord>& records, size_t* skipped = nullptr);

}  // namespace storage
