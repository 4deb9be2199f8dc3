/*
 * Runs the signature check end to end on PE images that are built and signed during the test. One
 * suite makes two certificate authorities and five signers once, and each of its tests points
 * ORVIX_CODE_SIGNING_ROOTS at the trusted authority; it is skipped when the signing tools are
 * missing. Check performs a caller's whole sequence of verify, read and close, and asserts the
 * rules for states on the way. The layout of the built image tells the tests which bytes to
 * change. Tests that need no signature stand in a second suite and run without the tools.
 */
#include "platform/win32/wintrust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/text.h"
#include "tests/support/pe_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/xorshift.h"

namespace {

using test_support::MakePeImage;
using test_support::PeImageLayout;
using test_support::PeImageOptions;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TestCertificate;

std::u16string Dos(const std::string& posix) { return platform::PosixToDosPath(posix); }

// memcpy permits an unaligned offset. The value is taken in the host's byte order, which must be
// little-endian to match the file's.
std::uint32_t Get32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, sizeof v);
  return v;
}
// Overwrites in place and does not grow the string, so four bytes must exist at `at`.
void Put32(std::string& s, std::size_t at, std::uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
void Put16(std::string& s, std::size_t at, std::uint16_t v) { std::memcpy(s.data() + at, &v, 2); }

// Asks for the size first and then fills a buffer of exactly that size, so the two forms of the
// call are checked against each other. The terminator is counted in the size and dropped from the
// returned name.
std::u16string NameOf(PCCERT_CONTEXT certificate, DWORD flags = 0) {
  const DWORD needed =
      CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
  std::u16string name(needed, u'\0');
  EXPECT_EQ(CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr,
                               name.data(), needed),
            needed);
  EXPECT_EQ(name.back(), u'\0');
  name.pop_back();
  return name;
}

struct Outcome {
  LONG result;
  std::u16string signer;  // empty when the check found none
};

// WinVerifyTrust as a caller uses it: verify with state, read the signer, close the state.
Outcome Check(const std::u16string& path) {
  WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  Outcome outcome{WinVerifyTrust(nullptr, &action, &data)};

  // Everything reached from here points into the state, so it has to be read before the close
  // below.
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
  EXPECT_NE(provider, nullptr) << "a verify action always leaves a state";
  if (provider != nullptr) {
    // The result reaches a caller in two ways, as the return value and in the stored data, and
    // both must agree.
    EXPECT_EQ(static_cast<LONG>(provider->dwFinalError), outcome.result);
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    // A file without a readable signature has a state but no signer, so null is a valid outcome
    // here.
    if (signer != nullptr && signer->csCertChain > 0) {
      outcome.signer = NameOf(signer->pasCertChain[0].pCert);
    }
  }
  // The same structure is passed again because it holds the handle, which the close must also
  // clear.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
  EXPECT_EQ(data.hWVTStateData, nullptr);
  return outcome;
}

Outcome Check(const std::string& posix) { return Check(Dos(posix)); }

// Where a signed image keeps the parts the digest leaves out.
struct SignedLayout {
  std::size_t checksum;
  std::size_t securityEntry;
  std::size_t table;      // the certificate table's file offset
  std::size_t pkcs7Size;  // the DER length of the signature
};

// Needs a signed file: the table's offset comes from the file's own directory entry, and the DER
// header is read at that place.
SignedLayout LayoutOf(const std::string& file, const PeImageLayout& image) {
  SignedLayout l;
  // The CheckSum is 64 bytes into the optional header in both PE32 and PE32+, while the start of
  // the directories differs and so comes from the layout.
  l.checksum = image.optionalHeader + 64;
  l.securityEntry = image.dataDirectories + 8 * 4;
  l.table = Get32(file, l.securityEntry);
  // 30 82 HH LL: a SEQUENCE with a two-byte length.
  const auto* der = reinterpret_cast<const unsigned char*>(file.data() + l.table + 8);
  // With 30 82 05 DC, for example, the content has 0x05DC = 1500 bytes and the whole encoding
  // 1504. Two length bytes are what DER uses from 256 to 65535.
  l.pkcs7Size = 4 + (std::size_t{der[2]} << 8 | der[3]);
  return l;
}

