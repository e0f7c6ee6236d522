// Test material for code signing: minimal PE images built byte by byte, a certificate authority
// and signing certificates made with the openssl command, signatures made with osslsigncode, and
// time stamps made with OpenSSL's time-stamp API at a chosen time (not on Windows, whose build has
// no OpenSSL).
//
// On Windows the tests run under Wine and the openssl and osslsigncode commands stay Linux
// programs: each command runs in a Linux shell that Wine starts (tests/e2e/transfer_servers.h
// says how), and paths handed to them go through ToolPath. Wine's trust provider checks no EC
// signatures, so the keys there are RSA.
#pragma once

#ifdef _WIN32
#include "tests/e2e/transfer_servers.h"
#else
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launch/pe_image.h"
#include "platform/files.h"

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
  Put16(b, coff + 0, pe32Plus ? 0x8664 : 0x14c);  // machine
  Put16(b, coff + 2, 1);                          // sections
  Put16(b, coff + 16, optionalSize);
  Put16(b, coff + 18, pe32Plus ? 0x0022 : 0x0102);  // executable image
  const size_t opt = coff + 20;
  Put16(b, opt + 0, pe32Plus ? 0x20b : 0x10b);
  b[opt + 2] = 14;             // linker version
  Put32(b, opt + 4, 0x200);    // size of code
  Put32(b, opt + 16, 0x1000);  // entry point
  Put32(b, opt + 20, 0x1000);  // base of code
  if (pe32Plus) {
    Put64(b, opt + 24, 0x140000000ull);
  } else {
    Put32(b, opt + 28, 0x400000);
  }
  Put32(b, opt + 32, 0x1000);  // section alignment
  Put32(b, opt + 36, 0x200);   // file alignment
  Put16(b, opt + 40, 6);       // OS version
  Put16(b, opt + 48, 6);       // subsystem version
  Put32(b, opt + 56, 0x2000);  // size of image
  Put32(b, opt + 60, 0x200);   // size of headers
  Put16(b, opt + 68, 3);       // console subsystem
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
  Put32(b, section + 8, 0x200);        // virtual size
  Put32(b, section + 12, 0x1000);      // virtual address
  Put32(b, section + 16, 0x200);       // raw size
  Put32(b, section + 20, 0x200);       // raw pointer
  Put32(b, section + 36, 0x60000020);  // code, execute, read
  b.replace(0x200, code.size(), code);
  return b;
}

inline bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// How many times `part` stands in `text`.
inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifdef _WIN32
// The path a Linux program finds `path` under.
inline std::string ToolPath(const std::string& path) { return UnixPathOf(path); }

// Runs `command` in a Linux shell under Wine and waits (two minutes at most) for its status,
// which the shell writes to a file: the shell is no child this program could wait for.
inline bool Run(const std::string& command) {
  static test_support::TempDir scripts;
  static int serial = 0;
  const std::string name = "command" + std::to_string(++serial);
  const std::string unixDir = ToolPath(scripts.path());
  if (unixDir.empty()) return false;
  scripts.Write(name + ".sh", "(" + command + ") >/dev/null 2>&1\necho $? >" + unixDir + "/" +
                                  name + ".part && mv " + unixDir + "/" + name + ".part " +
                                  unixDir + "/" + name + ".status\n");
  std::string line = "Z:\\bin\\sh " + unixDir + "/" + name + ".sh";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const std::string status = scripts.path() + "/" + name + ".status";
  if (!test_support::WaitUntil([&] { return std::filesystem::exists(status); },
                               std::chrono::milliseconds(120000))) {
    return false;
  }
  std::ifstream in(status);
  int code = -1;
  in >> code;
  return code == 0;
}
inline constexpr const char* kNewKey = "-newkey rsa:2048";
#else
inline std::string ToolPath(const std::string& path) { return path; }
inline bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}
inline constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
#endif

// A certificate authority and the certificates it issues, in `dir`.
class TestPki {
 public:
  explicit TestPki(std::string dir) : dir_(std::move(dir)) {}

  // A self-signed root "<name>" in <id>.crt / <id>.key, valid from now for `days` days.
  bool MakeRoot(const std::string& id, const std::string& name, int days = 3) {
    return Run("openssl req -x509 " + std::string(kNewKey) + " -nodes -days " +
               std::to_string(days) + " -keyout " + Tool(id + ".key") + " -out " +
               Tool(id + ".crt") + " -subj '/CN=" + name +
               "' -addext basicConstraints=critical,CA:TRUE -addext "
               "keyUsage=critical,keyCertSign,cRLSign");
  }

