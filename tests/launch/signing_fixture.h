// Test material for code signing: minimal PE images built byte by byte, a certificate authority
// and signing certificates made with the openssl command, signatures made with osslsigncode.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace signing_test {

inline void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void Put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A valid PE32 (or PE32+) console image: headers, one .text section of 0x200 bytes holding `code`.
inline std::string MinimalPe(bool pe32Plus, const std::string& code = "\xC3 virelda test image") {
  std::string b(0x400, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3c, 0x40);
  const size_t pe = 0x40;
  b.replace(pe, 4, std::string("PE\0\0", 4));
  const size_t coff = pe + 4;
  const uint16_t optionalSize = pe32Plus ? 240 : 224;
  Put16(b, coff + 0, pe32Plus ? 0x8664 : 0x14c);     // machine
  Put16(b, coff + 2, 1);                               // sections
  Put16(b, coff + 16, optionalSize);
  Put16(b, coff + 18, pe32Plus ? 0x0022 : 0x0102);     // executable image
  const size_t opt = coff + 20;
  Put16(b, opt + 0, pe32Plus ? 0x20b : 0x10b);
  b[opt + 2] = 14;                                     // linker version
  Put32(b, opt + 4, 0x200);                            // size of code
  Put32(b, opt + 16, 0x1000);                          // entry point
  Put32(b, opt + 20, 0x1000);                          // base of code
  if (pe32Plus) {
    Put64(b, opt + 24, 0x140000000ull);
  } else {
    Put32(b, opt + 28, 0x400000);
  }
  Put32(b, opt + 32, 0x1000);                          // section alignment
  Put32(b, opt + 36, 0x200);                           // file alignment
  Put16(b, opt + 40, 6);                               // OS version
  Put16(b, opt + 48, 6);                               // subsystem version
  Put32(b, opt + 56, 0x2000);                          // size of image
  Put32(b, opt + 60, 0x200);                           // size of headers
  Put16(b, opt + 68, 3);                               // console subsystem
  if (pe32Plus) {
    Put64(b, opt + 72, 0x100000);
    Put64(b, opt + 80, 0x1000);
    Put64(b, opt + 88, 0x100000);
    Put64(b, opt + 96, 0x1000);
    Put32(b, opt + 108, 16);
  } else {
    Put32(b, opt + 72, 0x100000);
    Put32(b, opt + 76, 0x1000);
    Put32(b, opt + 80, 0x100000);
    Put32(b, opt + 84, 0x1000);
    Put32(b, opt + 92, 16);
  }
  const size_t section = opt + optionalSize;
  b.replace(section, 5, ".text");
  Put32(b, section + 8, 0x200);                        // virtual size
  Put32(b, section + 12, 0x1000);                      // virtual address
  Put32(b, section + 16, 0x200);                       // raw size
  Put32(b, section + 20, 0x200);                       // raw pointer
  Put32(b, section + 36, 0x60000020);                  // code, execute, read
  b.replace(0x200, code.size(), code);
  return b;
}

inline bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A certificate authority and the certificates it issues, in `dir`.
class TestPki {
 public:
  explicit TestPki(std::string dir) : dir_(std::move(dir)) {}

  // A self-signed root "<name>" in <id>.crt / <id>.key.
  bool MakeRoot(const std::string& id, const std::string& name) {
    return Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3"
               " -keyout " + Path(id + ".key") + " -out " + Path(id + ".crt") + " -subj '/CN=" + name +
               "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  }

  // A leaf certificate issued by `root` with subject `subject` (an openssl -subj text), the serial
  // `serialHex` and the extended key usage `eku`.
  bool MakeLeaf(const std::string& id, const std::string& root, const std::string& subject,
                const std::string& serialHex, const std::string& eku = "codeSigning") {
    const std::string ext = Path(id + ".ext");
    if (!WriteBytes(ext, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=" + eku + "\n")) {
      return false;
    }
    return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + Path(id + ".key") +
               " -out " + Path(id + ".csr") + " -subj '" + subject + "'") &&
           Run("openssl x509 -req -days 3 -in " + Path(id + ".csr") + " -CA " + Path(root + ".crt") + " -CAkey " +
               Path(root + ".key") + " -set_serial 0x" + serialHex + " -extfile " + ext + " -out " + Path(id + ".crt"));
  }

  bool Sign(const std::string& leaf, const std::string& in, const std::string& out) {
    return Run("osslsigncode sign -h sha256 -certs " + Path(leaf + ".crt") + " -key " + Path(leaf + ".key") +
               " -in " + in + " -out " + out);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

inline std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace signing_test
