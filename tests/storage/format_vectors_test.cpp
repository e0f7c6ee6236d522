// Fixed byte vectors of the frozen formats: every archive, patch list and settings file already
// written depends on these exact bytes, so a changed table or constant must fail here even though
// every round trip would still pass. Each row is checked both ways: writing the plain value gives
// exactly the stored bytes, and reading the stored bytes gives back the plain value.
// (The codec and block rows hold zlib's level-6 output, which those formats embed.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/codec.h"
#include "storage/archive_format.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "storage/name_scrambler.h"

using namespace config;

using namespace storage;

namespace {

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[uint8_t(c) >> 4];
    out += digits[uint8_t(c) & 15];
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out += char(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

const uint8_t* Data(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Settings texts as "data.00Z" holds them: codec 3, magic "EV", value 0x30000.
const std::string kSettingsText =
    "N:logging.level:1\nS:start_page:http://127.0.0.1:8080/launcher/launcher.html\n";

// 260 bytes 0, 1, ..., 255, 0, 1, 2, 3: the stored form shows every entry of ScrambleTable and
// the wrap to entry 0 at byte 256.
std::string CountingBytes() {
  std::string s(260, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char(i);
  return s;
}

const std::vector<IndexRecord> kIndexRecords = {{"first.txt", 0, 100},
                                                {"Z", 0xDEADBEEFu, 0x01020304u}};

struct Vector {
  std::string format;
  std::function<std::string()> store;               // the plain value written
  std::function<bool(std::string_view)> readsBack;  // the stored bytes read as the plain value
  const char* storedHex;
};

// The two settings texts give blocks whose step depends on different bits of the step mask.
Vector CodecVector(std::string text, const char* storedHex) {
  return {"codec 3 settings file of " + std::to_string(text.size()) + " bytes",
          [text] {
            std::vector<uint8_t> out;
            Codec::GetCodec(3).Encode("EV", 0x30000, Data(text), text.size(), out);
            return std::string(out.begin(), out.end());
          },
          [text](std::string_view stored) {
            std::vector<uint8_t> out;
            return Codec::GetCodec(3).Decode("EV", 0x30000, Data(stored), stored.size(), out) &&
                   std::string(out.begin(), out.end()) == text;
          },
          storedHex};
}

Vector NameVector(const char* name, const char* storedHex) {
  return {std::string("name ") + name, [name] { return EncodeName(name); },
          [name](std::string_view stored) {
            return IsEncodedName(stored) && DecodeName(stored) == name;
          },
          storedHex};
}

TEST(FormatVectors, FrozenFormatsWriteAndReadTheseExactBytes) {
  const std::string counting = CountingBytes();
  const std::string blockInput = "abcabcabc hello hello hello";
  const Vector vectors[] = {
      CodecVector(
          kSettingsText,
          "455600000300cea6ddac5a26886a1509ac30d13bd08f7e4727db32588690545fd33cb8593c7d5cfe9a40dc38"
          "a0262018c1f05ebef025d9962cfa34c625cb59842d74d968c320fc8722cfdcd6d8cd70a7d8d8d8d8944ced4f"
          "d8"),
      CodecVector("S:app_name:VURUZ\n",
                  "455600000300b0d3d79f15e20a8b9809a20b4d74765cc1f6978fa276634df5f7f7f7e6682cfef7"),
      NameVector("xy", "6c433d67"),
      NameVector("flat.txt", "33512728716351632774"),
      NameVector("ui_main_frame.tga", "6a685a4a524e2b237e286c2868692d6472596d"),
      NameVector("character_warrior_01_body.nx3",
                 "49495a6f416b7044767b332e5d245a6b28744925574d73256239403d576757"),
      {"index of two records", [] { return SerializeIndex(kIndexRecords); },
       [](std::string_view stored) {
         const std::vector<IndexRecord> back = ParseIndex(stored);
         if (back.size() != kIndexRecords.size()) return false;
         for (size_t i = 0; i < back.size(); ++i) {
           if (back[i].name != kIndexRecords[i].name || back[i].offset != kIndexRecords[i].offset ||
               back[i].size != kIndexRecords[i].size) {
             return false;
           }
         }
         return true;
       },
       "8102d91f3a4124943de795dde7d8c654ceaafd07b40e082e5e8d3654"},
      {"content scrambling of 260 bytes",
       [&] {
         std::string s = counting;
         ScrambleContent(reinterpret_cast<uint8_t*>(s.data()), s.size());
         return s;
       },
       [&](std::string_view stored) {
         std::string s(stored);
         ScrambleContent(reinterpret_cast<uint8_t*>(s.data()), s.size());
         return s == counting;
       },
       "8865b26e4d300ce74d9a9fd6ebd5ac5bdebbee4e4fa5b3e742972e4eb99fa45d2c1cce4c8e398870eec4c8cf044"
       "bc304"
       "b692a175a778174a36c88348fceb9e9a29ea65e22141693e53b4f0ea88a7cbdbd5532abe7c3be05c13347afb0a0"
       "65511"
       "a659445cf86fd5f82c8d46e64e4096a6637704f8c132a5a3f86b7c155e16a950c6f74b8eda5ccd766c3bd9fb56b"
       "29d80"
       "ff3c933fd33fc652c63b3a0d658608caaa5f99f33b27969408a46f3d1200cff13114b791ca51c22d2a0f405eb52"
       "4f8f1"
       "8ef0d2079d277254a58bc040cf5a7e5ba6ddf5ee9f5caefb1f6ae472ba53a9ae4b0e7a1cbd2a9486020ebb2c711"
       "624f8"
       "28ae0aebabb84b54e666083386176fee8865b26e"},
      {"compressed block", [&] { return CompressBlock(blockInput); },
       [&](std::string_view stored) {
         std::string out;
         return BlockUncompressedSize(Data(stored), stored.size()) == blockInput.size() &&
                DecompressBlockTo(Data(stored), stored.size(), out) && out == blockInput;
       },
       "00513f991a1b00000015000000789c4b4c4a4e0423858cd49c9c7c6412008bb00a0f"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(Hex(v.store()), v.storedHex) << v.format << ": written bytes changed";
    EXPECT_TRUE(v.readsBack(Unhex(v.storedHex)))
        << v.format << ": stored bytes no longer read back";
  }
}

}  // namespace
