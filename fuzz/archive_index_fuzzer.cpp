// The archive: the input is "data.000" (the index), then after "DATA:" the bytes of a data file
// written as every one of "data.001" to "data.008". The first byte chooses whether the index is
// given in the clear (the harness scrambles it as the writer does) or as stored. The archive is
// opened, listed, and every entry read: nothing faults, and a read gives the whole entry or
// nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/files.h"
#include "storage/archive_format.h"
#include "storage/packed_archive.h"

using namespace storage;

namespace {

class Names : public FileSystem::FileHandler {
 public:
  bool OnFile(const std::string& name) override {
    names.push_back(name);
    return true;
  }
  std::vector<std::string> names;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const bool clear = input.Flag();
  std::string index(input.Until("DATA:"));
  const std::string_view dataFile = input.Rest();
  if (clear) storage::ScrambleBytes(reinterpret_cast<uint8_t*>(index.data()), index.size(), 0);

  fuzz::ClearScratch();
  const std::string root = fuzz::ScratchFolder() + "/";
  if (!platform::WriteFile(root + storage::kIndexFileName, index)) return 0;
  for (int n = 1; n <= storage::kDataFileCount; ++n) {
    if (!platform::WriteFile(root + storage::DataFileName(storage::kDataFileBaseName, n), dataFile))
      return 0;
  }

  const std::vector<storage::IndexRecord> records = storage::ParseIndex(index);

  PackedArchive archive(platform::Env::Default(), root);
  if (!archive.OpenArchive().ok()) return 0;
  FUZZ_CHECK(archive.EntryCount() <= records.size());
  Names listed;
  archive.Enumerate(listed);
  FUZZ_CHECK(listed.names.size() == archive.EntryCount());

  for (const std::string& name : listed.names) {
    FUZZ_CHECK(archive.Exists(name));
    std::unique_ptr<Stream> entry = archive.Open(name, OpenMode::Read);
    if (!entry) continue;
    const uint32_t entrySize = entry->GetSize();
    if (entrySize > (64u << 20)) continue;  // the harness's own memory bound
    std::vector<uint8_t> buffer(entrySize + 1);
    const int32_t got = entry->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    FUZZ_CHECK(got == 0 || static_cast<uint32_t>(got) == entrySize);
  }
  archive.CloseAll(false).IgnoreError();
  return 0;
}
