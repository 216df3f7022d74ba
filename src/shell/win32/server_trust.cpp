// The chain check with crypt32: a chain engine whose exclusive root store holds the CA alone,
// the chain built at the present time from the server's certificate and the issuers it sent,
// then CertVerifyCertificateChainPolicy with the SSL policy (server authentication, host name).
#include "shell/win32/server_trust.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <wincrypt.h>
#include <windows.h>

#include <memory>
#include <optional>

#include "platform/text_windows.h"
#include "platform/x509.h"

namespace trovela::win32 {
namespace {

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;
struct CertificateFreer {
  void operator()(const CERT_CONTEXT* certificate) const {
    CertFreeCertificateContext(certificate);
  }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;
struct EngineFreer {
  void operator()(HCERTCHAINENGINE engine) const { CertFreeCertificateChainEngine(engine); }
};
using Engine = std::unique_ptr<std::remove_pointer_t<HCERTCHAINENGINE>, EngineFreer>;
struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

// SECURITY_FLAG_IGNORE_UNKNOWN_CA of the SSL policy's checks (the WinINet/WinHTTP headers name it;
// wincrypt.h uses the value without defining it).
constexpr DWORD kIgnoreUnknownCa = 0x00000100;
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID: set only once the address was matched here (below).
constexpr DWORD kIgnoreNameCheck = 0x00001000;

// The bytes of an IPv4 or IPv6 literal; nothing for a host name.
std::optional<std::string> ip_bytes(const std::string& host) {
  const std::wstring wide = win::widen(host);
  in_addr v4{};
  if (InetPtonW(AF_INET, wide.c_str(), &v4) == 1) {
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  in6_addr v6{};
  if (InetPtonW(AF_INET6, wide.c_str(), &v6) == 1) {
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  }
  return std::nullopt;
}

// Whether the certificate's subjectAltName lists this address. Windows' SSL policy matches an
// address itself, Wine's only host names, so an address is matched here on both.
bool names_address(const CERT_CONTEXT* certificate, const std::string& address) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                           static_cast<void*>(&names), &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            std::string(reinterpret_cast<const char*>(entry.IPAddress.pbData),
                        entry.IPAddress.cbData) == address;
  }
  LocalFree(names);
  return found;
}

Store memory_store() {
  return Store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
}

// The first certificate of a PEM text, as a context; nothing when the text holds none.
std::optional<std::string> first_der(std::string_view pem) {
  for (auto& block : pem_certificates(pem)) {
    if (block) return std::move(block.value());
  }
  return std::nullopt;
}

Result<void> add_all(HCERTSTORE store, std::string_view pem, const char* what) {
  bool any = false;
  for (const auto& block : pem_certificates(pem)) {
    if (!block) return fail(std::string(what) + ": " + block.error());
    const auto& der = block.value();
    if (!CertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr)) {
      return fail(std::string(what) + ": " + win::error_text(GetLastError()));
    }
    any = true;
  }
  if (!any) return fail(std::string(what) + " holds no certificate");
  return {};
}

std::string chain_errors(DWORD status) {
  std::string text;
  const auto note = [&](DWORD bit, const char* name) {
    if ((status & bit) == 0) return;
    if (!text.empty()) text += ", ";
    text += name;
  };
  note(CERT_TRUST_IS_NOT_TIME_VALID, "a certificate is outside its validity");
  note(CERT_TRUST_IS_UNTRUSTED_ROOT, "the chain does not end at the stored CA");
  note(CERT_TRUST_IS_PARTIAL_CHAIN, "the chain does not reach the stored CA");
  note(CERT_TRUST_IS_NOT_SIGNATURE_VALID, "a signature does not verify");
  note(CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "not valid for server authentication");
  note(CERT_TRUST_INVALID_BASIC_CONSTRAINTS, "an issuer is not a CA");
  if (text.empty()) text = "chain status " + std::to_string(status);
  return text;
}

}  // namespace

Result<void> verify_server_certificate(std::string_view leaf_pem,
                                       const std::vector<std::string>& issuers_pem,
                                       std::string_view ca_pem, const std::string& host) {
  const auto leaf_der = first_der(leaf_pem);
  if (!leaf_der) return fail("the server sent no readable certificate");
  const Certificate leaf(CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(leaf_der->data()),
      static_cast<DWORD>(leaf_der->size())));
  if (!leaf) return fail("the server's certificate: " + win::error_text(GetLastError()));

  const Store roots = memory_store();
  const Store issuers = memory_store();
  if (!roots || !issuers) return fail("cannot open a certificate store");
  if (auto added = add_all(roots.get(), ca_pem, "the CA"); !added) return added;
  for (const auto& pem : issuers_pem) {
    if (auto added = add_all(issuers.get(), pem, "the server's chain"); !added) return added;
  }

  // An engine whose exclusive root is the CA. Where the system refuses such an engine (Wine's
  // crypt32 does), the user's engine builds the chain with the CA as an extra certificate: the
  // chain then ends at the CA as an unknown root, which is accepted below only when that root is
  // the CA itself, so no other root is trusted either way.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  config.hExclusiveRoot = roots.get();
  HCERTCHAINENGINE raw_engine = nullptr;
  const bool exclusive = CertCreateCertificateChainEngine(&config, &raw_engine) != FALSE;
  const Engine engine(exclusive ? raw_engine : nullptr);
  if (!exclusive) {
    for (const CERT_CONTEXT* ca = CertEnumCertificatesInStore(roots.get(), nullptr); ca != nullptr;
         ca = CertEnumCertificatesInStore(roots.get(), ca)) {
      CertAddCertificateContextToStore(issuers.get(), ca, CERT_STORE_ADD_ALWAYS, nullptr);
    }
  }

  LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};  // NOLINT
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
  const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
  if (!CertGetCertificateChain(engine.get(), leaf.get(), nullptr, issuers.get(), &para, 0, nullptr,
                               &raw_chain)) {
    return fail("cannot build the chain: " + win::error_text(GetLastError()));
  }
  const Chain chain(raw_chain);
  DWORD status = chain->TrustStatus.dwErrorStatus;
  if (!exclusive) status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  if (status != CERT_TRUST_NO_ERROR) return fail(chain_errors(status));

  // The root the chain ended at is the stored CA itself (the engine knows no other root).
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  if (CertFindCertificateInStore(roots.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root,
                                 nullptr) == nullptr) {
    return fail("the chain does not end at the stored CA");
  }

  const auto address = ip_bytes(host);
  if (address && !names_address(leaf.get(), *address)) {
    return fail("the certificate does not name " + host);
  }
  std::wstring name = win::widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  if (!exclusive) {
    // The root was checked above to be the stored CA.
    policy.dwFlags |= CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
    ssl.fdwChecks |= kIgnoreUnknownCa;
  }
  if (address) {
    // The address was matched above.
    policy.dwFlags |= CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG;
    ssl.fdwChecks |= kIgnoreNameCheck;
  }
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict)) {
    return fail("cannot check the SSL policy: " + win::error_text(GetLastError()));
  }
  if (verdict.dwError != 0) {
    if (verdict.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
      return fail("the certificate does not name " + host);
    }
    return fail("the SSL policy refuses it: " + win::error_text(verdict.dwError));
  }
  return {};
}

}  // namespace trovela::win32