class Authenticode : public ::testing::Test {
 protected:
  // The certificates are made once and shared by the suite's tests. Without the tools this returns
  // early, `ready_` stays false and SetUp skips each test.
  static void SetUpTestSuite() {
    if (!test_support::HaveOsslsigncode() || !test_support::HaveTool("openssl")) return;
    folder_ = new TempDir("orvix-authenticode");
    const std::string& dir = folder_->path();
    trusted_ = test_support::MakeTestCertificateAuthority(dir, "trusted", "Orvix Test Code Root");
    untrusted_ = test_support::MakeTestCertificateAuthority(dir, "untrusted", "Orvix Other Root");
    microsoft_ = test_support::MakeCodeSigningCertificate(dir, "microsoft", trusted_,
                                                          "Microsoft Corporation");
    another_ = test_support::MakeCodeSigningCertificate(dir, "another", trusted_, "Another Signer");
    // Comes from the trusted authority and carries the usual signer's name, so only the usage
    // check can reject it.
    server_ = test_support::MakeCodeSigningCertificate(dir, "server", trusted_,
                                                       "Microsoft Corporation", "serverAuth");
    // Has the same name as the good signer but the other authority, which shows that the name has
    // no say in the result.
    stranger_ = test_support::MakeCodeSigningCertificate(dir, "stranger", untrusted_,
                                                         "Microsoft Corporation");
    // Shares issuer, name and usage with the good signer, so only its validity can explain a
    // failure.
    expired_ = test_support::MakeCodeSigningCertificate(dir, "expired", trusted_,
                                                        "Microsoft Corporation", "codeSigning", -1);
    ready_ = microsoft_.ok() && another_.ok() && server_.ok() && stranger_.ok() && expired_.ok();
  }
  static void TearDownTestSuite() {
    // Deleting null is allowed, so this also works after a setup that returned early.
    delete folder_;
    folder_ = nullptr;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "osslsigncode or openssl is missing";
    // An optional member, so the variable is set only once the skip is ruled out and stays set for
    // as long as the fixture lives.
    roots_.emplace("ORVIX_CODE_SIGNING_ROOTS", trusted_.certificate);
  }

