/*
 * Verifies the signature embedded in a PE file and gives the caller a result code and, on request,
 * a state with the signer's chain. A request passes from the argument checks to the file, its
 * certificate table and the PKCS#7 data, then to the image's hash, the signature and last the
 * signer's chain; the first step that fails decides the result. The findings travel in one
 * Verification, from which MakeState builds the structures callers read. Open states are listed in
 * a table under a mutex, and a handle is used or freed only while it is listed there. Certificate
 * names are decoded separately, from DER bytes.
 */
#include "platform/win32/wintrust.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "platform/win32/file_object.h"
#include "platform/win32/heap.h"
#include "platform/win32/text.h"
#include "platform/win32/version.h"

namespace platform {
namespace {

// No real signature comes near this; a larger table is not read.
constexpr std::uint32_t kMaxCertificateTable = 16u << 20;
// Counted from zero, so the entry exists only in images that declare at least five data
// directories.
constexpr std::uint32_t kSecurityDirectoryIndex = 4;
constexpr std::uint16_t kWinCertificateRevision2 = 0x0200;
constexpr std::uint16_t kWinCertificateTypePkcsSignedData = 2;
constexpr char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kSpcPeImageDataOid[] = "1.3.6.1.4.1.311.2.1.15";

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Freer<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX, X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT, ASN1_OBJECT_free>>;
using SigPtr = std::unique_ptr<X509_SIG, Freer<X509_SIG, X509_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Frees the stack but not its certificates: PKCS7_get0_signers lends them, and they still belong
// to the PKCS7 object.
void FreeX509Stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using SignersPtr = std::unique_ptr<STACK_OF(X509), Freer<STACK_OF(X509), FreeX509Stack>>;

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned 32 bits before its shift; as a promoted int, a top byte of 0x80
// or more would not fit.
std::uint32_t U32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// What a check found: its result and, once the signature could be read, the signer's chain
// (DER, the signer first).
struct Verification {
  // Starts as unsigned, so a check that returns early without setting a result cannot be taken for
  // a success.
  LONG result = TRUST_E_NOSIGNATURE;
  std::vector<std::string> chain;
  bool trustedRoot = false;
  bool lastSelfSigned = false;
  // Kept apart from `result`: a chain that verifies but is not meant for code signing leaves 0
  // here while `result` is CERT_E_WRONG_USAGE. It also stays 0 when the check ends before the
  // chain is built.
  LONG chainError = 0;
};

// Given a null pointer, i2d_X509 allocates the buffer itself, so it is released with OPENSSL_free
// after the copy. A certificate that cannot be encoded gives an empty string.
std::string Der(X509* certificate) {
  unsigned char* bytes = nullptr;
  const int size = i2d_X509(certificate, &bytes);
  if (size <= 0) return {};
  std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  OPENSSL_free(bytes);
  return der;
}

// The 1 restricts OBJ_txt2obj to the dotted form. A null object compares as unequal, so callers
// need no null check of their own.
bool IsOid(const ASN1_OBJECT* object, const char* oid) {
  ObjectPtr expected(OBJ_txt2obj(oid, 1));
  return object != nullptr && expected != nullptr && OBJ_cmp(object, expected.get()) == 0;
}

// Steps into the DER element at `p` (before `end`) with the universal tag `tag`: `p` moves to
// its content, `contentEnd` to the content's end.
bool Enter(const unsigned char*& p, const unsigned char* end, int tag,
           const unsigned char** contentEnd) {
  if (p >= end) return false;
  // Works on a copy, so `p` stays where it was when the element is refused.
  const unsigned char* q = p;
  long length = 0;
  int foundTag = 0, foundClass = 0;
  const int flags = ASN1_get_object(&q, &length, &foundTag, &foundClass, end - p);
  // Bit 0x80 reports an unreadable header and bit 0x01 an indefinite length, for which `length`
  // gives no usable end. The length is compared with the bytes left instead of being added to `q`
  // first, so a huge value never forms a pointer past the buffer.
  if ((flags & 0x80) || (flags & 0x01) || foundTag != tag || foundClass != V_ASN1_UNIVERSAL ||
      length < 0 || length > end - q) {
    return false;
  }
  p = q;
  *contentEnd = q + length;
  return true;
}

// The parts of an SpcIndirectDataContent the check needs: the digest it names and the content
// the signature covers (the sequence's value, without its tag and length).
struct IndirectData {
  const EVP_MD* digest = nullptr;
  std::string expected;
  // Points into the parsed PKCS7 object, so it is valid only while that object lives.
  const unsigned char* signedContent = nullptr;
  std::size_t signedSize = 0;
};

// Walks the parts in their fixed order and returns false at the first that does not fit; `out` may
// then be partly filled and must not be used.
bool ParseIndirectData(const ASN1_STRING* sequence, IndirectData* out) {
  const unsigned char* p = ASN1_STRING_get0_data(sequence);
  // The string holds the sequence's complete encoding, tag and length included, which is why it
  // has to be entered first.
  const unsigned char* end = p + ASN1_STRING_length(sequence);
  const unsigned char* contentEnd = nullptr;
  if (!Enter(p, end, V_ASN1_SEQUENCE, &contentEnd)) return false;
  out->signedContent = p;
  out->signedSize = static_cast<std::size_t>(contentEnd - p);

  // SpcAttributeTypeAndOptionalValue: the PE image kind, its value skipped.
  const unsigned char* attributeEnd = nullptr;
  if (!Enter(p, contentEnd, V_ASN1_SEQUENCE, &attributeEnd)) return false;
  ObjectPtr type(d2i_ASN1_OBJECT(nullptr, &p, attributeEnd - p));
  if (!IsOid(type.get(), kSpcPeImageDataOid)) return false;
  // d2i_ASN1_OBJECT leaves `p` right behind the identifier, so this jump is what passes over the
  // value.
  p = attributeEnd;

  // DigestInfo.
  SigPtr info(d2i_X509_SIG(nullptr, &p, contentEnd - p));
  if (info == nullptr) return false;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  // The get0 calls lend pointers into `info`, so the digest's bytes are copied out before `info`
  // is freed.
  X509_SIG_get0(info.get(), &algorithm, &digest);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  // Another algorithm, MD5 for example, counts as an unreadable signature: VerifyImage returns
  // with TRUST_E_NOSIGNATURE still set.
  switch (OBJ_obj2nid(oid)) {
    case NID_sha1:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
      out->digest = EVP_get_digestbynid(OBJ_obj2nid(oid));
      break;
    default:
      return false;
  }
  out->expected.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest)),
                       static_cast<std::size_t>(ASN1_STRING_length(digest)));
  return out->digest != nullptr;
}