  // A leaf certificate issued by `root` with subject `subject` (an openssl -subj text), the serial
  // `serialHex` and the extended key usage `eku`, valid from now for `days` days.
  bool MakeLeaf(const std::string& id, const std::string& root, const std::string& subject,
                const std::string& serialHex, const std::string& eku = "codeSigning",
                int days = 3) {
    const std::string ext = Path(id + ".ext");
    if (!WriteBytes(ext, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=" +
                             eku + "\n")) {
      return false;
    }
    return Run("openssl req " + std::string(kNewKey) + " -nodes -keyout " + Tool(id + ".key") +
               " -out " + Tool(id + ".csr") + " -subj '" + subject + "'") &&
           Run("openssl x509 -req -days " + std::to_string(days) + " -in " + Tool(id + ".csr") +
               " -CA " + Tool(root + ".crt") + " -CAkey " + Tool(root + ".key") +
               " -set_serial 0x" + serialHex + " -extfile " + ToolPath(ext) + " -out " +
               Tool(id + ".crt"));
  }

  bool Sign(const std::string& leaf, const std::string& in, const std::string& out) {
    std::remove(out.c_str());  // osslsigncode refuses to replace a file
    return Run("osslsigncode sign -h sha256 -certs " + Tool(leaf + ".crt") + " -key " +
               Tool(leaf + ".key") + " -in " + ToolPath(in) + " -out " + ToolPath(out));
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The same path as the openssl and osslsigncode commands find it.
  std::string Tool(const std::string& name) const { return ToolPath(Path(name)); }

 private:
  std::string dir_;
};

// ---- Time stamps ----

enum class StampForm {
  Rfc3161,       // an RFC 3161 token in the unsigned attribute 1.3.6.1.4.1.311.3.3.1
  Authenticode,  // a PKCS #9 countersignature SignerInfo, its certificate added to the signature
};

struct StampRequest {
  StampForm form = StampForm::Rfc3161;
  std::string certificate;  // PEM files of the time-stamping authority
  std::string key;
  time_t when = 0;        // the time the stamp states
  std::string imprintOf;  // stamp these bytes instead of the signer's signature value
  bool tamper = false;    // change the stated time in the stamp's bytes after it was signed
};

#ifndef _WIN32  // the stamps are made with OpenSSL's API
// The time as the stamp's ASN.1 time texts end: "YYMMDDhhmmssZ".
inline std::string UtcTimeText(time_t when) {
  struct tm parts = {};
  gmtime_r(&when, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &parts);
  return text;
}

namespace detail {

template <class T>
T* ReadPem(const std::string& path, T* (*read)(BIO*, T**, pem_password_cb*, void*)) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return nullptr;
  T* value = read(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return value;
}

inline std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

inline int StampTime(TS_RESP_CTX*, void* data, long* seconds, long* microseconds) {
  *seconds = static_cast<long>(*static_cast<time_t*>(data));
  *microseconds = 0;
  return 1;
}

// The DER of an RFC 3161 token over `imprinted`, signed by the authority at `when`.
inline std::string Rfc3161Token(X509* tsa, EVP_PKEY* key, const std::string& imprinted,
                                time_t when) {
  std::string der;
  TS_REQ* request = TS_REQ_new();
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* algorithm = X509_ALGOR_new();
  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  BIO* requestBio = BIO_new(BIO_s_mem());
  ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
  TS_RESP* response = nullptr;
  const std::string digest = Sha256(imprinted);
  if (request && imprint && algorithm && ctx && requestBio && policy &&
      X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) == 1 &&
      TS_MSG_IMPRINT_set_algo(imprint, algorithm) == 1 &&
      TS_MSG_IMPRINT_set_msg(imprint,
                             reinterpret_cast<unsigned char*>(const_cast<char*>(digest.data())),
                             static_cast<int>(digest.size())) == 1 &&
      TS_REQ_set_version(request, 1) == 1 && TS_REQ_set_msg_imprint(request, imprint) == 1 &&
      TS_REQ_set_cert_req(request, 1) == 1 && i2d_TS_REQ_bio(requestBio, request) == 1 &&
      TS_RESP_CTX_set_signer_cert(ctx, tsa) == 1 && TS_RESP_CTX_set_signer_key(ctx, key) == 1 &&
      TS_RESP_CTX_set_def_policy(ctx, policy) == 1 && TS_RESP_CTX_add_md(ctx, EVP_sha256()) == 1) {
    TS_RESP_CTX_set_time_cb(ctx, StampTime, &when);
    response = TS_RESP_create_response(ctx, requestBio);
  }
  if (response != nullptr &&
      ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response))) == 0) {
    unsigned char* out = nullptr;
    const int n = i2d_PKCS7(TS_RESP_get_token(response), &out);
    if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  }
  TS_RESP_free(response);
  ASN1_OBJECT_free(policy);
  BIO_free(requestBio);
  TS_RESP_CTX_free(ctx);
  X509_ALGOR_free(algorithm);
  TS_MSG_IMPRINT_free(imprint);
  TS_REQ_free(request);
  return der;
}

