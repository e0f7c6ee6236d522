// The patch protocol: the file entries the patch server names, the bytes of the three requests
// ("QUERY", "file_info", "check_list") and the pure decoding of the check-list reply.
//
// What a caller may rely on:
//  - Everything here is plain data and pure functions: no I/O, no locks, safe on any thread.
//  - The socket side (reading replies with the idle limit and cancellation) and the parsing of
//    replies into the scanner's lists are UpdateScanner members (patch/update_scanner.h).
//  - Numbers from the server are read with ParseReplyInt, which saturates instead of overflowing.
//  - A text reply and a check-list text hold at most kMaxListBytes bytes and kMaxListLines lines;
//    CheckListReader refuses a larger list (TooLarge) before it allocates for it, and the reply
//    readers of the scanner end the run with error 3 for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace patch {

// One file the patch server wants the client to have.
struct PatchFileEntry {
  std::string appName;           // application name form the entry was received for
  std::string fileName;          // reply field 1: name on the server and in check lists
  std::string targetName;        // name the file is applied under (the launcher's own name for it)
  int32_t version = 0;           // reply field 2
  int32_t size = 0;              // reply field 3: byte size after unpacking
  std::string checksum;          // reply field 4: checksum text after unpacking
  int32_t downloadSize = 0;      // reply field 5: byte size of the download
  std::string downloadChecksum;  // reply field 6: checksum text of the downloaded bytes
  std::string urlPath;           // reply field 7: between the server's base path and fileName
  int32_t local = 0;             // 1 for entries of the "_LOCAL" form
  uint8_t skip = 0;              // 1 when another entry for the same fileName supersedes this one
  uint8_t recovery = 0;          // 1 for entries received during a checking run
};

// Idle limit of a reply in production: every received piece restarts it.
inline constexpr uint32_t kReplyIdleLimitMs = 60000;
// Largest single read of a reply.
inline constexpr int kReplyReadSize = 65535;
// The "name version" head of a request is at most this long: longer texts are cut.
inline constexpr size_t kRequestHeadLimit = 255;
// Bounds of one list a peer sends: a text reply (QUERY, file_info) or the text of a check list.
// A full installation names tens of thousands of files in lines of well under 128 bytes; the
// bounds leave about ten times that room: at most 262,144 lines and 32 MiB. A text reply counts
// its closing empty line on top. A larger list is a broken or hostile peer, not a bigger game.
inline constexpr size_t kMaxListBytes = 32u * 1024 * 1024;
inline constexpr size_t kMaxListLines = 262144;
// Entries of one file name that the file list keeps. A release names a file once per name form,
// so a few at most; every entry is compared with each earlier one of its name, and a reply of
// kMaxListLines copies of one line would otherwise cost tens of billions of comparisons.
inline constexpr size_t kMaxEntriesPerFileName = 64;
// Largest check-list chunk: a compressed block of a kMaxListBytes text, with room for deflate's
// growth on data that does not compress (zlib's compressBound adds under 0.04 %) and the header.
inline constexpr int32_t kMaxCheckListChunk =
    static_cast<int32_t>(kMaxListBytes + kMaxListBytes / 1024 + 64);

// Name suffixes of the three application name forms.
inline constexpr const char* kToolsSuffix = "_TOOLS";
inline constexpr const char* kLocalSuffix = "_LOCAL";

// Standard decimal text to int: leading white space and a sign, stops at the first non-digit,
// no digits give 0; values beyond the 32-bit range saturate.
int32_t ParseReplyInt(std::string_view text);

// "QUERY " + name + " " + version + LF + LF (the head up to the first LF cut to 255 characters).
std::string BuildQueryRequest(std::string_view appName, int32_t version);
// "file_info " + name + " " + every file name followed by ":" + LF. Empty when names is empty
// (such a request is never sent).
std::string BuildFileInfoRequest(std::string_view appName, const std::vector<std::string>& names);
// "check_list " + name + " " + version + LF (cut to 255 characters before the LF).
std::string BuildCheckListRequest(std::string_view appName, int32_t version);

// True when `text` holds LF LF anywhere: a text reply is complete.
bool IsReplyComplete(std::string_view text);

// Incremental decoder of a check-list reply: a 32-bit LE version, a 32-bit LE chunk size, then
// the chunk (plain lines, or one compressed block when it starts with the block signature).
class CheckListReader {
 public:
  enum class Result {
    NeedMore,          // feed more bytes
    Done,              // text() holds the check-list text
    VersionMismatch,   // receivedVersion() differs from the requested version
    BadChunkSize,      // chunkSize() below 1
    UncompressFailed,  // the compressed chunk does not unpack
    TooLarge,          // chunk beyond kMaxCheckListChunk, or text beyond kMaxListBytes or with
                       // more than kMaxListLines line feeds
  };

  explicit CheckListReader(int32_t requestedVersion) : requested_(requestedVersion) {}

  // Appends the bytes and interprets what is there. Once a result other than NeedMore came,
  // later calls answer it again.
  Result Feed(const void* data, size_t size);

  const std::string& text() const { return text_; }
  // Hands the text over; text() is empty afterwards.
  std::string TakeText() { return std::move(text_); }
  int32_t receivedVersion() const { return version_; }
  int32_t chunkSize() const { return chunk_; }

 private:
  Result Interpret();

  int32_t requested_;
  std::string pending_;
  size_t consumed_ = 0;
  bool haveVersion_ = false;
  bool haveChunk_ = false;
  int32_t version_ = 0;
  int32_t chunk_ = 0;
  Result result_ = Result::NeedMore;
  std::string text_;
};

}  // namespace patch