// The image's digest: the file up to `certificateTable` without the CheckSum field and the
// certificate table's directory entry.
bool ImageDigest(int fd, const EVP_MD* md, std::uint64_t checksum, std::uint64_t securityEntry,
                 std::uint64_t certificateTable, std::string* out) {
  MdCtxPtr context(EVP_MD_CTX_new());
  if (context == nullptr || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return false;
  // Three half-open ranges with gaps of 4 and 8 bytes. With the CheckSum at 0xD8 and the entry at
  // 0x128 they are 0 to 0xD8, 0xDC to 0x128, and 0x130 to the table.
  const std::uint64_t ranges[][2] = {
      {0, checksum}, {checksum + 4, securityEntry}, {securityEntry + 8, certificateTable}};
  // One buffer of 1 MiB serves all ranges, so memory use does not grow with the file; a range of
  // 2.5 MiB takes three reads.
  std::vector<unsigned char> buffer(1u << 20);
  for (const auto& range : ranges) {
    for (std::uint64_t at = range[0]; at < range[1];) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), range[1] - at));
      if (!ReadExactlyAt(fd, at, piece, buffer.data()) ||
          EVP_DigestUpdate(context.get(), buffer.data(), piece) != 1) {
        return false;
      }
      at += piece;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return false;
  out->assign(reinterpret_cast<const char*>(digest), size);
  return true;
}

