/*
 * Implements a command-line tool that inspects and edits a packed archive. RunArchiveTool parses
 * the arguments into an Arguments record, looks the command up in a fixed table and passes it the
 * output and error streams. The list, extract, stats and verify commands load an ArchiveReader and
 * walk its index records, mostly sorted by plain name. The add, remove and repack commands open a
 * PackedArchive through OpenForChange; add and remove then write the index back through
 * SaveIndexOf. Operands are matched against both plain and stored names through Match, which also
 * reports literal names that selected nothing.
 */
#include "tools/pak/archive_tool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "platform/ascii_text.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/system_error.h"
#include "storage/archive_format.h"
#include "storage/archive_reader.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"
#include "storage/packed_archive.h"
#include "storage/packing_swap.h"
#include "storage/repacking.h"

namespace tools {

using namespace storage;

namespace {

// The three exit statuses returned by the commands and by RunArchiveTool: success, an operation
// that failed, and a bad command line.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The archive's files in `root` (ending in "/").
ArchiveFiles FilesIn(const std::string& root) {
  // Only used to ask PathsAfterRecovery where the index would be after recovery; `root` is passed
  // on unchanged, so callers must add the trailing slash.
  return ArchiveFiles{root, kIndexFileName, kDataFileBaseName};
}

// ": " and the failure's text, for a failure a system call caused; nothing otherwise.
std::string Reason(const platform::Status& status) {
  // Callers append the result directly after a path. An ok status, or a failure with error code 0,
  // therefore leaves the message ending at that path. ToolRepackingHost also uses an empty result
  // as its test for "not worth reporting".
  return status.ok() || status.error().code == 0 ? std::string() : ": " + status.Text();
}

// ---------------------------------------------------------------------------------------------
// Help texts

constexpr std::string_view kMainHelp =
    "usage: virelda-pak [-C DIR] COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Inspects and edits the packed archive (data.000 and data.001 to data.008) in DIR\n"
    "(default: the current folder).\n"
    "\n"
    "commands:\n"
    "  list     list the entries: sizes, data file, offset, plain and stored names\n"
    "  extract  write entries out as plain files (unscrambled, decompressed)\n"
    "  add      store files in the archive as the patcher does\n"
    "  remove   drop entries from the archive\n"
    "  stats    entries, data size, free space per data file\n"
    "  verify   read every entry and check the archive's consistency\n"
    "  repack   rewrite the archive without gaps\n"
    "\n"
    "\"virelda-pak COMMAND --help\" describes a command. Exit status: 0 success, 1 failure,\n"
    "2 usage error.\n"
    "\n"
    "Signed releases: files added with virelda-pak are not vouched for by any release key.\n"
    "Keys are made with \"virelda-mkrelease --gen-key KEY.pem\", releases signed with\n"
    "--sign-key and signed again (new expiry, rotated key) with --resign; launchers trust the\n"
    "keys in update.public_key, and a key is revoked by removing it there and re-signing with\n"
    "another. See docs/signed-releases.md.\n";

// Shown by "COMMAND --help" or "help COMMAND". The option and column descriptions here mirror
// ParseArguments and the command functions, so they change together.
constexpr std::string_view kListHelp =
    "usage: virelda-pak [-C DIR] list [NAME|PATTERN...]\n"
    "\n"
    "Lists the entries (all, or those whose plain or stored name matches; \"*\" and \"?\" are\n"
    "wildcards, letter case does not matter), sorted by plain name, one per line, fields\n"
    "separated by tabs: stored size, content size (a compressed entry's uncompressed size),\n"
    "data file, offset in the data file, plain name, stored name.\n";

constexpr std::string_view kExtractHelp =
    "usage: virelda-pak [-C DIR] extract [-o OUTDIR] [NAME|PATTERN...]\n"
    "\n"
    "Writes the entries (all, or those matching) into OUTDIR (default: the current folder)\n"
    "under their plain names, decompressed and with their content unscrambled: the bytes of\n"
    "the original file. A name that is not in the archive is an error.\n";

constexpr std::string_view kAddHelp =
    "usage: virelda-pak [-C DIR] add [--as NAME] FILE...\n"
    "\n"
    "Stores each FILE under its file name (or NAME, for a single FILE) the way the patcher\n"
    "stores packed files: under the scrambled form of the name, with the content of dds, tga,\n"
    "naf, nx3, cob and nfm files scrambled, uncompressed. An entry of the same name is\n"
    "replaced; an empty file becomes an empty entry. mp3 and raw files are refused: the game\n"
    "keeps them as loose files under Resource/. Names are 2 to 253 characters, printable ASCII "
    "without \" * / : < > ? \\ |.\n"
    "A folder without data.000 becomes a new archive.\n";

constexpr std::string_view kRemoveHelp =
    "usage: virelda-pak [-C DIR] remove NAME|PATTERN...\n"
    "\n"
    "Drops the matching entries from the index. Their bytes stay in the data files until the\n"
    "next repack. A name that is not in the archive is an error and nothing is removed.\n";

constexpr std::string_view kStatsHelp =
    "usage: virelda-pak [-C DIR] stats\n"
    "\n"
    "Shows per data file: entries, file size, live data, free space (gaps between entries,\n"
    "which new files reuse), released space (bytes past the last entry, left by removed\n"
    "entries) and overlapping entries; then the totals and what a repack would reclaim.\n";

constexpr std::string_view kVerifyHelp =
    "usage: virelda-pak [-C DIR] verify\n"
    "\n"
    "Reads every entry: its range must lie inside its data file, a compressed entry must\n"
    "decompress to its announced size, and no two entries may overlap. Names each problem;\n"
    "exit status 1 when there is one.\n";

constexpr std::string_view kRepackHelp =
    "usage: virelda-pak [-C DIR] repack [--compress] [--verbose]\n"
    "\n"
    "Rewrites every entry into new data files without gaps and swaps them in for the old\n"
    "ones; the old archive stays in place until the new one is complete. Needs free disk\n"
    "space for the live data. --compress stores entries as compressed blocks where that is\n"
    "smaller; --verbose names every entry copied. Entries keep their stored names. An entry\n"
    "that cannot be read stops the repack with its name (\"verify\" lists every such entry;\n"
    "\"remove\" drops it).\n";

// ---------------------------------------------------------------------------------------------
// Small helpers

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

std::string PlainNameOf(const std::string& stored) {
  // Names not in scrambled form are returned unchanged, so entries stored under plain names list,
  // match and extract under those names.
  return IsEncodedName(stored) ? DecodeName(stored) : stored;
}

// Names printed for people: bytes outside printable ASCII shown as \xNN.
std::string Printable(std::string_view s) {
  std::string r;
  for (unsigned char c : s) {
    // The backslash is escaped as well, so every \x in the output is an escape. For example, a tab
    // byte prints as \x09 and a literal backslash prints as \x5C.
    if (c >= 32 && c < 127 && c != '\\') {
      r.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      // "\\xNN" plus the terminator needs five bytes, so the eight-byte buffer cannot truncate.
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
      r += hex;
    }
  }
  return r;
}

// Thin wrapper so messages can read the system error text in one short call.
std::string ErrnoText(platform::SystemError error) { return platform::SystemErrorText(error); }

// The relative path an extracted entry is written to. Archive names come from outside: only
// plain components are accepted, so nothing lands outside the output folder.
bool SafeRelativePath(std::string_view plain, std::string& path) {
  path.clear();
  size_t start = 0;
  // The loop runs while `start <= size`, so an empty last part is still examined. Thus "a/" yields
  // the parts "a" and "" and is rejected, and an empty name is rejected on its first part.
  while (start <= plain.size()) {
    // Both separators split, so "a\\b" becomes "a/b". A leading separator gives an empty first
    // part, which rejects absolute paths.
    size_t end = plain.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = plain.size();
    const std::string_view part = plain.substr(start, end - start);
    // Rejecting "." and ".." parts keeps every path below the output folder. Rejecting empty parts
    // also refuses doubled separators such as "a//b".
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part) {
      if (c < 32 || c == 127) return false;
    }
    if (!path.empty()) path.push_back('/');
    path += part;
    start = end + 1;
  }
  // A successful result holds the parts joined by single '/' characters.
  return !path.empty();
}

// Why a plain name cannot be stored by `add`; empty when it can.
std::string NameProblem(const std::string& plain) {
  if (plain.size() < 2) return "names need at least two characters";
  // The plain name plus two characters must fit within kMaxStoredNameLength.
  if (plain.size() + 2 > kMaxStoredNameLength) return "names are at most 253 characters";
  for (char c : plain) {
    if (!IsNameCharacter(c))
      return "names hold printable ASCII characters other than \" * / : < > ? \\ |";
  }
  // The round trip is compared with the lower-cased name, so a name passes when encoding and
  // decoding lose only letter case and nothing else.
  if (DecodeName(EncodeName(plain)) != platform::ToLowerAscii(plain))
    return "its scrambled form could not be read back";
  return {};
}

// `patterns` comes straight from the operands. The `used` vector passed to its methods must have
// one flag per pattern and persists across all entries of a run.
struct Match {
  std::vector<std::string> patterns;
  // True when the pattern list is empty or one pattern names the entry (plain or stored).
  bool Selects(const std::string& plain, const std::string& stored, std::vector<bool>& used) const {
    if (patterns.empty()) return true;
    bool any = false;
    // Every pattern is tried, not just the first that hits, so each pattern that names the entry
    // is marked as used.
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (platform::MatchesWildcard(patterns[i], plain) ||
          platform::MatchesWildcard(patterns[i], stored)) {
        used[i] = true;
        any = true;
      }
    }
    return any;
  }
  // Reports plain names (no wildcard) that selected nothing; true when there are none.
  bool AllFound(const std::vector<bool>& used, std::ostream& err) const {
    bool ok = true;
    for (size_t i = 0; i < patterns.size(); ++i) {
      // Wildcard patterns that selected nothing are not errors. For example, "*.xyz" matching no
      // entry still lets the command exit 0.
      if (!used[i] && !HasWildcard(patterns[i])) {
        err << "virelda-pak: not in the archive: " << patterns[i] << "\n";
        ok = false;
      }
    }
    return ok;
  }
};