  // Signs `image` and returns the signed file's content ("" on failure).
  std::string Sign(const std::string& image, const TestCertificate& signer, bool withIssuer = true,
                   const std::string& digest = "sha256") {
    // Both names are used again by each call, so the signed file is read into memory before
    // returning.
    const std::string input = dir_.Write("unsigned.bin", image);
    const std::string output = dir_.path() + "/signed.bin";
    // Without the issuer the signature carries only the signer's certificate, and the verifier has
    // to find the issuer among its roots.
    EXPECT_TRUE(test_support::SignPeFile(
        input, output, withIssuer ? signer.chain : signer.certificate, signer.key, digest));
    std::ifstream in(output, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Written only by the suite's setup and teardown; the tests read what they share here.
  inline static TempDir* folder_ = nullptr;
  inline static TestCertificate trusted_, untrusted_, microsoft_, another_, server_, stranger_,
      expired_;
  inline static bool ready_ = false;
  TempDir dir_{"orvix-authenticode-case"};
  std::optional<ScopedEnv> roots_;
};

// Each row chooses a signer, an image, the roots and a damage to the signed file, and states the
// result and the signer's name expected.
TEST_F(Authenticode, SignedImagesVerifyOnlyWhenIntactAndTrusted) {
  enum class Roots { kTestCa, kOtherCa, kUnusable };
  enum class Image { kDll, kExe, kDll32 };
  using enum Roots;
  using enum Image;
  using Damage = std::function<void(std::string&, const SignedLayout&, const PeImageLayout&)>;
  // Lets the loop call `damage` for each signed row without a null check.
  const Damage none = [](std::string&, const SignedLayout&, const PeImageLayout&) {};
  struct Case {
    const char* name;
    const TestCertificate* signer;  // null: not signed
    bool withIssuer;
    const char* digest;
    Image image;
    Roots roots;
    Damage damage;
    LONG result;
    const char16_t* signerName;
  };
  const Case cases[] = {
      {"SHA-256", &microsoft_, true, "sha256", kDll, kTestCa, none, 0, u"Microsoft Corporation"},
      {"SHA-1", &microsoft_, true, "sha1", kDll, kTestCa, none, 0, u"Microsoft Corporation"},
      {"SHA-512", &microsoft_, true, "sha512", kDll, kTestCa, none, 0, u"Microsoft Corporation"},
      {"executable with a large odd-sized payload", &microsoft_, true, "sha256", kExe, kTestCa,
       none, 0, u"Microsoft Corporation"},
      {"32-bit image", &microsoft_, true, "sha256", kDll32, kTestCa, none, 0,
       u"Microsoft Corporation"},
      {"32-bit image changed", &microsoft_, true, "sha256", kDll32, kTestCa,
       [](std::string& f, const SignedLayout&, const PeImageLayout& i) { f[i.textOffset] ^= 1; },
       TRUST_E_BAD_DIGEST, u"Microsoft Corporation"},
      {"32-bit image checksum changed", &microsoft_, true, "sha256", kDll32, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // The CheckSum is left out of the hash, so a new value must not matter. This row repeats
         // the test for PE32.
         Put32(f, s.checksum, 0x12345678);
       },
       0, u"Microsoft Corporation"},
      {"another signer", &another_, true, "sha256", kDll, kTestCa, none, 0, u"Another Signer"},
      {"signer's certificate only", &microsoft_, false, "sha256", kDll, kTestCa, none, 0,
       u"Microsoft Corporation"},
      {"not signed", nullptr, true, "", kDll, kTestCa, none, TRUST_E_NOSIGNATURE, u""},
      {"untrusted CA", &stranger_, true, "sha256", kDll, kTestCa, none, CERT_E_UNTRUSTEDROOT,
       u"Microsoft Corporation"},
      {"untrusted CA not included", &stranger_, false, "sha256", kDll, kTestCa, none,
       CERT_E_CHAINING, u"Microsoft Corporation"},
      {"roots of another CA", &microsoft_, true, "sha256", kDll, kOtherCa, none,
       CERT_E_UNTRUSTEDROOT, u"Microsoft Corporation"},
      {"unusable roots file", &microsoft_, true, "sha256", kDll, kUnusable, none,
       CERT_E_UNTRUSTEDROOT, u"Microsoft Corporation"},
      {"expired signer", &expired_, true, "sha256", kDll, kTestCa, none, CERT_E_EXPIRED,
       u"Microsoft Corporation"},
      {"server certificate", &server_, true, "sha256", kDll, kTestCa, none, CERT_E_WRONG_USAGE,
       u"Microsoft Corporation"},
      {"code changed", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout&, const PeImageLayout& i) { f[i.textOffset] ^= 1; },
       TRUST_E_BAD_DIGEST, u"Microsoft Corporation"},
      {"resource changed", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout&, const PeImageLayout& i) {
         // A byte inside the version resource, which shows that the hash covers more than the
         // code.
         f[i.versionOffset + 0x60] ^= 1;
       },
       TRUST_E_BAD_DIGEST, u"Microsoft Corporation"},
      {"file header changed", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout&, const PeImageLayout& i) { f[i.peOffset + 8] ^= 1; },
       TRUST_E_BAD_DIGEST, u"Microsoft Corporation"},
      {"DOS stub changed", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout&, const PeImageLayout&) { f[0x50] ^= 1; },
       TRUST_E_BAD_DIGEST, u"Microsoft Corporation"},
      {"byte beside the table entry changed", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // The first byte after the eight that are left out. A hash that skipped too much would
         // miss this change.
         f[s.securityEntry + 8] ^= 1;
       },
       TRUST_E_BAD_DIGEST, u"Microsoft Corporation"},
      {"checksum changed (not hashed)", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         Put32(f, s.checksum, 0x12345678);
       },
       0, u"Microsoft Corporation"},
      {"signature value changed", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // The image still matches the signed digest, so only the check of the signature itself
         // can notice this.
         f[s.table + 8 + s.pkcs7Size - 10] ^= 1;
       },
       TRUST_E_BAD_DIGEST, u"Microsoft Corporation"},
      {"byte appended", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout&, const PeImageLayout&) { f += '\0'; },
       TRUST_E_NOSIGNATURE, u""},
      {"table cut short", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout&, const PeImageLayout&) { f.resize(f.size() - 64); },
       TRUST_E_NOSIGNATURE, u""},
      {"table entry smaller than the table", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // The offset plus the size now ends 8 bytes before the file does, and the table must end
         // exactly with it.
         Put32(f, s.securityEntry + 4, Get32(f, s.securityEntry + 4) - 8);
       },
       TRUST_E_NOSIGNATURE, u""},
      {"table entry pointing past the table", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // The offset grows while the size stays, so the sum passes the end of the file by 8.
         Put32(f, s.securityEntry, Get32(f, s.securityEntry) + 8);
       },
       TRUST_E_NOSIGNATURE, u""},
      {"table entry removed", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // An offset of 0 lies before the directory entry itself and is refused for that reason.
         Put32(f, s.securityEntry, 0);
         Put32(f, s.securityEntry + 4, 0);
       },
       TRUST_E_NOSIGNATURE, u""},
      {"table entry at the top of the file", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // Added in 32 bits these would wrap; in 64 bits they give 0x1FFFFFFF7. The size alone is
         // also above the limit of 16 MiB.
         Put32(f, s.securityEntry, 0xFFFFFFF8);
         Put32(f, s.securityEntry + 4, 0xFFFFFFFF);
       },
       TRUST_E_NOSIGNATURE, u""},
      {"four data directories", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout&, const PeImageLayout& i) {
         // The directory count is the four bytes before the first entry. With a count of 4 the
         // last index is 3, so entry 4 is not read although its bytes are still there.
         Put32(f, i.dataDirectories - 4, 4);
       },
       TRUST_E_NOSIGNATURE, u""},
      {"certificate revision 1", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // The entry's header holds the length at 0, the revision at 4 and the type at 6; a
         // revision other than 0x0200 is refused.
         Put16(f, s.table + 4, 0x0100);
       },
       TRUST_E_NOSIGNATURE, u""},
      {"certificate of X.509 type", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // The bytes that follow are still a PKCS#7 signature, but the header's type is judged
         // before they are parsed.
         Put16(f, s.table + 6, 1);
       },
       TRUST_E_NOSIGNATURE, u""},
      {"certificate longer than the table", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // The entry's own length now exceeds the size that the directory gives for the table.
         Put32(f, s.table, Get32(f, s.table) + 8);
       },
       TRUST_E_NOSIGNATURE, u""},
      {"certificate shorter than its header", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) { Put32(f, s.table, 4); },
       TRUST_E_NOSIGNATURE, u""},
      {"signature cut inside", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // The header plus half of the DER. This length passes the range checks, so it is the
         // parser that has to find the SEQUENCE longer than its input.
         Put32(f, s.table, static_cast<std::uint32_t>(8 + s.pkcs7Size / 2));
       },
       TRUST_E_NOSIGNATURE, u""},
      {"signature of another content type", &microsoft_, true, "sha256", kDll, kTestCa,
       [](std::string& f, const SignedLayout& s, const PeImageLayout&) {
         // The inner content's object identifier 1.3.6.1.4.1.311.2.1.4 becomes ...2.1.5.
         const std::string oid("\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x04", 10);
         // Searching from the table onwards keeps a chance match in the image from being taken.
         // Index 9 is the last of the ten bytes; replacing one byte by another keeps the DER well
         // formed, so only the content type differs.
         const std::size_t at = f.find(oid, s.table);
         ASSERT_NE(at, std::string::npos);
         f[at + 9] = 5;
       },
       TRUST_E_NOSIGNATURE, u""},
  };
  // A DLL with a version resource, an executable with a large payload of odd size, a PE32 DLL.
  PeImageOptions options[3];
  options[0].fileVersion = std::array<std::uint16_t, 4>{14, 44, 35211, 0};
  options[1].dll = false;
  // An odd count, so a hash that worked in whole words would show a difference.
  options[1].payload.assign(300001, '\xCC');
  options[2].fileVersion = std::array<std::uint16_t, 4>{14, 44, 35211, 0};
  // In PE32 the directories begin 96 bytes into the optional header, in PE32+ 112, so this image
  // tests that the entry's place is computed.
  options[2].pe32 = true;
  // Indexed by the value of Image, so the options above must keep the enum's order: 0 is kDll, 1
  // is kExe, 2 is kDll32.
  PeImageLayout layouts[3];
  std::string images[3];
  for (int i = 0; i < 3; ++i) images[i] = MakePeImage(options[i], &layouts[i]);
  // Only the name is formed and no such file is written, so there are no roots to read.
  const std::string unusable = dir_.path() + "/no-such-roots.pem";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeImageLayout& layout = layouts[static_cast<int>(c.image)];
    const std::string& image = images[static_cast<int>(c.image)];
    std::string file = c.signer == nullptr ? image : Sign(image, *c.signer, c.withIssuer, c.digest);
    // Sign gives an empty string on failure; stopping here keeps LayoutOf from reading offsets
    // that an empty file does not have.
    ASSERT_FALSE(file.empty());
    if (c.signer != nullptr) c.damage(file, LayoutOf(file, layout), layout);
    // Replaces the fixture's value for this row only and goes out of scope with the iteration.
    ScopedEnv roots("ORVIX_CODE_SIGNING_ROOTS", c.roots == Roots::kTestCa ? trusted_.certificate
                                                : c.roots == Roots::kOtherCa
                                                    ? untrusted_.certificate
                                                    : unusable);
    // DLL images are written under an .exe name too, since the check goes by content and not by
    // extension.
    const Outcome outcome = Check(dir_.Write("checked.exe", file));
    EXPECT_EQ(outcome.result, c.result) << std::hex << outcome.result;
    // A row with an empty name and a result other than TRUST_E_NOSIGNATURE would leave the signer
    // uncompared.
    if (c.signerName[0] != 0 || c.result == TRUST_E_NOSIGNATURE) {
      EXPECT_EQ(outcome.signer, c.signerName);
    }
  }
}