// Builds a new store on each call instead of caching one. Text without a certificate gives an
// empty store, against which no chain verifies.
StorePtr TrustedRoots() {
  StorePtr store(X509_STORE_new());
  if (store == nullptr) return store;
  const std::string pem = CodeSigningRootCertificates();
  // The BIO reads `pem` in place without a copy, so the string must outlive it; being declared
  // first, it is destroyed last.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio != nullptr) {
    X509Ptr root(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (root == nullptr) break;
    X509_STORE_add_cert(store.get(), root.get());  // the store takes its own reference
  }
  ERR_clear_error();  // the end of the text reads as an error
  return store;
}

// The result for a chain that failed with `error`.
LONG ChainResult(int error) {
  switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    default:
      return CERT_E_CHAINING;
  }
}

// Whether every certificate but the root allows code signing: those that list extended key
// usages name code signing, and the signer's key usage (when given) allows signatures.
bool AllowsCodeSigning(STACK_OF(X509) * chain) {
  const int count = sk_X509_num(chain);
  // The bound leaves out the last element, the root: in a chain of three the signer and the
  // intermediate are checked.
  for (int i = 0; i + 1 < count; ++i) {
    X509* certificate = sk_X509_value(chain, i);
    const std::uint32_t flags = X509_get_extension_flags(certificate);
    if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN)) {
      return false;
    }
    // Asked of the signer alone, because the certificates above it sign certificates, which is a
    // different usage bit.
    if (i == 0 && (flags & EXFLAG_KUSAGE) &&
        !(X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE)) {
      return false;
    }
  }
  return true;
}

// Verifies the chain of `signer` and records it in `out`.
void CheckChain(X509* signer, STACK_OF(X509) * intermediates, Verification* out) {
  // Declared before the context and so destroyed after it, as the context refers to the store
  // without owning it.
  StorePtr store = TrustedRoots();
  StoreCtxPtr context(X509_STORE_CTX_new());
  if (store == nullptr || context == nullptr ||
      X509_STORE_CTX_init(context.get(), store.get(), signer, intermediates) != 1) {
    // Both fields are set, so a failed setup does not leave a chain error of 0 behind.
    out->result = out->chainError = CERT_E_CHAINING;
    return;
  }
  // No purpose is set on the context, so the test for code signing is left to AllowsCodeSigning.
  const bool verified = X509_verify_cert(context.get()) == 1;
  out->chainError = verified ? 0 : ChainResult(X509_STORE_CTX_get_error(context.get()));
  // Borrowed from the context, and present after a failure too, as far as it was built.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  if (chain != nullptr && sk_X509_num(chain) > 0) {
    // Replaces the lone signer that VerifyImage stored; the signer is again at index 0.
    out->chain.clear();
    for (int i = 0; i < sk_X509_num(chain); ++i) out->chain.push_back(Der(sk_X509_value(chain, i)));
    X509* last = sk_X509_value(chain, sk_X509_num(chain) - 1);
    out->lastSelfSigned = (X509_get_extension_flags(last) & EXFLAG_SS) != 0;
  }
  out->trustedRoot = verified;
  if (!verified) {
    // The chain's failure takes precedence: CERT_E_WRONG_USAGE is reported only for a chain that
    // reached a trusted root.
    out->result = out->chainError;
  } else if (!AllowsCodeSigning(chain)) {
    out->result = CERT_E_WRONG_USAGE;
  } else {
    out->result = 0;
  }
}