// ---------------------------------------------------------------------------------------------
// Reading without changing anything: the library's read-only reader.

// Loads `reader`; false with the reason told on `err`.
bool Load(ArchiveReader& reader, std::ostream& err) {
  const platform::Status loaded = reader.Load();
  if (loaded.ok()) return true;
  // A failure without an error number is taken to mean the index file is absent. Any failure
  // carrying an error number is shown with its subject and system text.
  if (!loaded.HasErrorNumber()) {
    err << "virelda-pak: no archive in " << reader.root() << ": " << kIndexFileName
        << " not found\n";
  } else {
    err << "virelda-pak: cannot read " << loaded.subject() << ": " << ErrnoText(loaded.error())
        << "\n";
  }
  return false;
}

// `record` points into the reader's record vector, so a Listed is valid only while that vector is
// unchanged and alive.
struct Listed {
  std::string plain;
  const IndexRecord* record;
};

std::vector<Listed> SortedByPlainName(const std::vector<IndexRecord>& records) {
  std::vector<Listed> list;
  list.reserve(records.size());
  for (const IndexRecord& r : records) list.push_back({PlainNameOf(r.name), &r});
  // The sort ignores letter case and is stable, so plain names differing only in case keep their
  // index order.
  std::stable_sort(list.begin(), list.end(), [](const Listed& a, const Listed& b) {
    return platform::LessNoCase(a.plain, b.plain);
  });
  return list;
}

