// Authenticode through WinVerifyTrust and CryptoAPI.
//
// WinVerifyTrust gives the verdict on the signature and the image digest. It is not trusted with
// the chain: Wine's provider answers success for a chain that ends in an unknown root, and a
// bundle of trusted roots named by the caller means nothing to it. So once the provider has got
// past the digest (success, or a chain it could not trust), the signer's chain is built here from
// the provider's state with the bundle as extra certificates, and its root must be one of the
// bundle's (or trusted by the system when there is no bundle).
#include "platform/code_trust.h"

#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/windows/wide_text.h"

namespace platform {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// A signer information block larger than this is no signature the launcher will read.
constexpr DWORD kSignerInfoLimit = 1u << 20;

struct StoreCloser {
  void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;
struct CertFreer {
  void operator()(const CERT_CONTEXT* cert) const { ::CertFreeCertificateContext(cert); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFreer>;
struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;
struct MsgCloser {
  void operator()(void* msg) const { ::CryptMsgClose(static_cast<HCRYPTMSG>(msg)); }
};
using MsgPtr = std::unique_ptr<void, MsgCloser>;

uint32_t Code(HRESULT value) { return static_cast<uint32_t>(value); }

// The "CERTIFICATE" blocks of a PEM file in a memory store; a file that cannot be read gives an
// empty store.
StorePtr LoadRoots(const std::string& path) {
  StorePtr store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  std::string text;
  if (!store || !ReadFile(path, text)) return store;
  static constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static constexpr char kEnd[] = "-----END CERTIFICATE-----";
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    const size_t length = end + sizeof kEnd - 1 - at;
    DWORD size = 0;
    if (::CryptStringToBinaryA(text.data() + at, static_cast<DWORD>(length),
                               CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr) &&
        size > 0 && size <= length) {
      std::string der(size, '\0');
      if (::CryptStringToBinaryA(text.data() + at, static_cast<DWORD>(length),
                                 CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                                 &size, nullptr, nullptr)) {
        ::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()), size,
                                           CERT_STORE_ADD_USE_EXISTING, nullptr);
      }
    }
    at = end + sizeof kEnd - 1;
  }
  return store;
}

FILETIME FileTimeOf(time_t at) {
  const uint64_t ticks = (static_cast<uint64_t>(at) + 11644473600ull) * 10000000ull;
  FILETIME out;
  out.dwLowDateTime = static_cast<DWORD>(ticks);
  out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return out;
}

// Revocation is not checked, so what the chain says about it does not count.
constexpr DWORD kIgnoredChainErrors =
    CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

// The answer for the chain's remaining errors, the gravest first.
uint32_t ChainAnswer(DWORD errors) {
  if (errors == 0) return 0;
  if (errors & CERT_TRUST_IS_EXPLICIT_DISTRUST) return Code(TRUST_E_EXPLICIT_DISTRUST);
  if (errors & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return Code(TRUST_E_CERT_SIGNATURE);
  if (errors & CERT_TRUST_IS_PARTIAL_CHAIN) return Code(CERT_E_CHAINING);
  if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) return Code(CERT_E_UNTRUSTEDROOT);
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return Code(CERT_E_EXPIRED);
  if (errors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return Code(CERT_E_WRONG_USAGE);
  if (errors & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return Code(TRUST_E_BASIC_CONSTRAINTS);
  return Code(CERT_E_CHAINING);
}

// False when the certificate names extended key usages and code signing is not among them.
bool MaySignCode(const CERT_CONTEXT* cert) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) || size == 0) return true;
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!::CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return true;
  if (usage->cUsageIdentifier == 0) return true;  // valid for every usage
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_CODE_SIGNING) return true;
  }
  return false;
}