// Checks the signature of the PE image open as `fd`.
void VerifyImage(int fd, Verification* out) {
  out->result = TRUST_E_NOSIGNATURE;
  PeHeaders pe;
  if (!ReadPeHeaders(fd, &pe)) {
    out->result = TRUST_E_SUBJECT_FORM_UNKNOWN;
    return;
  }
  if (pe.dataDirectoryCount <= kSecurityDirectoryIndex) return;
  const std::uint64_t securityEntry = pe.dataDirectoryOffset + 8 * kSecurityDirectoryIndex;
  unsigned char entry[8];
  if (!ReadExactlyAt(fd, securityEntry, sizeof entry, entry)) return;
  // Widened to 64 bits so that the sum below cannot wrap; in 32 bits 0xFFFFFFF8 + 0xFFFFFFFF would
  // become 0xFFFFFFF7.
  const std::uint64_t tableOffset = U32(entry), tableSize = U32(entry + 4);
  // The table follows the headers' entry and ends the file.
  if (tableOffset < securityEntry + 8 || tableSize < 8 || tableSize > kMaxCertificateTable ||
      tableOffset + tableSize != pe.fileSize) {
    return;
  }
  std::vector<unsigned char> table(static_cast<std::size_t>(tableSize));
  if (!ReadExactlyAt(fd, tableOffset, table.size(), table.data())) return;

  // The first WIN_CERTIFICATE: length, revision, type, then the PKCS#7 SignedData.
  const std::uint32_t length = U32(table.data());
  // The length includes the 8-byte header, so the signature itself has length - 8 bytes.
  if (length < 8 || length > tableSize || U16(&table[4]) != kWinCertificateRevision2 ||
      U16(&table[6]) != kWinCertificateTypePkcsSignedData) {
    return;
  }
  const unsigned char* p = table.data() + 8;
  Pkcs7Ptr pkcs7(d2i_PKCS7(nullptr, &p, static_cast<long>(length - 8)));
  if (pkcs7 == nullptr || !PKCS7_type_is_signed(pkcs7.get()) || pkcs7->d.sign == nullptr ||
      pkcs7->d.sign->contents == nullptr ||
      sk_PKCS7_SIGNER_INFO_num(pkcs7->d.sign->signer_info) != 1) {
    return;
  }
  PKCS7* content = pkcs7->d.sign->contents;
  if (!IsOid(content->type, kSpcIndirectDataOid) || content->d.other == nullptr ||
      content->d.other->type != V_ASN1_SEQUENCE) {
    return;
  }
  IndirectData indirect;
  if (!ParseIndirectData(content->d.other->value.sequence, &indirect)) return;
  // No other certificates are passed, so the signer's must be in the signature itself; otherwise
  // the result is null.
  SignersPtr signers(PKCS7_get0_signers(pkcs7.get(), nullptr, 0));
  if (signers == nullptr || sk_X509_num(signers.get()) != 1) return;
  X509* signer = sk_X509_value(signers.get(), 0);
  // Stored before the hash is compared, so a caller can name the claimed signer even of a changed
  // image.
  out->chain = {Der(signer)};

  // The image as it is now against the digest that was signed.
  std::string actual;
  if (!ImageDigest(fd, indirect.digest, pe.checksumOffset, securityEntry, tableOffset, &actual)) {
    return;
  }
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  if (actual.size() != indirect.expected.size() ||
      CRYPTO_memcmp(actual.data(), indirect.expected.data(), actual.size()) != 0) {
    out->result = TRUST_E_BAD_DIGEST;
    return;
  }
  // The signature over the indirect data (and its signed attributes). The content is read
  // through a filter: PKCS7_verify copies a bare memory BIO into one of its own, which it loses
  // when the signature names a digest it cannot set up.
  BioPtr signedContent(BIO_new(BIO_f_null()));
  BIO* bytes = BIO_new_mem_buf(indirect.signedContent, static_cast<int>(indirect.signedSize));
  if (signedContent == nullptr || bytes == nullptr) {
    // Nothing owns `bytes` before BIO_push, so it is freed by hand, and BIO_free accepts null.
    // Once pushed, it is freed with the filter by BIO_free_all.
    BIO_free(bytes);
    out->result = TRUST_E_BAD_DIGEST;
    return;
  }
  BIO_push(signedContent.get(), bytes);
  // PKCS7_NOVERIFY turns off only the chain check, which CheckChain does with its own store; the
  // signature is still checked.
  if (PKCS7_verify(pkcs7.get(), nullptr, nullptr, signedContent.get(), nullptr,
                   PKCS7_NOVERIFY) != 1) {
    out->result = TRUST_E_BAD_DIGEST;
    return;
  }
  CheckChain(signer, pkcs7->d.sign->cert, out);
}

