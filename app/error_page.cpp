/*
 * Builds the built-in error page once. MakePicture renders a vertical gradient of RGB rows,
 * compresses it with zlib and wraps it in a minimal PNG made of IHDR, IDAT and IEND chunks. Base64
 * encodes those bytes, and ErrorPageHtml puts them as a data URL in place of the template's
 * "@BACKGROUND@" marker. Both results live in function-local statics, so each is built on first
 * use and later calls return the same string.
 */
#include "app/error_page.h"

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace app {

namespace {

const char kPageTemplate[] =
#include "error_page.inc"
    ;

// Writes the most significant byte first: 1012 becomes the bytes 00 00 03 F4.
void PutBigEndian(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The CRC covers the chunk type and data but not the length, so the two are joined in `body`
// before the sum is taken.
void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutBigEndian(out, static_cast<uint32_t>(data.size()));
  std::string body = type;
  body += data;
  out += body;
  PutBigEndian(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

std::string MakePicture() {
  // Rows: filter byte 0, then RGB. Top #1C1F2E fading to black, with a faint horizon band.
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(kErrorPictureHeight) * (1 + 3 * kErrorPictureWidth));
  for (int y = 0; y < kErrorPictureHeight; ++y) {
    raw.push_back(0);
    // At y=0, fade is 490 and the red value is 0x1C*490/490 = 0x1C. At the last row, fade is 0 and
    // the colour is black. Rows 301 to 319 get 12 added, and the sums stay far below 255.
    const int fade = kErrorPictureHeight - 1 - y;
    const int band = (y > 300 && y < 320) ? 12 : 0;
    const uint8_t r = static_cast<uint8_t>(0x1C * fade / (kErrorPictureHeight - 1) + band);
    const uint8_t g = static_cast<uint8_t>(0x1F * fade / (kErrorPictureHeight - 1) + band);
    const uint8_t b = static_cast<uint8_t>(0x2E * fade / (kErrorPictureHeight - 1) + band);
    for (int x = 0; x < kErrorPictureWidth; ++x) {
      raw.push_back(r);
      raw.push_back(g);
      raw.push_back(b);
    }
  }
  // compressBound gives the worst-case size and compress2 lowers packedSize to the real length,
  // which resize keeps. On failure the picture is empty, and the data URL then carries no data.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, raw.data(),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return {};
  }
  packed.resize(packedSize);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  PutBigEndian(header, kErrorPictureWidth);
  PutBigEndian(header, kErrorPictureHeight);
  header +=
      std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter set, no interlace
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  return png;
}

std::string Base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Each three bytes give four characters, and a short last group is padded with "=" or "==".
  // Example: "M" (0x4D) becomes "TQ==".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

const std::string& ErrorPagePicture() {
  static const std::string picture = MakePicture();
  return picture;
}

const std::string& ErrorPageHtml() {
  static const std::string html = [] {
    std::string page = kPageTemplate;
    // Only the first marker is replaced; a template without a marker is used unchanged.
    const std::string marker = "@BACKGROUND@";
    const size_t at = page.find(marker);
    if (at != std::string::npos)
      page.replace(at, marker.size(), "data:image/png;base64," + Base64(ErrorPagePicture()));
    return page;
  }();
  return html;
}

}  // namespace app