// ---------------------------------------------------------------------------------------------
// Arguments

struct Arguments {
  // `dir` and `outDir` default to the current folder. `hasStoreAs` records that --as was given, so
  // an empty NAME still counts as given.
  std::string dir = ".";
  std::string command;
  std::vector<std::string> operands;
  bool help = false;
  bool compress = false;
  bool verbose = false;
  std::string outDir = ".";
  std::string storeAs;
  bool hasStoreAs = false;
};

// Parses options anywhere before "--"; false (with a message) on a usage error.
bool ParseArguments(const std::vector<std::string>& args, Arguments& a, std::ostream& err) {
  // After "--", every argument, even "-h" or "-C", becomes the command or an operand.
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Consumes the next argument as the option's value even when it starts with '-'. Missing
    // values end parsing with a usage error.
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) {
        err << "virelda-pak: " << arg << " needs a value\n";
        return false;
      }
      into = args[++i];
      return true;
    };
    if (!optionsDone && arg == "--") {
      optionsDone = true;
    } else if (!optionsDone && (arg == "-h" || arg == "--help")) {
      a.help = true;
    } else if (!optionsDone && (arg == "-C" || arg == "--dir")) {
      if (!value(a.dir)) return false;
    } else if (!optionsDone && a.command == "extract" && (arg == "-o" || arg == "--output")) {
      if (!value(a.outDir)) return false;
    } else if (!optionsDone && a.command == "add" && arg == "--as") {
      if (!value(a.storeAs)) return false;
      a.hasStoreAs = true;
    } else if (!optionsDone && a.command == "repack" && arg == "--compress") {
      a.compress = true;
    } else if (!optionsDone && a.command == "repack" && arg == "--verbose") {
      a.verbose = true;
    } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
      err << "virelda-pak: unknown option " << arg << (a.command.empty() ? "" : " for " + a.command)
          << "\n";
      return false;
    } else if (a.command.empty()) {
      a.command = arg;
    } else {
      a.operands.push_back(arg);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Commands

int List(const Arguments& a, std::ostream& out, std::ostream& err) {
  ArchiveReader view(platform::Env::Default(), a.dir);
  if (!Load(view, err)) return kExitFailure;
  Match match{a.operands};
  std::vector<bool> used(match.patterns.size());
  // The header is printed even when nothing matches or the pattern list is empty.
  out << "stored_size\tcontent_size\tdata_file\toffset\tname\tstored_name\n";
  for (const Listed& l : SortedByPlainName(view.Records())) {
    const IndexRecord& r = *l.record;
    if (!match.Selects(l.plain, r.name, used)) continue;
    // The data file column is derived from the stored name by DataFileNumber, not read from the
    // record. The content size comes from the reader, so it differs from the stored size only for
    // compressed entries.
    out << r.size << '\t' << view.ContentSize(r) << '\t'
        << DataFileName(kDataFileBaseName, DataFileNumber(r.name)) << '\t' << r.offset << '\t'
        << Printable(l.plain) << '\t' << Printable(r.name) << '\n';
  }
  // Literal names that matched nothing turn the exit status to 1 after the listing has been
  // printed.
  return match.AllFound(used, err) ? kExitOk : kExitFailure;
}

int Extract(const Arguments& a, std::ostream& out, std::ostream& err) {
  ArchiveReader view(platform::Env::Default(), a.dir);
  if (!Load(view, err)) return kExitFailure;
  Match match{a.operands};
  std::vector<bool> used(match.patterns.size());
  const std::string outDir = FolderWithSlash(a.outDir);
  if (!platform::IsDirectory(outDir)) {
    err << "virelda-pak: output folder " << a.outDir << " does not exist\n";
    return kExitFailure;
  }
  // Per-entry problems (unusable names, unreadable content) mark the run as failed but let later
  // entries extract. Write failures stop the whole run at once.
  int status = kExitOk;
  size_t written = 0;
  for (const Listed& l : SortedByPlainName(view.Records())) {
    const IndexRecord& r = *l.record;
    if (!match.Selects(l.plain, r.name, used)) continue;
    std::string relative, content, why;
    // Archive names that SafeRelativePath rejects are never written; they only add a message.
    if (!SafeRelativePath(l.plain, relative)) {
      err << "virelda-pak: " << Printable(l.plain) << ": not a usable file name, skipped\n";
      status = kExitFailure;
      continue;
    }
    if (!view.ReadContent(r, l.plain, content, why)) {
      err << "virelda-pak: " << Printable(l.plain) << ": cannot read: " << why << "\n";
      status = kExitFailure;
      continue;
    }
    const std::string path = outDir + relative;
    // Only nested names need their folders created. A top-level name goes straight into the
    // existing output folder.
    if (relative.find('/') != std::string::npos &&
        !platform::CreateDirectories(platform::DirectoryOf(path))) {
      err << "virelda-pak: cannot create the folder of " << path << ": "
          << ErrnoText(platform::LastFileError()) << "\n";
      return kExitFailure;
    }
    if (!platform::WriteFile(path, content, true)) {
      const platform::SystemError error = platform::LastFileError();
      err << "virelda-pak: cannot write " << path << ": " << ErrnoText(error) << "\n";
      // The partly written file is removed, so a failed write leaves no truncated output under the
      // entry's name.
      platform::DeleteFile(path);
      return kExitFailure;  // a full disk or a read-only folder fails every later file as well
    }
    ++written;
  }
  // Missing literal names fail the run only after every matched entry was written.
  if (!match.AllFound(used, err)) status = kExitFailure;
  // The summary is printed even on failure; `written` counts only files that were actually
  // written.
  out << "extracted " << written << (written == 1 ? " file" : " files") << " to " << a.outDir
      << "\n";
  return status;
}

// Opens the archive of `dir` with the launcher's own file system.
std::unique_ptr<PackedArchive> OpenForChange(const std::string& dir, bool mustExist,
                                             std::ostream& err) {
  // The root always ends in a slash, so it can be joined directly with file names.
  const std::string root = FolderWithSlash(dir);
  if (!platform::IsDirectory(root)) {
    err << "virelda-pak: no folder " << dir << "\n";
    return nullptr;
  }
  // Opening completes a swap that a crash cut short, so such an archive exists.
  if (mustExist && PathsAfterRecovery(platform::Env::Default(), FilesIn(root)).index.empty()) {
    err << "virelda-pak: no archive in " << root << ": " << kIndexFileName << " not found\n";
    return nullptr;
  }
  // The archive is built on the default environment and the slashed root. Callers own the result
  // and must close it through CloseAll.
  auto fs = std::make_unique<PackedArchive>(platform::Env::Default(), root);
  if (const platform::Status opened = fs->OpenArchive(); !opened.ok()) {
    err << "virelda-pak: cannot open the archive in " << root << Reason(opened) << "\n";
    return nullptr;
  }
  return fs;
}

// SaveIndex writes nothing for an empty index; the tool then replaces it by an empty file, so
// that removing the last entries sticks.
bool SaveIndexOf(PackedArchive& fs, const std::string& dir, std::ostream& err) {
  // Only a non-empty index goes through SaveIndex. The empty case below is written by hand.
  if (fs.EntryCount() > 0) {
    const platform::Status saved = fs.SaveIndex();
    if (saved.ok()) return true;
    err << "virelda-pak: cannot write the index " << FolderWithSlash(dir) << kIndexFileName
        << Reason(saved) << "\n";
    return false;
  }
  const std::string index = FolderWithSlash(dir) + kIndexFileName;
  // The empty file is written beside the index and then renamed over it, and the folder is synced.
  // A crash should therefore leave either the old index or the empty one. On any failure the
  // temporary file is deleted.
  if (!platform::WriteFile(index + ".new", "", true) ||
      !platform::RenameFile(index + ".new", index) ||
      !platform::SyncDirectory(platform::DirectoryOf(index))) {
    err << "virelda-pak: cannot write the index " << index << ": "
        << platform::SystemErrorText(platform::LastFileError()) << "\n";
    platform::DeleteFile(index + ".new");
    return false;
  }
  return true;
}

int Add(const Arguments& a, std::ostream& out, std::ostream& err) {
  // Usage errors are checked before anything touches the disk.
  if (a.operands.empty()) {
    err << "virelda-pak: add needs at least one file\n";
    return kExitUsage;
  }
  if (a.hasStoreAs && a.operands.size() != 1) {
    err << "virelda-pak: --as names one file only\n";
    return kExitUsage;
  }
  // Check every file before the archive changes.
  struct Item {
    std::string path, plain;
  };
  std::vector<Item> items;
  for (const std::string& path : a.operands) {
    // Only '/' separates folders here. With no slash, npos + 1 wraps to 0 and the whole path is
    // the name; for example, "art/a.dds" gives "a.dds" and "a.dds" gives "a.dds".
    std::string plain = a.hasStoreAs ? a.storeAs : path.substr(path.find_last_of('/') + 1);
    const std::string problem = NameProblem(plain);
    if (!problem.empty()) {
      err << "virelda-pak: bad name \"" << Printable(plain) << "\": " << problem << "\n";
      return kExitUsage;
    }
    const std::string ext = platform::ToLowerAscii(NameExtension(plain));
    // The extension is lower-cased first, so "Song.MP3" is refused just as "song.mp3" is.
    if (ext == "mp3" || ext == "raw") {
      err << "virelda-pak: " << plain << ": " << ext
          << " files are never stored in the archive; the game keeps them as loose files under "
             "Resource/\n";
      return kExitUsage;
    }
    // A negative size means the file could not be examined. The message then says whether the path
    // is a folder or gives the system error.
    const int64_t size = platform::FileSize(path);
    if (size < 0) {
      err << "virelda-pak: cannot read " << path << ": "
          << (platform::IsDirectory(path) ? std::string("it is a folder")
                                          : ErrnoText(platform::LastFileError()))
          << "\n";
      return kExitFailure;
    }
    // An entry's size is passed to Commit as uint32_t, so larger files are refused here rather
    // than truncated.
    if (size > std::numeric_limits<uint32_t>::max()) {
      err << "virelda-pak: " << path << " is larger than an entry can be (4 GiB - 1)\n";
      return kExitFailure;
    }
    items.push_back({path, plain});
  }

  auto fs = OpenForChange(a.dir, false, err);
  if (!fs) return kExitFailure;
  // The index compares names without letter case, and two scrambled names may differ in case
  // alone: storing such a name would replace an unrelated file.
  std::map<std::string, std::string> claimed;  // lower-cased stored name -> plain name
  for (const Item& item : items) {
    const std::string stored = EncodeName(item.plain);
    std::string other;
    PackedArchive::Entry existing;
    // FindEntry compares without letter case. A hit under a differently-cased stored name means a
    // distinct file would be overwritten.
    if (fs->FindEntry(stored, existing) && existing.name != stored) {
      other = PlainNameOf(existing.name);
    } else if (auto it = claimed.find(platform::ToLowerAscii(stored));
               it != claimed.end() &&
               platform::ToLowerAscii(it->second) != platform::ToLowerAscii(item.plain)) {
      other = it->second;
    }
    if (!other.empty()) {
      err << "virelda-pak: " << item.plain << " cannot be stored: its scrambled name "
          << Printable(stored) << " equals that of " << Printable(other)
          << " but for letter case, and the archive does not tell them apart\n";
      return kExitFailure;
    }
    // emplace keeps the first claimant, so later conflicts are reported against the first operand
    // that took the name.
    claimed.emplace(platform::ToLowerAscii(stored), item.plain);
  }
  for (const Item& item : items) {
    std::string content;
    // Each file is read whole into memory, and only after every operand passed the checks above.
    if (!platform::ReadFile(item.path, content)) {
      err << "virelda-pak: cannot read " << item.path << ": "
          << ErrnoText(platform::LastFileError()) << "\n";
      return kExitFailure;
    }
    // Scrambling happens in place on the in-memory copy; the source file on disk is not changed.
    if (IsScrambledContentName(item.plain))
      ScrambleContent(reinterpret_cast<uint8_t*>(content.data()), content.size());
    const std::string stored = EncodeName(item.plain);
    // Replace what the name held: its scrambled entry, or a plain one (archives made elsewhere)
    // unless the plain name reads as some other name's scrambled form.
    fs->Remove(stored);
    // A plain-named entry is removed too, unless the plain name itself has scrambled form; that
    // entry would belong to another name.
    if (!IsEncodedName(item.plain)) fs->Remove(item.plain);
    std::unique_ptr<Stream> file = fs->Open(stored, OpenMode::Write);
    if (!file) {
      err << "virelda-pak: cannot create the entry " << item.plain << "\n";
      return kExitFailure;
    }
    // The size cast cannot drop bits because of the size check in the first loop.
    if (const platform::Status stored =
            fs->Commit(file.get(), static_cast<uint32_t>(content.size()), content.data());
        !stored.ok()) {
      err << "virelda-pak: cannot store " << item.plain << Reason(stored)
          << "; the archive keeps its previous index\n";
      // The stream is released before CloseAll(false). CloseAll runs without SaveIndexOf, so the
      // index on disk is not rewritten here.
      file.reset();
      fs->CloseAll(false).IgnoreError();
      return kExitFailure;
    }
    file.reset();
    out << "added " << item.plain << " as " << Printable(stored) << " (" << content.size()
        << " bytes, " << DataFileName(kDataFileBaseName, DataFileNumber(stored)) << ")\n";
  }
  // The index is written once, after every file has been committed.
  const bool saved = SaveIndexOf(*fs, a.dir, err);
  fs->CloseAll(false).IgnoreError();
  return saved ? kExitOk : kExitFailure;
}

int Remove(const Arguments& a, std::ostream& out, std::ostream& err) {
  if (a.operands.empty()) {
    err << "virelda-pak: remove needs at least one name\n";
    return kExitUsage;
  }
  auto fs = OpenForChange(a.dir, true, err);
  if (!fs) return kExitFailure;
  Match match{a.operands};
  std::vector<bool> used(match.patterns.size());
  // Names are collected first, because removing entries while iterating Entries() would change the
  // range being walked.
  std::vector<std::string> doomed;
  for (const auto& entry : fs->Entries()) {
    if (match.Selects(PlainNameOf(entry.name), entry.name, used)) doomed.push_back(entry.name);
  }
  // Removal is all or nothing: a literal name that matched nothing stops the run before any entry
  // goes.
  if (!match.AllFound(used, err)) return kExitFailure;  // nothing removed
  for (const std::string& name : doomed) fs->Remove(name);
  // The index is rewritten only when something was removed. If only wildcards were given and none
  // matched, nothing is written, and the run ends with "removed 0 entries" and exit 0.
  if (!doomed.empty() && !SaveIndexOf(*fs, a.dir, err)) return kExitFailure;
  fs->CloseAll(false).IgnoreError();
  out << "removed " << doomed.size() << (doomed.size() == 1 ? " entry" : " entries")
      << "; repack reclaims their space\n";
  return kExitOk;
}

int Stats(const Arguments& a, std::ostream& out, std::ostream& err) {
  if (!a.operands.empty()) {
    err << "virelda-pak: stats takes no names\n";
    return kExitUsage;
  }
  ArchiveReader view(platform::Env::Default(), a.dir);
  if (!Load(view, err)) return kExitFailure;
  struct PerFile {
    uint64_t entries = 0, live = 0, free = 0, end = 0, overlaps = 0;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  // Indexed by data file number minus one, since DataFileNumber counts from 1.
  std::array<PerFile, kDataFileCount> files;
  for (const IndexRecord& r : view.Records()) {
    PerFile& f = files[DataFileNumber(r.name) - 1];
    ++f.entries;
    // An empty entry covers no bytes: it makes no gap and overlaps nothing.
    if (r.size > 0) f.ranges.emplace_back(r.offset, r.size);
  }
  uint64_t totalEntries = 0, totalLive = 0, totalFree = 0, totalReleased = 0, totalSize = 0;
  out << "data_file\tentries\tfile_size\tdata\tfree\treleased\toverlaps\n";
  for (int i = 0; i < kDataFileCount; ++i) {
    PerFile& f = files[i];
    std::stable_sort(f.ranges.begin(), f.ranges.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    // Gaps between neighbours, as the file system finds its free space on loading.
    for (size_t k = 0; k < f.ranges.size(); ++k) {
      // Offsets and sizes are 32-bit, but their sum is taken in 64 bits. For example, offset
      // 4294967000 plus size 1000 would wrap in 32 bits.
      const uint64_t offset = f.ranges[k].first, end = offset + f.ranges[k].second;
      if (k == 0) {
        // Bytes before the lowest range count as free space.
        f.free += offset;
      } else {
        const uint64_t previousEnd =
            static_cast<uint64_t>(f.ranges[k - 1].first) + f.ranges[k - 1].second;
        // Each range is compared with the end of the range just before it in offset order.
        // Starting before that end counts one overlap; otherwise the distance adds to free space.
        if (offset < previousEnd)
          ++f.overlaps;
        else
          f.free += offset - previousEnd;
      }
      f.live += f.ranges[k].second;
      // `end` tracks the furthest byte any range reaches. Bytes of the file beyond it are reported
      // as released.
      f.end = std::max(f.end, end);
    }
    const int64_t size = view.DataFileSize(i);
    // A missing data file (negative size) is shown as "missing" and counted as zero bytes in the
    // totals.
    const uint64_t fileSize = size < 0 ? 0 : static_cast<uint64_t>(size);
    const uint64_t released = fileSize > f.end ? fileSize - f.end : 0;
    out << DataFileName(kDataFileBaseName, i + 1) << '\t' << f.entries << '\t'
        << (size < 0 ? std::string("missing") : std::to_string(fileSize)) << '\t' << f.live << '\t'
        << f.free << '\t' << released << '\t' << f.overlaps << '\n';
    totalEntries += f.entries;
    totalLive += f.live;
    totalFree += f.free;
    totalReleased += released;
    totalSize += fileSize;
  }
  // The total row has no overlaps column.
  out << "total\t" << totalEntries << '\t' << totalSize << '\t' << totalLive << '\t' << totalFree
      << '\t' << totalReleased << '\n';
  out << "entries: " << totalEntries << "\n"
      << "data size: " << totalLive << " bytes\n"
      << "free space: " << totalFree << " bytes\n"
      << "released space: " << totalReleased << " bytes\n"
      << "repack would reclaim about " << (totalSize > totalLive ? totalSize - totalLive : 0)
      << " bytes\n";
  return kExitOk;
}

int Verify(const Arguments& a, std::ostream& out, std::ostream& err) {
  if (!a.operands.empty()) {
    err << "virelda-pak: verify takes no names\n";
    return kExitUsage;
  }
  ArchiveReader view(platform::Env::Default(), a.dir);
  if (!Load(view, err)) return kExitFailure;
  size_t problems = 0;
  std::array<std::vector<const IndexRecord*>, kDataFileCount> perFile;
  // Every entry's content is read and checked, including empty ones. Only entries with bytes take
  // part in the overlap check below.
  for (const Listed& l : SortedByPlainName(view.Records())) {
    const IndexRecord& r = *l.record;
    if (r.size > 0) perFile[DataFileNumber(r.name) - 1].push_back(&r);  // empty: overlaps nothing
    std::string content, why;
    if (!view.ReadContent(r, l.plain, content, why)) {
      err << "virelda-pak: " << Printable(l.plain) << ": " << why << "\n";
      ++problems;
    }
  }
  for (int i = 0; i < kDataFileCount; ++i) {
    auto& list = perFile[i];
    std::stable_sort(list.begin(), list.end(), [](const IndexRecord* x, const IndexRecord* y) {
      return x->offset < y->offset;
    });
    // `furthest` is the greatest end seen so far in offset order, and `owner` is the record that
    // reaches it.
    uint64_t furthest = 0;
    const IndexRecord* owner = nullptr;
    for (const IndexRecord* r : list) {
      // An entry starting before the furthest end overlaps the owner. For example, with A(0,100),
      // B(50,10) and C(70,10), B and C are both reported against A, since A keeps the furthest end
      // of 100.
      if (owner && r->offset < furthest) {
        err << "virelda-pak: " << Printable(PlainNameOf(r->name)) << " overlaps "
            << Printable(PlainNameOf(owner->name)) << " in "
            << DataFileName(kDataFileBaseName, i + 1) << "\n";
        ++problems;
      }
      // `!owner` makes the first record set the furthest end even though the comparison with 0
      // alone would already do so.
      if (static_cast<uint64_t>(r->offset) + r->size > furthest || !owner) {
        furthest = static_cast<uint64_t>(r->offset) + r->size;
        owner = r;
      }
    }
  }
  out << view.Records().size() << " entries checked, " << problems
      << (problems == 1 ? " problem\n" : " problems\n");
  return problems ? kExitFailure : kExitOk;
}

// Log lines of the repacking run and of the swap go to the terminal.
class TerminalLog {
 public:
  TerminalLog(std::ostream& out, std::ostream& err, bool verbose)
      : out_(out), err_(err), verbose_(verbose) {}
  // Levels 3 and above always go to the error stream with the tool's prefix. Lower levels are
  // shown only with --verbose.
  void Line(int level, const std::string& text) {
    if (level >= 3)
      err_ << "virelda-pak: " << text << "\n";
    else if (verbose_)
      out_ << text << "\n";
  }

 private:
  std::ostream& out_;
  std::ostream& err_;
  bool verbose_;
};

// Adapts the repacking run to a terminal: it is never cancelled, reports no download handler and
// passes log lines to TerminalLog. The names and index it is told are kept only as counters.
class ToolRepackingHost : public RepackingHost {
 public:
  explicit ToolRepackingHost(TerminalLog& log) : log_(log) {}
  bool IsRepackCancelled() override { return false; }
  void SetRepackState(int32_t) override {}
  void ClearRepackNames() override { count_ = 0; }
  void AppendRepackName(const std::string&) override { ++count_; }
  void SetRepackIndex(int32_t index) override { done_ = index; }
  void RepackLog(int level, const std::string& line) override { log_.Line(level, line); }
  bool HasDownloadHandler() override { return false; }
  bool FinishRepacking(bool) override { return false; }
  void ReportRepackError(const platform::Status& failure) override {
    // Only failures carrying an error number are printed, as told by an empty Reason.
    if (!Reason(failure).empty()) log_.Line(3, failure.Text());
  }
  int32_t Done() const { return done_; }

 private:
  TerminalLog& log_;
  size_t count_ = 0;
  int32_t done_ = 0;
};

// Sums the sizes of the data files that exist. Missing files (negative size) and empty ones add
// nothing, and the index file is not counted.
uint64_t ArchiveBytes(const std::string& root) {
  uint64_t total = 0;
  for (int i = 0; i < kDataFileCount; ++i) {
    const int64_t size = platform::FileSize(root + DataFileName(kDataFileBaseName, i + 1));
    if (size > 0) total += static_cast<uint64_t>(size);
  }
  return total;
}

int Repack(const Arguments& a, std::ostream& out, std::ostream& err) {
  if (!a.operands.empty()) {
    err << "virelda-pak: repack takes no names\n";
    return kExitUsage;
  }
  const std::string root = FolderWithSlash(a.dir);
  std::unique_ptr<PackedArchive> fs = OpenForChange(a.dir, true, err);
  if (!fs) return kExitFailure;
  // The size is measured before repacking, so the summary can show before and after.
  const uint64_t before = ArchiveBytes(root);
  const size_t entries = fs->EntryCount();
  TerminalLog log(out, err, a.verbose);
  ToolRepackingHost host(log);
  const bool copied = RunRepacking(host, *fs, a.compress);
  // FinishRepacking runs even when copying failed, and is told so through `copied`. Its log lines
  // and failures go to the same TerminalLog.
  const bool swapped = FinishRepacking(
      fs, copied, [&log](int level, const std::string& line) { log.Line(level, line); },
      [&log](const platform::Status& failure) { log.Line(3, failure.Text()); });
  if (!copied || !swapped) {
    err << "virelda-pak: repacking failed; the archive is unchanged\n";
    return kExitFailure;
  }
  // `entries` was counted before the repack, so it is the number of entries the run started with.
  out << "repacked " << entries << (entries == 1 ? " entry" : " entries") << ": " << before
      << " -> " << ArchiveBytes(root) << " bytes\n";
  return kExitOk;
}

}  // namespace

int RunArchiveTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Arguments a;
  // Parsing errors have already printed their reason; only the hint is added here.
  if (!ParseArguments(args, a, err)) {
    err << "try \"virelda-pak --help\"\n";
    return kExitUsage;
  }
  struct Command {
    std::string_view name;
    std::string_view help;
    int (*run)(const Arguments&, std::ostream&, std::ostream&);
  };
  // The help for "COMMAND --help" and "help COMMAND" is looked up in this table.
  static constexpr Command kCommands[] = {
      {"list", kListHelp, List},       {"extract", kExtractHelp, Extract},
      {"add", kAddHelp, Add},          {"remove", kRemoveHelp, Remove},
      {"stats", kStatsHelp, Stats},    {"verify", kVerifyHelp, Verify},
      {"repack", kRepackHelp, Repack},
  };
  if (a.command.empty() || a.command == "help") {
    // "help NAME" prints that command's help. An unknown NAME falls through to the main help on
    // the output stream with status 0.
    if (a.command == "help" && !a.operands.empty()) {
      for (const Command& c : kCommands) {
        if (c.name == a.operands[0]) {
          out << c.help;
          return kExitOk;
        }
      }
    }
    // "--help" without a command, or "help", prints the main help on the output stream. Giving no
    // command at all prints it on the error stream with status 2.
    if (a.help || a.command == "help") {
      out << kMainHelp;
      return kExitOk;
    }
    err << kMainHelp;
    return kExitUsage;
  }
  for (const Command& c : kCommands) {
    if (c.name != a.command) continue;
    // --help with a command shows that command's help instead of running it, whatever other
    // operands were given.
    if (a.help) {
      out << c.help;
      return kExitOk;
    }
    return c.run(a, out, err);
  }
  err << "virelda-pak: unknown command \"" << a.command << "\"; try \"virelda-pak --help\"\n";
  return kExitUsage;
}

}  // namespace tools