// Opens the file a DOS path names (components matched without regard to case) and checks it.
void VerifyFile(LPCWSTR path, Verification* out) {
  UNICODE_STRING nt{};
  NTSTATUS status = RtlDosPathNameToNtPathName_U_WithStatus(path, &nt, nullptr, nullptr);
  ResolvedPath resolved;
  if (NT_SUCCESS(status)) {
    status = ResolveNtPath(nt, true, &resolved);
    RtlFreeUnicodeString(&nt);
  }
  // Resolving can succeed for a name that does not exist, so that case is turned into an error
  // here.
  if (NT_SUCCESS(status) && !resolved.exists) status = STATUS_OBJECT_NAME_NOT_FOUND;
  if (!NT_SUCCESS(status)) {
    out->result = HRESULT_FROM_WIN32(Win32FromStatus(status));
    return;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. A folder opens as well and fails later, when its
  // headers are read.
  const int fd = open(resolved.posix.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    out->result = HRESULT_FROM_WIN32(Win32FromErrno(errno));
    return;
  }
  VerifyImage(fd, out);
  close(fd);
  // OpenSSL's error queue belongs to the thread, so entries left here would show up in unrelated
  // later calls.
  ERR_clear_error();
}

// ---------------------------------------------------------------------------------------------
// State kept between WTD_STATEACTION_VERIFY and WTD_STATEACTION_CLOSE

struct State {
  // The members point into one another: data to signer, signer to certificates, these to contexts,
  // and contexts to the bytes in der. A filled State must not be copied or moved, nor its vectors
  // resized.
  CRYPT_PROVIDER_DATA data{};
  CRYPT_PROVIDER_SGNR signer{};
  std::vector<std::string> der;
  std::vector<CERT_CONTEXT> contexts;
  std::vector<CRYPT_PROVIDER_CERT> certificates;
};

// The handles given out and not yet closed. Membership is tested by pointer value, so an unknown
// handle is refused without reading its memory.
struct StateTable {
  std::mutex mutex;
  std::set<State*> live;
};

StateTable& States() {
  static StateTable* table = new StateTable;  // outlives static destructors of other units
  return *table;
}

State* MakeState(WINTRUST_DATA* request, const Verification& verification) {
  auto state = std::make_unique<State>();
  state->der = verification.chain;
  const std::size_t count = state->der.size();
  // Sized before any address is taken, because a later reallocation would leave the stored
  // pointers dangling.
  state->contexts.resize(count);
  state->certificates.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    state->contexts[i] = {X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                          reinterpret_cast<BYTE*>(state->der[i].data()),
                          static_cast<DWORD>(state->der[i].size())};
    const bool last = i + 1 == count;
    state->certificates[i] = {sizeof(CRYPT_PROVIDER_CERT), &state->contexts[i],
                              last && verification.trustedRoot,
                              last && verification.lastSelfSigned};
  }
  state->signer = {sizeof(CRYPT_PROVIDER_SGNR), static_cast<DWORD>(count),
                   count > 0 ? state->certificates.data() : nullptr,
                   static_cast<DWORD>(verification.chainError)};
  // Without certificates there are 0 signers and a null pointer, but the state still carries the
  // final result. `request` is stored as a pointer, so the caller's structure must outlive its use
  // here.
  state->data = {sizeof(CRYPT_PROVIDER_DATA), request, count > 0 ? 1u : 0u,
                 count > 0 ? &state->signer : nullptr, static_cast<DWORD>(verification.result)};
  StateTable& table = States();
  std::lock_guard lock(table.mutex);
  // Inserted before the release, so the unique_ptr still frees the state if the insertion throws.
  table.live.insert(state.get());
  return state.release();
}

// Of two threads closing the same handle only one erases it and reaches the delete; the other gets
// false.
bool CloseState(HANDLE handle) {
  auto* state = static_cast<State*>(handle);
  StateTable& table = States();
  {
    std::lock_guard lock(table.mutex);
    if (table.live.erase(state) == 0) return false;
  }
  delete state;
  return true;
}

}  // namespace
}  // namespace platform