// Follows one state through its life: none without an action, then made, read, closed, and refused
// when it is used again.
TEST_F(Authenticode, StateKeepsTheSignerAndItsChainUntilClosed) {
  PeImageOptions options;
  options.fileVersion = std::array<std::uint16_t, 4>{1, 2, 3, 4};
  const std::u16string path = Dos(dir_.Write("signed.dll", Sign(MakePeImage(options), microsoft_)));

  WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;

  // Without a state action nothing is kept.
  EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
  // `data` was zeroed, so its action is WTD_STATEACTION_IGNORE and the handle must still be null.
  EXPECT_EQ(data.hWVTStateData, nullptr);

  data.dwStateAction = WTD_STATEACTION_VERIFY;
  ASSERT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
  // Kept in a variable of its own because the close clears the field, and the stale value is
  // needed at the end.
  HANDLE state = data.hWVTStateData;
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  ASSERT_NE(provider, nullptr);
  // The state refers to the caller's structure itself and not to a copy.
  EXPECT_EQ(provider->pWintrustData, &data);
  ASSERT_EQ(provider->csSigners, 1u);
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  ASSERT_NE(signer, nullptr);
  // With one signer, index 1 is already out of range; the next line asks for a counter-signer,
  // which is never available.
  EXPECT_EQ(WTHelperGetProvSignerFromChain(provider, 1, FALSE, 0), nullptr);
  EXPECT_EQ(WTHelperGetProvSignerFromChain(provider, 0, TRUE, 0), nullptr);
  // The signer and the root: the authority signs directly, without an intermediate.
  ASSERT_EQ(signer->csCertChain, 2u);
  EXPECT_EQ(signer->dwError, 0u);
  PCCERT_CONTEXT leaf = signer->pasCertChain[0].pCert;
  EXPECT_EQ(NameOf(leaf), u"Microsoft Corporation");
  EXPECT_EQ(NameOf(leaf, CERT_NAME_ISSUER_FLAG), u"Orvix Test Code Root");
  EXPECT_EQ(NameOf(signer->pasCertChain[1].pCert), u"Orvix Test Code Root");
  // The flags belong to the chain's last certificate, so the signer must not carry them here.
  EXPECT_FALSE(signer->pasCertChain[0].fTrustedRoot);
  EXPECT_TRUE(signer->pasCertChain[1].fTrustedRoot);
  EXPECT_TRUE(signer->pasCertChain[1].fSelfSigned);

  // Sizes as Windows counts them: the terminator included, the text cut to the buffer.
  EXPECT_EQ(CertGetNameStringW(leaf, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 22u);
  // Filled with letters so that a missing terminator would show: four places take text and the
  // fifth the zero.
  char16_t small[5] = {u'x', u'x', u'x', u'x', u'x'};
  EXPECT_EQ(CertGetNameStringW(leaf, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, small, 5), 5u);
  EXPECT_EQ(std::u16string(small), u"Micr");
  // Even an unknown type writes the terminator, which the next line confirms.
  EXPECT_EQ(CertGetNameStringW(leaf, 99, 0, nullptr, small, 5), 1u) << "unknown type: empty";
  EXPECT_EQ(small[0], 0);

  data.dwStateAction = WTD_STATEACTION_CLOSE;
  EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
  EXPECT_EQ(data.hWVTStateData, nullptr);
  // The old handle is only compared with the open ones, so asking about it does not touch freed
  // memory.
  EXPECT_EQ(WTHelperProvDataFromStateData(state), nullptr);
  // The first close set the handle to null, so this one has nothing to do and succeeds.
  EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0) << "closing nothing";
  // Plays a caller that kept a copy of the handle; it is no longer listed, so it must be refused
  // and not freed again.
  data.hWVTStateData = state;
  EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), E_INVALIDARG) << "closing twice";
}