// The signer's chain from the provider's state, checked against `roots` (or the system's roots).
uint32_t CheckSignerChain(HANDLE state, const std::string& trustedRoots, time_t at) {
  CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer =
      provider != nullptr ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* first =
      signer != nullptr ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (first == nullptr || first->pCert == nullptr) return Code(TRUST_E_NO_SIGNER_CERT);
  const CERT_CONTEXT* leaf = first->pCert;

  StorePtr roots = trustedRoots.empty() ? nullptr : LoadRoots(trustedRoots);
  StorePtr extra(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!extra) return Code(CERT_E_CHAINING);
  if (roots) ::CertAddStoreToCollection(extra.get(), roots.get(), 0, 0);
  for (DWORD i = 0; i < provider->chStores; ++i) {
    ::CertAddStoreToCollection(extra.get(), provider->pahStores[i], 0, 0);
  }

  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  char codeSigning[] = szOID_PKIX_KP_CODE_SIGNING;
  LPSTR usages[] = {codeSigning};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  FILETIME when = at != 0 ? FileTimeOf(at) : signer->sftVerifyAsOf;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!::CertGetCertificateChain(nullptr, leaf, &when, extra.get(), &para,
                                 CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AIA,
                                 nullptr, &built) ||
      built == nullptr || built->cChain == 0 || built->rgpChain[0]->cElement == 0) {
    if (built != nullptr) ::CertFreeCertificateChain(built);
    return Code(CERT_E_CHAINING);
  }
  ChainPtr chain(built);
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  DWORD errors = simple->TrustStatus.dwErrorStatus & ~kIgnoredChainErrors;
  if (roots) {
    // Only the bundle's roots count: one of them ends the chain, or the chain is not trusted,
    // whatever the system's store says.
    const CERT_CONTEXT* top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    CertPtr found(::CertFindCertificateInStore(roots.get(), X509_ASN_ENCODING, 0,
                                               CERT_FIND_EXISTING, top, nullptr));
    errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
    if (!found && (errors & CERT_TRUST_IS_PARTIAL_CHAIN) == 0) {
      errors |= CERT_TRUST_IS_UNTRUSTED_ROOT;
    }
  }
  if (errors == 0 && !MaySignCode(leaf)) errors |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
  return ChainAnswer(errors);
}

}  // namespace

CodeTrustVerdict VerifyEmbeddedSignature(const std::string& path, const std::string& trustedRoots,
                                         time_t at) {
  const std::wstring file = win::WidePath(path);
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

  CodeTrustVerdict verdict;
  const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  verdict.lastError = static_cast<uint32_t>(::GetLastError());
  verdict.code = static_cast<uint32_t>(status);
  // The provider checks the digest before the chain: these answers say the signature itself held,
  // so the chain check here decides (a bundle's root is unknown to the system).
  const bool chainOnly = status == ERROR_SUCCESS ||
                         (!trustedRoots.empty() && (Code(status) == Code(CERT_E_UNTRUSTEDROOT) ||
                                                    Code(status) == Code(CERT_E_CHAINING)));
  if (chainOnly && data.hWVTStateData != nullptr) {
    verdict.code = CheckSignerChain(data.hWVTStateData, trustedRoots, at);
    verdict.lastError = 0;
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return verdict;
}

bool ReadEmbeddedSigner(const std::string& path, std::string& displayName,
                        std::vector<uint8_t>& serial) {
  displayName.clear();
  serial.clear();
  const std::wstring file = win::WidePath(path);
  HCERTSTORE rawStore = nullptr;
  HCRYPTMSG rawMsg = nullptr;
  DWORD encoding = 0, content = 0, format = 0;
  if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, file.c_str(),
                          CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                          0, &encoding, &content, &format, &rawStore, &rawMsg, nullptr)) {
    return false;
  }
  StorePtr store(rawStore);
  MsgPtr msg(rawMsg);
  DWORD size = 0;
  if (!::CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) || size == 0 ||
      size > kSignerInfoLimit) {
    return false;
  }
  std::vector<BYTE> buffer(size);
  if (!::CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) return false;
  const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  CERT_INFO wanted{};
  wanted.Issuer = info->Issuer;
  wanted.SerialNumber = info->SerialNumber;
  CertPtr cert(::CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_SUBJECT_CERT,
                                            &wanted, nullptr));
  if (!cert) return false;
  const DWORD length =
      ::CertGetNameStringW(cert.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  std::wstring name(length, L'\0');
  if (length > 1) {
    ::CertGetNameStringW(cert.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(),
                         length);
    name.resize(length - 1);  // the count includes the terminating zero
  } else {
    name.clear();
  }
  // CryptoAPI keeps integers least significant byte first.
  const CRYPT_INTEGER_BLOB& stored = cert->pCertInfo->SerialNumber;
  displayName = win::Narrow(name);
  serial.assign(stored.pbData, stored.pbData + stored.cbData);
  std::reverse(serial.begin(), serial.end());
  return true;
}

}  // namespace platform