LONG WinVerifyTrust(HWND, GUID* action, LPVOID data) {
  if (action == nullptr || !(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2)) {
    return TRUST_E_PROVIDER_UNKNOWN;
  }
  auto* request = static_cast<WINTRUST_DATA*>(data);
  if (request == nullptr || request->cbStruct < offsetof(WINTRUST_DATA, dwStateAction)) {
    return E_INVALIDARG;
  }
  // A structure too short to hold hWVTStateData is treated as WTD_STATEACTION_IGNORE, and its
  // dwStateAction is not read.
  const bool hasState =
      request->cbStruct >= offsetof(WINTRUST_DATA, hWVTStateData) + sizeof(HANDLE);
  const DWORD stateAction = hasState ? request->dwStateAction : WTD_STATEACTION_IGNORE;
  if (stateAction == WTD_STATEACTION_CLOSE) {
    // Closing a null handle succeeds without effect; an unlisted one is refused and stays in the
    // request.
    if (request->hWVTStateData != nullptr && !platform::CloseState(request->hWVTStateData)) {
      return E_INVALIDARG;
    }
    request->hWVTStateData = nullptr;
    return 0;
  }
  if (stateAction != WTD_STATEACTION_IGNORE && stateAction != WTD_STATEACTION_VERIFY) {
    return E_INVALIDARG;
  }
  const WINTRUST_FILE_INFO* file =
      request->dwUnionChoice == WTD_CHOICE_FILE ? request->pFile : nullptr;
  if (file == nullptr ||
      file->cbStruct < offsetof(WINTRUST_FILE_INFO, pcwszFilePath) + sizeof(LPCWSTR) ||
      file->pcwszFilePath == nullptr || file->pcwszFilePath[0] == 0) {
    return E_INVALIDARG;
  }
  try {
    platform::Verification verification;
    platform::VerifyFile(file->pcwszFilePath, &verification);
    // A state is made for a failed check as well, so each such call needs a close.
    if (stateAction == WTD_STATEACTION_VERIFY) {
      request->hWVTStateData = platform::MakeState(request, verification);
    }
    return verification.result;
  } catch (...) {
    ERR_clear_error();
    return E_OUTOFMEMORY;
  }
}

// The lock covers the lookup, not the later use: the pointer is valid until the state is closed,
// so no thread may close it while another reads.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE stateData) {
  auto* state = static_cast<platform::State*>(stateData);
  platform::StateTable& table = platform::States();
  std::lock_guard lock(table.mutex);
  return table.live.count(state) != 0 ? &state->data : nullptr;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* providerData,
                                                    DWORD signerIndex, BOOL counterSigner, DWORD) {
  if (providerData == nullptr || counterSigner || signerIndex >= providerData->csSigners) {
    return nullptr;
  }
  return &providerData->pasSigners[signerIndex];
}

DWORD CertGetNameStringW(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void*, LPWSTR name,
                         DWORD size) {
  std::u16string text;
  if (certificate != nullptr && certificate->pbCertEncoded != nullptr &&
      (type == CERT_NAME_SIMPLE_DISPLAY_TYPE || type == CERT_NAME_FRIENDLY_DISPLAY_TYPE)) {
    const unsigned char* p = certificate->pbCertEncoded;
    platform::X509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(certificate->cbCertEncoded)));
    const X509_NAME* names = x509 == nullptr                   ? nullptr
                             : (flags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(x509.get())
                                                               : X509_get_subject_name(x509.get());
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
      // The -1 starts the search at the first entry. A kind that is absent or cannot be converted
      // gives way to the next in the list.
      const int index = names != nullptr ? X509_NAME_get_index_by_NID(names, nid, -1) : -1;
      if (index < 0) continue;
      unsigned char* utf8 = nullptr;
      const int length =
          ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(names, index)));
      if (length < 0) continue;
      text = platform::Utf8ToUtf16(
          std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length)));
      OPENSSL_free(utf8);
      break;
    }
    ERR_clear_error();
  }
  if (name == nullptr || size == 0) return static_cast<DWORD>(text.size() + 1);
  // `size` is at least 1 here, so size - 1 cannot wrap. With size 5 at most 4 units are copied,
  // and the terminator makes the returned count 5.
  const std::size_t copied = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(name, text.data(), copied * sizeof(WCHAR));
  name[copied] = 0;
  return static_cast<DWORD>(copied + 1);
}