// Each of 400 rounds changes up to four random bytes and demands that the result is a listed one,
// and that it is not 0 when a hashed byte differs. Changes elsewhere may still verify, for
// instance in the CheckSum.
TEST_F(Authenticode, RandomDamageToTheHashedBytesNeverVerifies) {
  PeImageLayout layout;
  PeImageOptions options;
  options.fileVersion = std::array<std::uint16_t, 4>{14, 44, 35211, 0};
  const std::string good = Sign(MakePeImage(options, &layout), microsoft_);
  ASSERT_FALSE(good.empty());
  const SignedLayout s = LayoutOf(good, layout);
  // E_OUTOFMEMORY is absent on purpose: WinVerifyTrust returns it for any exception, so one thrown
  // while parsing damaged data fails the test.
  const LONG known[] = {0,
                        TRUST_E_NOSIGNATURE,
                        TRUST_E_BAD_DIGEST,
                        CERT_E_UNTRUSTEDROOT,
                        CERT_E_CHAINING,
                        CERT_E_EXPIRED,
                        CERT_E_WRONG_USAGE,
                        TRUST_E_SUBJECT_FORM_UNKNOWN};
  test_support::XorShift random;
  const std::u16string path = Dos(dir_.path() + "/fuzz.dll");
  for (int i = 0; i < 400; ++i) {
    std::string file = good;
    bool hashedChanged = false;
    // Below(4) yields 0 to 3, hence one to four changes.
    const int changes = 1 + static_cast<int>(random.Below(4));
    for (int k = 0; k < changes; ++k) {
      // Half of the changes land in the certificate table.
      const std::size_t at = random.Below(2) == 0 ? random.Below(file.size())
                                                  : s.table + random.Below(file.size() - s.table);
      // The random byte can equal the old one. Comparing the two keeps such a change from counting
      // as damage.
      const char before = file[at];
      file[at] = static_cast<char>(random.Next());
      // Mirrors the gaps in the hash: 4 bytes of CheckSum, 8 of the directory entry, and the table
      // to the end of the file. It must be kept in step with ImageDigest.
      const bool excluded = (at >= s.checksum && at < s.checksum + 4) ||
                            (at >= s.securityEntry && at < s.securityEntry + 8) || at >= s.table;
      if (!excluded && file[at] != before) hashedChanged = true;
    }
    dir_.Write("fuzz.dll", file);
    const Outcome outcome = Check(path);
    EXPECT_NE(std::find(std::begin(known), std::end(known), outcome.result), std::end(known))
        << std::hex << outcome.result;
    if (hashedChanged) {
      EXPECT_NE(outcome.result, 0) << "iteration " << i;
    }
  }
}

