// Peak resident memory of applying one large downloaded file (bench_apply_memory.sh runs it).
//
//   bench_apply_memory make <part> <MiB>     writes a compressed block of MiB MiB of content to
//                                            <part>, streaming; prints "size <n> checksum <c>"
//   bench_apply_memory apply <part> <MiB> <checksum> [memory]
//                                            in the current folder (the game folder): opens the
//                                            archive, prints "idle_kib <VmHWM>", applies <part>
//                                            as an archive entry (from its file, or read into
//                                            memory first with "memory"), saves the index and
//                                            prints "peak_kib <VmHWM> result <code>"
// Exits non-zero when the apply does not answer 0.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apply/archive_slot.h"
#include "apply/update_applier.h"
#include "patch/checksum.h"
#include "platform/env.h"
#include "storage/archive_format.h"
#include "storage/compressed_block.h"
#include "storage/packed_archive.h"

namespace {

constexpr size_t kPiece = 1 << 20;

long HighWaterKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Content that compresses about as game data does (roughly 2:1), made piece by piece.
void Fill(std::vector<uint8_t>& piece, uint64_t& state) {
  for (size_t i = 0; i < piece.size(); ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    piece[i] = static_cast<uint8_t>((state >> 59) + 'a');
  }
}

int Make(const char* path, uint64_t mib) {
  const uint64_t size = mib << 20;
  FILE* out = std::fopen(path, "wb");
  if (!out) return 2;
  uint8_t header[storage::kBlockHeaderSize] = {};
  std::fwrite(header, 1, sizeof header, out);
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) return 2;
  std::vector<uint8_t> piece(kPiece), packed(kPiece + 1024);
  uint64_t state = 7, streamLength = 0;
  uint32_t sum = 0;
  for (uint64_t done = 0; done < size;) {
    piece.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, size - done)));
    Fill(piece, state);
    sum = patch::ChecksumAddXor(sum, piece.data(), piece.size(), storage::ScrambleTable, done);
    done += piece.size();
    z.next_in = piece.data();
    z.avail_in = static_cast<uInt>(piece.size());
    const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      rc = deflate(&z, flush);
      const size_t n = packed.size() - z.avail_out;
      std::fwrite(packed.data(), 1, n, out);
      streamLength += n;
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  std::memcpy(header, storage::kBlockMagic, sizeof storage::kBlockMagic);
  PutLe32(header + 5, static_cast<uint32_t>(size));
  PutLe32(header + 9, static_cast<uint32_t>(streamLength));
  std::fseek(out, 0, SEEK_SET);
  std::fwrite(header, 1, sizeof header, out);
  if (std::fclose(out) != 0) return 2;
  std::printf("size %llu checksum %s\n",
              static_cast<unsigned long long>(streamLength + storage::kBlockHeaderSize),
              patch::ChecksumText(sum).c_str());
  return 0;
}

int Apply(const char* part, uint64_t mib, const char* checksum, bool inMemory) {
  apply::UpdateApplier applier(platform::Env::Default());
  applier.Init();
  if (!apply::SharedArchive()) return 2;
  std::printf("idle_kib %ld\n", HighWaterKib());
  std::fflush(stdout);
  std::ifstream in(part, std::ios::binary | std::ios::ate);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  const int32_t announced = static_cast<int32_t>(mib << 20);
  int32_t result;
  if (inMemory) {
    std::string bytes(size, '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    result = applier.ApplyFile("big.dat", 1, reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size(), checksum, announced, 0, false);
  } else {
    result = applier.ApplyDownloadedFile("big.dat", 1, part, size, checksum, announced, 0, false);
  }
  applier.Finish(result == 0);
  std::printf("peak_kib %ld result %d\n", HighWaterKib(), result);
  return result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return Make(argv[2], std::stoull(argv[3]));
  if (mode == "apply" && (argc == 5 || argc == 6)) {
    return Apply(argv[2], std::stoull(argv[3]), argv[4],
                 argc == 6 && std::string(argv[5]) == "memory");
  }
  std::fprintf(stderr,
               "usage: bench_apply_memory make <part> <MiB> | apply <part> <MiB> <checksum> "
               "[memory]\n");
  return 2;
}