// The DER of a countersigning SignerInfo over `imprinted`, stating the signing time `when`.
inline std::string Countersignature(X509* tsa, EVP_PKEY* key, const std::string& imprinted,
                                    time_t when) {
  std::string der;
  PKCS7_SIGNER_INFO* counter = PKCS7_SIGNER_INFO_new();
  ASN1_UTCTIME* time = ASN1_UTCTIME_set(nullptr, when);
  const std::string digest = Sha256(imprinted);
  if (counter && time && PKCS7_SIGNER_INFO_set(counter, tsa, key, EVP_sha256()) == 1 &&
      PKCS7_add_signed_attribute(counter, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                 OBJ_nid2obj(NID_pkcs7_data)) == 1 &&
      PKCS7_add_signed_attribute(counter, NID_pkcs9_signingTime, V_ASN1_UTCTIME, time) == 1) {
    time = nullptr;  // owned by the attribute now
    if (PKCS7_add1_attrib_digest(counter, reinterpret_cast<const unsigned char*>(digest.data()),
                                 static_cast<int>(digest.size())) == 1 &&
        PKCS7_SIGNER_INFO_sign(counter) == 1) {
      unsigned char* out = nullptr;
      const int n = i2d_PKCS7_SIGNER_INFO(counter, &out);
      if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
      OPENSSL_free(out);
    }
  }
  ASN1_UTCTIME_free(time);
  PKCS7_SIGNER_INFO_free(counter);
  return der;
}

}  // namespace detail

// Writes `out`: the signed PE `in` with a time stamp added to its signer's unsigned attributes.
inline bool AddTimeStamp(const std::string& in, const std::string& out, const StampRequest& stamp) {
  std::string bytes = ReadBytes(in);
  launch::PeSignatureLayout layout;
  std::string blob;
  {
    platform::File file;
    if (!file.Open(in, platform::File::Mode::Read) ||
        launch::ReadPeSignatureLayout(file, layout) != launch::PeLayoutResult::Ok ||
        launch::ReadSignedDataBlob(file, layout, blob) != launch::PeBlobResult::Found) {
      return false;
    }
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(blob.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size()));
  X509* tsa = detail::ReadPem<X509>(stamp.certificate, PEM_read_bio_X509);
  EVP_PKEY* key = detail::ReadPem<EVP_PKEY>(stamp.key, PEM_read_bio_PrivateKey);
  bool ok = false;
  if (p7 != nullptr && tsa != nullptr && key != nullptr &&
      sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7)) > 0) {
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    const std::string value(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(signer->enc_digest)),
        static_cast<size_t>(ASN1_STRING_length(signer->enc_digest)));
    const std::string imprinted = stamp.imprintOf.empty() ? value : stamp.imprintOf;
    std::string der = stamp.form == StampForm::Rfc3161
                          ? detail::Rfc3161Token(tsa, key, imprinted, stamp.when)
                          : detail::Countersignature(tsa, key, imprinted, stamp.when);
    if (stamp.tamper) {
      // One second later, in the signed bytes: the stamp's own signature no longer covers them.
      const size_t at = der.find(UtcTimeText(stamp.when));
      if (at == std::string::npos)
        der.clear();
      else
        der[at + 11] = der[at + 11] == '9' ? '8' : static_cast<char>(der[at + 11] + 1);
    }
    int nid = NID_pkcs9_countersignature;
    if (stamp.form == StampForm::Rfc3161) {
      nid = OBJ_txt2nid("1.3.6.1.4.1.311.3.3.1");
      if (nid == NID_undef)
        nid = OBJ_create("1.3.6.1.4.1.311.3.3.1", "tsToken", "time-stamp token");
    } else {
      PKCS7_add_certificate(p7, tsa);
    }
    ASN1_STRING* attribute = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    if (!der.empty() && attribute != nullptr &&
        ASN1_STRING_set(attribute, der.data(), static_cast<int>(der.size())) == 1 &&
        PKCS7_add_attribute(signer, nid, V_ASN1_SEQUENCE, attribute) == 1) {
      attribute = nullptr;
      unsigned char* encoded = nullptr;
      const int n = i2d_PKCS7(p7, &encoded);
      if (n > 0) {
        // A new certificate table in place of the old one: WIN_CERTIFICATE revision 2.0, type 2,
        // padded to eight bytes; the directory entry names its new size.
        std::string table(8, '\0');
        table.append(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
        table.resize((table.size() + 7) / 8 * 8, '\0');
        Put32(table, 0, static_cast<uint32_t>(table.size()));
        Put16(table, 4, 0x0200);
        Put16(table, 6, 0x0002);
        bytes.resize(layout.certTableOffset);
        bytes += table;
        Put32(bytes, layout.securityEntryOffset + 4, static_cast<uint32_t>(table.size()));
        ok = WriteBytes(out, bytes);
      }
      OPENSSL_free(encoded);
    }
    ASN1_STRING_free(attribute);
  }
  EVP_PKEY_free(key);
  X509_free(tsa);
  PKCS7_free(p7);
  return ok;
}

#endif  // _WIN32

inline std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace signing_test