// None of these files has a signature, so Check must find a state without a signer for each of
// them.
TEST(WinVerifyTrust, FilesThatCannotBeSignedAndBadArguments) {
  TempDir dir;
  struct Case {
    const char* name;
    // Without a value the file is not written at all, whereas an empty string makes an empty file.
    std::optional<std::string> content;
    std::string path;
    LONG result;
  };
  // The two missing rows differ in what is absent: the file itself, or a folder on the way to it.
  // An empty path stands for the temporary folder, which can be opened but has no PE headers.
  const Case cases[] = {
      {"unsigned image", MakePeImage(PeImageOptions{}), "plain.dll", TRUST_E_NOSIGNATURE},
      {"text", std::string("not an image"), "text.exe", TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"empty", std::string(), "empty.exe", TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"missing", std::nullopt, "missing.exe", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"missing folder", std::nullopt, "nowhere/missing.exe",
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"a folder", std::nullopt, "", TRUST_E_SUBJECT_FORM_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) dir.Write(c.path, *c.content);
    const Outcome outcome = Check(dir.path() + (c.path.empty() ? "" : "/" + c.path));
    EXPECT_EQ(outcome.result, c.result) << std::hex << outcome.result;
    EXPECT_EQ(outcome.signer, u"");
  }
  // The name is matched without regard to case, as Windows' file system does.
  dir.Write("Plain.DLL", MakePeImage(PeImageOptions{}));
  // A missing signature, and not a file error, proves that a file was found under the other
  // spelling.
  EXPECT_EQ(Check(dir.path() + "/PLAIN.dll").result, TRUST_E_NOSIGNATURE);

  const std::u16string path = Dos(dir.path() + "/plain.dll");
  WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  GUID other = action;
  // A single bit differs, which is enough to make it another action.
  other.Data1 ^= 1;
  EXPECT_EQ(WinVerifyTrust(nullptr, &other, &data), TRUST_E_PROVIDER_UNKNOWN);
  EXPECT_EQ(WinVerifyTrust(nullptr, nullptr, &data), TRUST_E_PROVIDER_UNKNOWN);
  EXPECT_EQ(WinVerifyTrust(nullptr, &action, nullptr), E_INVALIDARG);

  // Each entry spoils one field of a valid request. A cbStruct of 4 covers nothing beyond the size
  // field itself.
  const std::function<void(WINTRUST_DATA&, WINTRUST_FILE_INFO&)> bad[] = {
      [](WINTRUST_DATA& d, WINTRUST_FILE_INFO&) { d.cbStruct = 4; },
      [](WINTRUST_DATA& d, WINTRUST_FILE_INFO&) { d.dwUnionChoice = 2; },
      [](WINTRUST_DATA& d, WINTRUST_FILE_INFO&) { d.pFile = nullptr; },
      [](WINTRUST_DATA&, WINTRUST_FILE_INFO& f) { f.pcwszFilePath = nullptr; },
      [](WINTRUST_DATA&, WINTRUST_FILE_INFO& f) { f.pcwszFilePath = u""; },
      [](WINTRUST_DATA&, WINTRUST_FILE_INFO& f) { f.cbStruct = 4; },
      [](WINTRUST_DATA& d, WINTRUST_FILE_INFO&) { d.dwStateAction = 7; },
  };
  for (const auto& change : bad) {
    // Fresh copies keep the changes from adding up. `pFile` must point to the copied file
    // structure, or changes to `f` would not reach the call.
    WINTRUST_DATA d = data;
    WINTRUST_FILE_INFO f = file;
    d.pFile = &f;
    change(d, f);
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &d), E_INVALIDARG);
    // A refused request leaves no state, so the caller has nothing to close.
    EXPECT_EQ(d.hWVTStateData, nullptr);
  }
  // The unspoiled request still gets as far as the file, so the refusals above come from the
  // changes.
  EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), TRUST_E_NOSIGNATURE);

  // A state nobody made is refused, not freed.
  int notAState = 0;
  EXPECT_EQ(WTHelperProvDataFromStateData(&notAState), nullptr);
  EXPECT_EQ(WTHelperGetProvSignerFromChain(nullptr, 0, FALSE, 0), nullptr);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  data.hWVTStateData = &notAState;
  EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), E_INVALIDARG);
}

