// Where an Authenticode signature sits in a PE file (PE32 or PE32+) and which bytes its image
// digest covers.
//
// Contract: every offset read from the file is checked against the file's size before use, so any
// bytes give an answer and never a fault. The certificate table must be the file's tail, as
// signing tools write it: bytes behind it would escape the digest, so they make the table bad.
// Thread-safe for distinct files; never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {
class File;
}

namespace launch {

struct PeSignatureLayout {
  bool pe32Plus = false;
  uint64_t fileSize = 0;
  uint64_t checksumOffset = 0;       // 4 bytes the digest leaves out
  uint64_t securityEntryOffset = 0;  // the 8-byte certificate-table directory entry, left out
  uint64_t certTableOffset = 0;      // certTableSize 0: no signature
  uint64_t certTableSize = 0;
};

enum class PeLayoutResult {
  Ok,                   // a PE image; certTableSize tells whether it carries a table
  NotPe,                // not a PE32/PE32+ image (or a truncated one)
  BadCertificateTable,  // the directory names a table outside the file or not at its end
  ReadFailed,           // the file could not be read
};

PeLayoutResult ReadPeSignatureLayout(const platform::File& file, PeSignatureLayout& out);

enum class PeBlobResult { Found, NoSignedData, Malformed, ReadFailed };

// The first PKCS#7 SignedData entry (certificate type 2) of the certificate table.
PeBlobResult ReadSignedDataBlob(const platform::File& file, const PeSignatureLayout& layout,
                                std::string& blob);

// Feeds the bytes the Authenticode image digest covers to `sink`, in file order: everything before
// the certificate table except the checksum and the table's directory entry. False on a read error.
bool ForEachDigestedRange(const platform::File& file, const PeSignatureLayout& layout,
                          const std::function<void(const uint8_t*, size_t)>& sink);

}  // namespace launch
