/*
 * Walks a PE file's headers with bounded reads to find the checksum field, the certificate-table
 * directory entry and the table. ReadSignedDataBlob and ForEachDigestedRange both take the layout
 * that ReadPeSignatureLayout filled, so that call must come first. ReadSignedDataBlob pulls the
 * first PKCS#7 entry from the table. ForEachDigestedRange streams the bytes the image digest
 * covers in fixed-size chunks. All header fields are little-endian.
 */
#include "launch/pe_image.h"

#include <algorithm>
#include <vector>

#include "platform/files.h"

namespace launch {

namespace {

constexpr uint16_t kPe32Magic = 0x10b;
constexpr uint16_t kPe32PlusMagic = 0x20b;
constexpr uint16_t kCertTypePkcsSignedData = 0x0002;
// The certificate table is data directory 4; each directory entry is 8 bytes (offset, size).
constexpr uint32_t kSecurityDirectoryIndex = 4;
// A signature blob beyond this size is not one a signing tool writes; refusing it keeps a hostile
// table from deciding a large allocation.
constexpr uint64_t kMaxBlobSize = 16u << 20;

bool ReadExact(const platform::File& file, uint64_t offset, void* buffer, size_t count) {
  // A short read counts as a failure, the same as an error.
  return file.ReadAt(offset, buffer, count) == static_cast<int64_t>(count);
}

// Little-endian, e.g. bytes {0x0b, 0x01} read as 0x10b.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

PeLayoutResult ReadPeSignatureLayout(const platform::File& file, PeSignatureLayout& out) {
  // The result is reset so that an early return never leaves values from an earlier call.
  out = PeSignatureLayout{};
  const int64_t size = file.Size();
  if (size < 0) return PeLayoutResult::ReadFailed;
  const uint64_t fileSize = static_cast<uint64_t>(size);
  out.fileSize = fileSize;

  uint8_t dos[64];
  if (fileSize < sizeof dos) return PeLayoutResult::NotPe;
  if (!ReadExact(file, 0, dos, sizeof dos)) return PeLayoutResult::ReadFailed;
  if (dos[0] != 'M' || dos[1] != 'Z') return PeLayoutResult::NotPe;
  // The 32-bit field at 0x3c locates the PE signature, and adding 26 to it cannot overflow 64
  // bits.
  const uint64_t peOffset = U32(dos + 0x3c);

  // Signature, file header (20 bytes) and the optional header's magic.
  uint8_t nt[4 + 20 + 2];
  if (peOffset + sizeof nt > fileSize) return PeLayoutResult::NotPe;
  if (!ReadExact(file, peOffset, nt, sizeof nt)) return PeLayoutResult::ReadFailed;
  if (nt[0] != 'P' || nt[1] != 'E' || nt[2] != 0 || nt[3] != 0) return PeLayoutResult::NotPe;
  // SizeOfOptionalHeader sits 16 bytes into the file header, which follows the 4-byte signature.
  const uint16_t optionalSize = U16(nt + 4 + 16);
  const uint16_t magic = U16(nt + 24);
  uint64_t directoriesAt;  // offset of the data directories within the optional header
  if (magic == kPe32Magic) {
    directoriesAt = 96;
    out.pe32Plus = false;
  } else if (magic == kPe32PlusMagic) {
    directoriesAt = 112;
    out.pe32Plus = true;
  } else {
    return PeLayoutResult::NotPe;
  }
  const uint64_t optional = peOffset + 24;
  // The optional header must be long enough to reach the directories, and they must lie within the
  // file.
  if (optionalSize < directoriesAt || optional + directoriesAt > fileSize)
    return PeLayoutResult::NotPe;
  // The checksum is at offset 64 in both PE32 and PE32+.
  out.checksumOffset = optional + 64;

  uint8_t count[4];
  // The directory count is the 4 bytes just before the directories.
  if (!ReadExact(file, optional + directoriesAt - 4, count, sizeof count))
    return PeLayoutResult::ReadFailed;
  // For example, PE32 with peOffset 0x80 gives optional 0x98, directories at 0xF8 and the entry at
  // 0x118.
  const uint64_t entryOffset = optional + directoriesAt + kSecurityDirectoryIndex * 8;
  out.securityEntryOffset = entryOffset;
  // No directory entry for the table: an image that cannot carry a signature.
  if (U32(count) <= kSecurityDirectoryIndex || entryOffset + 8 > optional + optionalSize ||
      entryOffset + 8 > fileSize) {
    // Zero tells ForEachDigestedRange that there is no entry to leave out.
    out.securityEntryOffset = 0;
    return PeLayoutResult::Ok;
  }
  uint8_t entry[8];
  if (!ReadExact(file, entryOffset, entry, sizeof entry)) return PeLayoutResult::ReadFailed;
  const uint64_t tableOffset = U32(entry);  // a file offset, not an address
  const uint64_t tableSize = U32(entry + 4);
  // A zero offset or size means the image is unsigned: Ok, with certTableSize left 0.
  if (tableOffset == 0 || tableSize == 0) return PeLayoutResult::Ok;
  // The table must start after its own entry and end exactly at the file's end: a 10000-byte file
  // with a table at 9000 of size 1000 passes, while size 900 leaves 100 undigested bytes and is
  // refused.
  if (tableOffset < entryOffset + 8 || tableOffset + tableSize != fileSize) {
    return PeLayoutResult::BadCertificateTable;
  }
  out.certTableOffset = tableOffset;
  out.certTableSize = tableSize;
  return PeLayoutResult::Ok;
}

PeBlobResult ReadSignedDataBlob(const platform::File& file, const PeSignatureLayout& layout,
                                std::string& blob) {
  blob.clear();
  if (layout.certTableSize == 0) return PeBlobResult::NoSignedData;
  const uint64_t end = layout.certTableOffset + layout.certTableSize;
  uint64_t at = layout.certTableOffset;
  while (at < end) {
    uint8_t header[8];  // dwLength, wRevision, wCertificateType
    // Fewer than 8 bytes left cannot hold an entry header.
    if (end - at < sizeof header) return PeBlobResult::Malformed;
    if (!ReadExact(file, at, header, sizeof header)) return PeBlobResult::ReadFailed;
    const uint64_t length = U32(header);
    // The length includes the header and must fit in what remains of the table.
    if (length < sizeof header || length > end - at) return PeBlobResult::Malformed;
    if (U16(header + 6) == kCertTypePkcsSignedData) {
      const uint64_t blobSize = length - sizeof header;
      if (blobSize == 0 || blobSize > kMaxBlobSize) return PeBlobResult::Malformed;
      blob.resize(static_cast<size_t>(blobSize));
      if (!ReadExact(file, at + sizeof header, blob.data(), blob.size())) {
        blob.clear();
        return PeBlobResult::ReadFailed;
      }
      return PeBlobResult::Found;
    }
    // Entries of other types are skipped, with the length rounded up to 8 (13 becomes 16); a step
    // past the end finishes the loop with NoSignedData.
    at += (length + 7) & ~uint64_t{7};  // entries are aligned to 8 bytes
  }
  return PeBlobResult::NoSignedData;
}

bool ForEachDigestedRange(const platform::File& file, const PeSignatureLayout& layout,
                          const std::function<void(const uint8_t*, size_t)>& sink) {
  // The digest stops where the table begins, or at the file's end when there is no table.
  const uint64_t end = layout.certTableSize != 0 ? layout.certTableOffset : layout.fileSize;
  struct Range {
    uint64_t from, to;
  };
  std::vector<Range> ranges;
  // Three ranges skip the 4-byte checksum and the 8-byte directory entry; without an entry, only
  // the checksum is skipped.
  if (layout.securityEntryOffset != 0) {
    ranges = {{0, layout.checksumOffset},
              {layout.checksumOffset + 4, layout.securityEntryOffset},
              {layout.securityEntryOffset + 8, end}};
  } else {
    ranges = {{0, layout.checksumOffset}, {layout.checksumOffset + 4, end}};
  }
  // A fixed 64 KiB buffer keeps memory use the same for any file size.
  std::vector<uint8_t> buffer(64 * 1024);
  for (const Range& r : ranges) {
    uint64_t at = r.from;
    // Clamping to `end` leaves any range that reaches past the table empty or shortened.
    const uint64_t to = std::min(r.to, end);
    while (at < to) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - at));
      // On a read error the sink may already have received the earlier chunks.
      if (!ReadExact(file, at, buffer.data(), n)) return false;
      sink(buffer.data(), n);
      at += n;
    }
  }
  return true;
}

}  // namespace launch