TEST(WinVerifyTrust, CertificateNamesOfBrokenCertificatesAreEmpty) {
  // A SEQUENCE header that announces 0xFFFF = 65535 bytes while only two follow, so parsing has to
  // stop at the end of the buffer.
  BYTE garbage[] = {0x30, 0x82, 0xFF, 0xFF, 0x01, 0x02};
  const CERT_CONTEXT contexts[] = {
      {X509_ASN_ENCODING, garbage, sizeof garbage},
      {X509_ASN_ENCODING, nullptr, 0},
  };
  for (const CERT_CONTEXT& context : contexts) {
    // Starts with a letter, so the zero found at index 0 must have been written by the call.
    char16_t name[8] = {u'x'};
    EXPECT_EQ(CertGetNameStringW(&context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 8), 1u);
    EXPECT_EQ(name[0], 0);
  }
  EXPECT_EQ(CertGetNameStringW(nullptr, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 1u);
}

// Callers show these results as text, so each code, including one made from a file error, needs a
// system message.
TEST(WinVerifyTrust, EveryResultHasAMessage) {
  for (LONG code : {TRUST_E_PROVIDER_UNKNOWN, TRUST_E_SUBJECT_FORM_UNKNOWN, TRUST_E_NOSIGNATURE,
                    CERT_E_EXPIRED, CERT_E_UNTRUSTEDROOT, CERT_E_CHAINING, CERT_E_WRONG_USAGE,
                    TRUST_E_BAD_DIGEST, E_INVALIDARG, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}) {
    SCOPED_TRACE(code);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function expects the address of this pointer, hence
    // the cast below, and the text must be freed with LocalFree.
    char* text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    // More than two characters, so a message made of nothing but a line ending would not pass.
    EXPECT_GT(n, 2u);
    if (text != nullptr) LocalFree(text);
  }
}

}  // namespace
