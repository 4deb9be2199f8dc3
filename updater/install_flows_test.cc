// The window's installation steps in process: the C++ runtime probe and the installer's signature
// check, the runtime's download and installation through the real worker loop against a local
// HTTPS server, the links with the uninstall entry, and the uninstallation. Every test runs with
// its own home, data, configuration and temporary folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ui/headless.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/registry.h"
#include "platform/win32/shell_link.h"
#include "platform/win32/text.h"
#include "platform/win32/wintrust.h"
#include "tests/services/http_file_servers.h"
#include "tests/services/local_services.h"
#include "tests/support/pe_fixture.h"
#include "updater/shortcuts.h"
#include "updater/vc_redist.h"
#include "updater/window_test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::ui::CapturedPageCall;
using test_support::ScopedEnv;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using window_test::Access;
using window_test::CountOf;
using window_test::UpdaterWindowTest;

using Calls = std::vector<CapturedPageCall>;

// ---- helpers

std::string ReadText(const std::string& path) {
  // A file that cannot be opened reads as an empty string, with no failure reported. The runtime
  // tests rely on this when they read the served installer in cases that never put one there.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, std::string_view text) {
  // Missing parent folders are made first, so a test can name a deep path in one call. An existing
  // file is emptied before writing, and the temporary stream closes at the end of its statement,
  // so the bytes are in the file before the next step runs.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::u16string DosPath(const std::string& posix) { return platform::PosixToDosPath(posix); }
std::string DosText(const std::string& posix) {
  return platform::Utf16ToUtf8Lossy(platform::PosixToDosPath(posix));
}

// A path that cannot be converted marks the calling test as failed but does not stop it: an EXPECT
// is used because an ASSERT cannot return from a function with a result.
NtPath NtPathOf(const std::string& posix) {
  NtPath path;
  ErrorInfo error;
  EXPECT_TRUE(path.AssignDosPath(DosPath(posix).c_str(), &error)) << posix;
  return path;
}

// `base` followed by folders of 50 characters (the last one shorter) to `length` characters.
std::string LongPath(const std::string& base, std::size_t length) {
  std::string path = base;
  // Each round needs room for a separator and at least one character, hence the + 2. From a base
  // of 40 to a length of 100, the first round adds "/" and 50 characters (91), the second "/" and
  // 8 (100). When just one character is left over, the result ends one short of `length`. Folders
  // of 50 characters also stay far below the file system's limit for a single name.
  while (path.size() + 2 <= length) {
    path += "/" + std::string(std::min<std::size_t>(50, length - path.size() - 1), 'd');
  }
  return path;
}

// "{key}" in `text` replaced by each value of `values`.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + key + "}";
    // The search resumes behind the inserted value, so a value that contains its own mark cannot
    // make the loop endless. Keys are handled in the map's order, and a value put in early is
    // still searched for the marks of later keys.
    for (std::size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// A text as the page receives it (a JavaScript string literal).
std::string PageText(std::string_view text) {
  // The expected text takes the same route as a real page argument, through a script value and the
  // JavaScript conversion. Quotes and backslashes, such as those of DOS paths, are therefore
  // escaped by the same code on both sides of a comparison.
  const std::u16string wide = platform::Utf8ToUtf16(text);
  ScriptValue value;
  window_test::SetText(value, wide);
  return platform::ui::ValueToJavaScript(value.value);
}

std::vector<std::string> ArgumentsOf(const Calls& calls, std::string_view function) {
  // The order of the calls is kept, so callers can compare whole sequences and not just sets.
  std::vector<std::string> arguments;
  for (const CapturedPageCall& call : calls) {
    if (call.function == function) arguments.push_back(call.argument);
  }
  return arguments;
}

std::vector<int> Statuses(const Calls& calls) {
  std::vector<int> statuses;
  for (const std::string& argument : ArgumentsOf(calls, "onStatusChanged")) {
    // An argument that is not a number makes std::stoi throw, which ends the test as failed
    // instead of passing over a malformed status call.
    statuses.push_back(std::stoi(argument));
  }
  return statuses;
}

bool HasStatus(const Calls& calls, int status) {
  const std::vector<int> statuses = Statuses(calls);
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// Every file below `folder`, relative, sorted; folders are left out.
std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  // A missing folder gives an empty list, just as an empty folder does. Tests that expect nothing
  // to have been made can compare the list directly; those that care about the folder itself check
  // it separately.
  if (!fs::exists(folder, error)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), folder).string());
  }
  // Directory iteration has no defined order, so the list is sorted to make it comparable with the
  // fixed lists in the test cases.
  std::sort(files.begin(), files.end());
  return files;
}

// The keys of a desktop entry's "[Desktop Entry]" group.
std::map<std::string, std::string> DesktopEntry(const std::string& path) {
  std::map<std::string, std::string> keys;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // The line is split at its first "=", so a value may contain further ones. The group's header
    // has no "=" and drops out. A file that is missing gives an empty map, which then differs from
    // any expected set of fields.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

// The uninstall entry in the current user's registry.
constexpr const WCHAR* kEntryKey =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorix: Kyvern";

bool EntryExists() {
  HKEY key = nullptr;
  // Any failure to open the key counts as no entry, not just a key that is missing.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kEntryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// One value of the entry as bytes; nullopt when it cannot be read.
std::optional<std::vector<BYTE>> EntryValue(const WCHAR* name, DWORD expectedType) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kEntryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = 0;
  DWORD size = 0;
  std::optional<std::vector<BYTE>> data;
  // The first query asks just for type and size, with no buffer. A value of another type is turned
  // down here, before anything is read, so a number stored as text does not pass for a number. The
  // second query then fills a buffer of exactly the reported size.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == expectedType) {
    data.emplace(size);
    if (RegQueryValueExW(key, name, nullptr, nullptr, data->data(), &size) != ERROR_SUCCESS) {
      data.reset();
    }
  }
  // The key is closed on this one path for found, missing and unreadable values alike; that is why
  // a failure above resets `data` instead of returning.
  RegCloseKey(key);
  return data;
}

std::optional<std::u16string> EntryText(const WCHAR* name) {
  const auto data = EntryValue(name, REG_SZ);
  // The size must hold at least the terminating zero and be a whole number of two-byte units.
  // Otherwise the "- 1" below would wrap for an empty value. Two characters stored with their zero
  // take 6 bytes: 6 / 2 - 1 gives a text of 2, and bytes 4 and 5 must be zero.
  if (!data || data->size() < 2 || data->size() % 2 != 0) return std::nullopt;
  std::u16string text(data->size() / 2 - 1, u'\0');
  std::memcpy(text.data(), data->data(), text.size() * 2);
  // Stored with its terminating zero.
  if ((*data)[data->size() - 1] != 0 || (*data)[data->size() - 2] != 0) return std::nullopt;
  return text;
}

std::optional<DWORD> EntryDword(const WCHAR* name) {
  const auto data = EntryValue(name, REG_DWORD);
  // The size is checked before the copy, so a value marked as a number but of another length is
  // refused instead of being read partly or past its end.
  if (!data || data->size() != sizeof(DWORD)) return std::nullopt;
  DWORD value = 0;
  std::memcpy(&value, data->data(), sizeof value);
  return value;
}

// A file's size, for the installation's size.
std::uint64_t FileSize(const std::string& path) { return fs::file_size(path); }

// ---- signing material, made once per run

struct Signing {
  // All the files named below lie in this folder. The one instance is held by a static in
  // SigningMaterial(), so the folder outlasts every test that uses a path from it.
  TempDir dir{"orvix-signing"};
  test_support::TestCertificate ca;       // trusted through ORVIX_CODE_SIGNING_ROOTS
  test_support::TestCertificate otherCa;  // never trusted
  std::string unsignedExe;
  std::string microsoft;        // by the trusted CA for "Microsoft Corporation"
  std::string anotherName;      // by the trusted CA for "Another Signer"
  std::string longerName;       // by the trusted CA for "Microsoft Corporation Ltd"
  std::string untrusted;        // by the other CA for "Microsoft Corporation"
  std::string changed;          // `microsoft` with a byte of its code changed
  // Stays false until every certificate and file has been made. REQUIRE_SIGNING checks it, so no
  // test runs with an empty path in place of a signed file.
  bool ok = false;
};

// Null when osslsigncode is missing; a failure to make the material fails the calling test.
const Signing* SigningMaterial() {
  // The static is filled by the first caller and then shared, because making keys and signing are
  // slow. The outcome is remembered too: without the tool every later call gets null again and is
  // skipped in the same way.
  static const std::unique_ptr<Signing> material = [] {
    if (!test_support::HaveOsslsigncode()) return std::unique_ptr<Signing>();
    auto s = std::make_unique<Signing>();
    const std::string& dir = s->dir.path();
    s->ca = test_support::MakeTestCertificateAuthority(dir, "ca", "Orvix Runtime Signing Root");
    s->otherCa = test_support::MakeTestCertificateAuthority(dir, "other-ca", "Orvix Other Root");
    test_support::PeImageOptions options;
    options.dll = false;
    options.fileVersion = {{14, 44, 35211, 0}};
    // A text that can be found again in the signed file; the altered copy below is made by
    // changing one of its letters.
    options.payload = "the installer's own work";
    s->unsignedExe = s->dir.Write("unsigned.exe", test_support::MakePeImage(options));
    // Issues a code signing certificate for `commonName` under `ca` and signs a copy of the
    // unsigned program with it. A failed step gives an empty path, which turns `ok` false at the
    // end. Since all copies come from one program, they differ in their signatures and not in what
    // they contain.
    const auto sign = [&](const test_support::TestCertificate& ca, const std::string& name,
                          const std::string& commonName) {
      const test_support::TestCertificate signer =
          test_support::MakeCodeSigningCertificate(dir, name, ca, commonName);
      const std::string out = dir + "/" + name + ".exe";
      if (!signer.ok() ||
          !test_support::SignPeFile(s->unsignedExe, out, signer.chain, signer.key)) {
        return std::string();
      }
      return out;
    };
    s->microsoft = sign(s->ca, "microsoft", "Microsoft Corporation");
    s->anotherName = sign(s->ca, "another", "Another Signer");
    s->longerName = sign(s->ca, "longer", "Microsoft Corporation Ltd");
    s->untrusted = sign(s->otherCa, "untrusted", "Microsoft Corporation");
    // One letter changes from "t" to "T" with the length kept, so the image still parses and still
    // carries its signature, but its digest no longer matches. If the text is not found, `changed`
    // stays empty and the material counts as not made.
    std::string changed = ReadText(s->microsoft);
    const std::size_t payload = changed.find("the installer's own work");
    if (payload != std::string::npos) {
      changed[payload] = 'T';
      s->changed = s->dir.Write("changed.exe", changed);
    }
    s->ok = s->ca.ok() && s->otherCa.ok() && !s->microsoft.empty() &&
            !s->anotherName.empty() && !s->longerName.empty() && !s->untrusted.empty() &&
            !s->changed.empty();
    return s;
  }();
  return material.get();
}

// This is a macro because both the skip and the assertion have to return from the test itself, and
// because it declares `s` in the caller's scope. A missing tool skips the test, while a tool that
// is there but fails makes it fail.
#define REQUIRE_SIGNING(s)                                                 \
  const Signing* s = SigningMaterial();                                    \
  if (s == nullptr) GTEST_SKIP() << "osslsigncode is not installed";       \
  ASSERT_TRUE(s->ok) << "the signing material could not be made, see " << s->dir.path()

// ---- the installed runtime's build

enum class Library { kUnset, kAbsent, kVersion, kNoVersionResource, kNotAnImage };

// `version` and `fileName` matter only to the kinds that write a file. `build` is not compared for
// kUnset, where the answer depends on the machine.
struct RuntimeProbeCase {
  const char* name;
  Library library;
  std::array<std::uint16_t, 4> version;
  const char* fileName;
  std::uint16_t build;
};
// Lets the test framework print a case by its name instead of as a dump of its bytes when a test
// fails.
void PrintTo(const RuntimeProbeCase& c, std::ostream* out) { *out << c.name; }

class RuntimeProbeTest : public testing::TestWithParam<RuntimeProbeCase> {};

// Each case fills an empty folder with at most one file, points the launcher's library setting at
// it and reads the build number. Unreadable, missing and version-less libraries all have to come
// back as 0 and not as an error.
TEST_P(RuntimeProbeTest, ReadsTheBuildOfTheLibraryTheSystemFinds) {
  const RuntimeProbeCase& c = GetParam();
  TempDir folder("orvix-system");
  ASSERT_FALSE(folder.path().empty());
  // The optional allows the setting to be made in either branch and still last until the end of
  // the test, when it is undone.
  std::optional<ScopedEnv> setting;
  if (c.library == Library::kUnset) {
    setting.emplace("ORVIX_SYSTEM_LIBRARY_FOLDER", std::nullopt);
  } else {
    setting.emplace("ORVIX_SYSTEM_LIBRARY_FOLDER", folder.path());
  }
  test_support::PeImageOptions options;
  // The options start without version information, so the two image cases differ only in whether a
  // file version was filled in.
  switch (c.library) {
    case Library::kUnset:
    case Library::kAbsent:
      break;
    case Library::kVersion:
      options.fileVersion = c.version;
      // A product version of its own: only the file version counts.
      options.productVersion = std::array<std::uint16_t, 4>{14, 0, 40000, 0};
      folder.Write(c.fileName, test_support::MakePeImage(options));
      break;
    case Library::kNoVersionResource:
      folder.Write(c.fileName, test_support::MakePeImage(options));
      break;
    case Library::kNotAnImage:
      // The text starts with the two letters that open every DOS and Windows program, so a look at
      // those alone would accept it. Reading has to go on into the headers and give up there.
      folder.Write(c.fileName, "MZ but nothing of an image after it");
      break;
  }

  const std::uint16_t build = GetInstalledVcRedistBuildNumber();

  // With the setting unset the real build is unknown to the test. It can only require one newer
  // than the newest build that would still be installed, which means that no download would start.
  if (c.library == Library::kUnset) {
    // The system's own runtime is in use.
    EXPECT_GT(build, kNewestVcRedistBuildToInstall);
  } else {
    EXPECT_EQ(build, c.build);
  }
}

// Builds 34432 and 34433 are neighbours, and the first is also the one that makes the update tests
// below fetch an installer, so the probe has to be exact to the last digit. In "BuildZero" the
// fourth part is 65535, which would show up if the wrong part were read; its result is the same 0
// that a missing library gives.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeProbeTest,
    testing::Values(
        RuntimeProbeCase{"Build34432", Library::kVersion, {14, 40, 34432, 0}, "msvcp140_1.dll",
                         34432},
        RuntimeProbeCase{"Build34433", Library::kVersion, {14, 40, 34433, 0}, "msvcp140_1.dll",
                         34433},
        // The third part, not the neighbouring ones.
        RuntimeProbeCase{"BuildAmongOtherLargeParts", Library::kVersion, {34440, 34441, 34432,
                         34442}, "msvcp140_1.dll", 34432},
        RuntimeProbeCase{"BuildZero", Library::kVersion, {14, 0, 0, 65535}, "msvcp140_1.dll", 0},
        RuntimeProbeCase{"NameInAnotherCase", Library::kVersion, {14, 40, 34433, 0},
                         "MSVCP140_1.DLL", 34433},
        // Once the folder is set the built-in runtime no longer answers.
        RuntimeProbeCase{"Absent", Library::kAbsent, {}, "", 0},
        RuntimeProbeCase{"NoVersionResource", Library::kNoVersionResource, {}, "msvcp140_1.dll",
                         0},
        RuntimeProbeCase{"NotAnImage", Library::kNotAnImage, {}, "msvcp140_1.dll", 0},
        RuntimeProbeCase{"SettingUnset", Library::kUnset, {}, "", 0}),
    [](const testing::TestParamInfo<RuntimeProbeCase>& p) { return p.param.name; });

// ---- the installer's signature

enum class Installer {
  // Each value selects one file of the signing material through InstallerFile().
  kUnsigned,
  kMicrosoft,
  kAnotherName,
  kLongerName,
  kUntrusted,
  kChanged,
  kMissing
};

struct SignatureCase {
  const char* name;
  Installer installer;
  const char* expectedSigner;  // ORVIX_CODE_SIGNER_NAME; null: the built-in name
  bool trusted;
  LONG result;  // the error's code when not trusted
};
void PrintTo(const SignatureCase& c, std::ostream* out) { *out << c.name; }

class InstallerSignatureTest : public testing::TestWithParam<SignatureCase> {};

std::string InstallerFile(const Signing& s, Installer installer) {
  switch (installer) {
    case Installer::kUnsigned:
      return s.unsignedExe;
    case Installer::kMicrosoft:
      return s.microsoft;
    case Installer::kAnotherName:
      return s.anotherName;
    case Installer::kLongerName:
      return s.longerName;
    case Installer::kUntrusted:
      return s.untrusted;
    case Installer::kChanged:
      return s.changed;
    case Installer::kMissing:
      // The folder exists and only the file does not, so the expected error is "file not found"
      // and not "path not found".
      return s.dir.path() + "/missing.exe";
  }
  // Reached only with a value outside the enumeration, since the switch above returns for each
  // named one.
  return {};
}

// One file and one signer setting go in, and the result, the reported method and the exact code
// are checked. The code matters because all refusals look alike otherwise.
TEST_P(InstallerSignatureTest, TrustsOnlyAValidSignatureByTheExpectedSigner) {
  const SignatureCase& c = GetParam();
  REQUIRE_SIGNING(s);
  // Just the first authority is made a trusted root. The second one never is, which is what makes
  // its otherwise proper signature for the right name fail.
  ScopedEnv roots("ORVIX_CODE_SIGNING_ROOTS", s->ca.certificate);
  // With no signer in the case the setting is removed and not merely left alone, so a value from
  // the surrounding environment cannot decide the result.
  ScopedEnv signer("ORVIX_CODE_SIGNER_NAME",
                   c.expectedSigner != nullptr ? std::optional<std::string>(c.expectedSigner)
                                               : std::nullopt);
  const std::u16string path = DosPath(InstallerFile(*s, c.installer));

  ErrorInfo error;
  const bool trusted = VerifyInstallerSignature(path.c_str(), &error);

  EXPECT_EQ(trusted, c.trusted);
  if (c.trusted) {
    // Success has to leave the error untouched, since callers can tell a failure by its method
    // being set.
    EXPECT_EQ(error.method, nullptr);
  } else {
    ASSERT_NE(error.method, nullptr);
    // The same method name is reported for a bad signature, a wrong signer and a missing file, so
    // only the code tells these apart. It is printed in hexadecimal on a mismatch because that is
    // how such codes are usually listed.
    EXPECT_STREQ(error.method, "WinVerifyTrust");
    EXPECT_EQ(error.code, c.result) << std::hex << static_cast<std::uint32_t>(error.code);
    EXPECT_NE(error.MessageText(), nullptr);
  }
}

// The last two cases belong together. With the setting at "Another Signer" that signature is
// accepted and the one for the built-in name is refused, so the setting replaces the built-in name
// and does not add to it. The longer name begins with the built-in one and would pass a comparison
// of beginnings.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerSignatureTest,
    testing::Values(
        SignatureCase{"Unsigned", Installer::kUnsigned, nullptr, false, TRUST_E_NOSIGNATURE},
        SignatureCase{"SignedAsMicrosoft", Installer::kMicrosoft, nullptr, true, 0},
        SignatureCase{"SignedByAnotherName", Installer::kAnotherName, nullptr, false,
                      CERT_E_CN_NO_MATCH},
        // The whole name, not a part of it.
        SignatureCase{"SignedByALongerName", Installer::kLongerName, nullptr, false,
                      CERT_E_CN_NO_MATCH},
        SignatureCase{"AuthorityNotTrusted", Installer::kUntrusted, nullptr, false,
                      CERT_E_UNTRUSTEDROOT},
        SignatureCase{"ChangedAfterSigning", Installer::kChanged, nullptr, false,
                      TRUST_E_BAD_DIGEST},
        SignatureCase{"Missing", Installer::kMissing, nullptr, false,
                      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        SignatureCase{"SettingNamesAnotherSigner", Installer::kAnotherName, "Another Signer", true,
                      0},
        SignatureCase{"SettingRefusesMicrosoft", Installer::kMicrosoft, "Another Signer", false,
                      CERT_E_CN_NO_MATCH}),
    [](const testing::TestParamInfo<SignatureCase>& p) { return p.param.name; });

// ---- the runtime's download and installation through the worker

enum class Fault {
  kNotFound,       // the server answers 404
  kStalled,        // the server takes the request and sends nothing
  kHostNotFound,   // the host's name does not resolve
  kTempIsAFile,    // the temporary folder names a file
  kTempTooLong,    // the temporary folder does not fit the launcher's buffer
  kNoRunner,       // nothing can run Windows programs
  kUnsigned,       // the installer carries no signature
};

// Selects where the expected error text comes from: the transfer library, the Win32 messages or
// the NT status messages.
enum class Text { kCurl, kWin32, kNtStatus };

struct RuntimeFailureCase {
  const char* name;
  Fault fault;
  // The complete sequence of status calls to the page, in order, with repeats.
  std::vector<int> statuses;
  std::int32_t reason;
  const char* method;
  // Held as a signed number, as the page receives it. The log's failure line shows the same 32
  // bits unsigned.
  std::int32_t code;
  Text text;
  // Pieces of the log; {url} is the download's address, {tmp} the temporary folder's DOS path
  // (with its separator) and {command} the installer's command line.
  std::vector<std::string> log;
  // How often the download is started. It also gives the expected value of the attempt counter, so
  // a case with retries has to set it.
  std::size_t downloads = 1;
};
void PrintTo(const RuntimeFailureCase& c, std::ostream* out) { *out << c.name; }

class RuntimeInstallTest : public UpdaterWindowTest,
                           public testing::WithParamInterface<RuntimeFailureCase> {
 protected:
  void SetUp() override {
    UpdaterWindowTest::SetUp();
    // The certificates come first because two later steps need them: the authority's certificate
    // is written to a file the launcher is told to trust, and the server is started with the same
    // set. Without that file the HTTPS downloads would fail for a reason the cases do not mean.
    ASSERT_TRUE(services::MakeTestCertificates("Orvix Runtime Test CA", &certificates_));
    env_.emplace_back("ORVIX_ROOT_CERTIFICATE",
                      home_.Write("server-ca.pem", certificates_.caCertificatePem));
    // The runtime in place is one build too old.
    test_support::PeImageOptions runtime;
    // Build 34432 is what makes the update decide to fetch the installer. The file has the name
    // the probe looks for, in the folder the library setting names, so the machine's own runtime
    // plays no part.
    runtime.fileVersion = {{14, 40, 34432, 0}};
    WriteText(System() + "/msvcp140_1.dll", test_support::MakePeImage(runtime));
    env_.emplace_back("ORVIX_SYSTEM_LIBRARY_FOLDER", System());
    fs::create_directories(Www());
    std::string error;
    ASSERT_TRUE(server_.Start(Www(), certificates_, &error)) << error;
  }

  std::string System() const { return Home() + "/system"; }
  std::string Www() const { return Home() + "/www"; }
  std::string Record() const { return Home() + "/runner-record"; }

  // Serves `file`'s bytes as the installer and returns its address.
  std::string Serve(const std::string& file) {
    // The file is copied under the server's folder, at the path the returned address names. The
    // test reads that copy again later to compare it with what the launcher saved.
    WriteText(Www() + "/vs/17/release/vc_redist.x64.exe", ReadText(file));
    return server_.BaseUrl() + "/vs/17/release/vc_redist.x64.exe";
  }

  // A runner for Windows programs that records its arguments and reports success.
  std::string RecordingRunner() {
    // The shell opens the record for writing before the command runs, so the file appears as soon
    // as the runner is started at all. Its absence is therefore proof that the installer was not
    // run.
    const std::string runner = Home() + "/runner.sh";
    WriteText(runner, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + Record() + "'\nexit 0\n");
    EXPECT_EQ(chmod(runner.c_str(), 0755), 0);
    return runner;
  }

  services::TestCertificates certificates_;
  services::FaultHttpServer server_;
  // A list builds each setting in place and never moves it when another is added. The settings
  // last as long as the fixture.
  std::list<ScopedEnv> env_;
};

// The update finds the runtime too old and fetches the installer; each fault ends the update with
// its failure record, the installer is never run, and the log tells what happened.
TEST_P(RuntimeInstallTest, FailureEndsTheUpdate) {
  // The switch prepares one fault and leaves all else in working order, the worker is then started
  // as for a real update, and the rest compares page calls, log and disk with the case.
  const RuntimeFailureCase& c = GetParam();
  std::string url;
  // The default folder works; only the two faults of the temporary folder replace it.
  std::string tmp = Home() + "/tmp";
  switch (c.fault) {
    case Fault::kNotFound:
      // Nothing is ever written under this name, so the server itself answers with 404.
      url = server_.BaseUrl() + "/vs/17/release/missing.exe";
      break;
    case Fault::kStalled:
      // The file does exist, so the download would succeed if the planner did not hold the answer
      // back. That leaves the silence as the one fault.
      WriteText(Www() + "/vc_redist.x64.exe", "never sent");
      url = server_.BaseUrl() + "/vc_redist.x64.exe";
      server_.SetPlanner([](const services::HttpRequestRecord&, std::size_t) {
        services::HttpResponsePlan plan;
        plan.silent = true;
        return plan;
      });
      // The limit is counted in ticks of the performance counter, so the counter's frequency is
      // exactly one second's worth. This also keeps the test short.
      Access::StallTimeout(W()) = Access::QpcFrequency(W());  // one second
      break;
    case Fault::kHostNotFound:
      // The top-level name "invalid" is reserved and never resolves, so the case needs no network
      // and cannot reach a real host.
      url = "https://orvix-test.invalid/vs/17/release/vc_redist.x64.exe";
      break;
    case Fault::kTempIsAFile:
      tmp = Home() + "/tmp-file";
      // The download succeeds here and the failure comes on saving, because nothing can be created
      // below a path that is a regular file.
      WriteText(tmp, "a file, not a folder");
      WriteText(Www() + "/vc_redist.x64.exe", "an installer");
      url = server_.BaseUrl() + "/vc_redist.x64.exe";
      break;
    case Fault::kTempTooLong:
      tmp = LongPath(Home(), 300);
      WriteText(Www() + "/vc_redist.x64.exe", "an installer");
      url = server_.BaseUrl() + "/vc_redist.x64.exe";
      break;
    case Fault::kNoRunner: {
      // A properly signed installer is needed here, since the signature is checked before the
      // program is started: an unsigned one would end with the other case's error. The braces
      // around the case are required because the macro declares a variable inside the switch.
      REQUIRE_SIGNING(s);
      env_.emplace_back("ORVIX_CODE_SIGNING_ROOTS", s->ca.certificate);
      url = Serve(s->microsoft);
      env_.emplace_back("ORVIX_WINDOWS_RUNNER", std::nullopt);
      // The search path is reduced to one empty folder and no runner is named, so a Wine installed
      // on the machine cannot be found.
      fs::create_directories(Home() + "/no-wine");
      env_.emplace_back("PATH", Home() + "/no-wine");
      break;
    }
    case Fault::kUnsigned: {
      test_support::PeImageOptions options;
      options.dll = false;
      url = Serve(home_.Write("unsigned.exe", test_support::MakePeImage(options)));
      // A working runner is provided on purpose. If the signature check let the file through, the
      // runner would leave its record and the last check of the test would fail.
      env_.emplace_back("ORVIX_WINDOWS_RUNNER", RecordingRunner());
      break;
    }
  }
  // Both settings are made before the worker starts, which is when the update begins to read them.
  env_.emplace_back("ORVIX_VCREDIST_URL", url);
  env_.emplace_back("TMPDIR", tmp);
  // Empty for the faults that serve no file at this place. It is compared only for the two that
  // do.
  const std::string served = ReadText(Www() + "/vs/17/release/vc_redist.x64.exe");
  const std::string saved = tmp + "/vcredist.exe";
  const std::string command = "\"" + DosText(saved) + "\" /install /norestart";

  Access::StartUpdateNowWorker(W());
  Calls calls;
  // The page calls made so far are collected while waiting, and the line after it takes those
  // still queued. Both parts are needed for the comparison of the complete status sequence below.
  ASSERT_TRUE(PumpUntil([&] { return HasStatus(calls, STATUS_UPDATE_FAILED); }, &calls));
  for (auto& call : Pump()) calls.push_back(std::move(call));

  EXPECT_EQ(Statuses(calls), c.statuses);
  EXPECT_EQ(W().GetStatus(), STATUS_UPDATE_FAILED);
  // The counter equals the number of downloads started: 1 for a failure that is not retried, 5
  // when the host's name cannot be resolved.
  EXPECT_EQ(Access::DnsAttempt(W()), static_cast<std::int32_t>(c.downloads));

  // The failure record, on the page and in the log.
  ErrorInfo expected;
  std::string details;
  // The texts are fetched from the same sources the launcher uses instead of being spelled out, so
  // a different wording in the library does not break the test. Only the 404 case has a response
  // to name; the other transfer failures show "(null)" there.
  switch (c.text) {
    case Text::kCurl:
      details = std::string(curl_easy_strerror(static_cast<CURLcode>(c.code))) +
                " ResponseCode: " +
                (c.fault == Fault::kNotFound ? "Not Found" : "(null)");
      break;
    case Text::kWin32:
      expected.SetWin32Error(c.method, static_cast<std::uint32_t>(c.code));
      details = expected.MessageText() != nullptr ? expected.MessageText() : "";
      break;
    case Text::kNtStatus:
      expected.SetNtStatus(c.method, c.code);
      details = expected.MessageText() != nullptr ? expected.MessageText() : "";
      break;
  }
  // The whole record is compared, so a second failure call, a changed field order or an extra
  // field would be noticed. Method and details pass through PageText() to get the same quoting as
  // on the page.
  EXPECT_THAT(ArgumentsOf(calls, "onUpdateFailure"),
              ElementsAre("{\"attemptedAction\":6,\"cannotProceedReason\":" +
                          std::to_string(c.reason) + ",\"failedMethod\":" + PageText(c.method) +
                          ",\"errorCode\":" + std::to_string(c.code) +
                          ",\"errorDetails\":" + PageText(details) + ",\"subject\":\"\"}"));
  const std::string log = log_.Text();
  // The code is printed unsigned in this line: the missing signature's -2146762496 appears here as
  // 2148204800, while the page and the more specific log lines keep the minus sign.
  EXPECT_THAT(log, HasSubstr("Update failed, attemptedAction: 6, cannotProceedReason: " +
                             std::to_string(c.reason) + ", failedMethod: " + c.method +
                             ", errorCode: " +
                             std::to_string(static_cast<std::uint32_t>(c.code)) +
                             ", errorDetails: "));
  EXPECT_THAT(log, HasSubstr("installed vcredist build number: 34432"));
  EXPECT_EQ(CountOf(log, "DEBUG: Downloading vc_redist."), c.downloads);
  // The finish is logged once for each start, for attempts that failed as well.
  EXPECT_EQ(CountOf(log, "DEBUG: Finished downloading vc_redist."), c.downloads);
  EXPECT_EQ(CountOf(log, "DEBUG: Failed to resolve DNS"),
            c.fault == Fault::kHostNotFound ? c.downloads : 0u);
  std::string tmpDos = DosText(tmp);
  // The logged folder ends in a separator, with the file name directly behind it. One is added
  // only if the converted path lacks it, so the pieces never contain a doubled one.
  if (tmpDos.back() != '\\') tmpDos += '\\';
  for (const std::string& piece : c.log) {
    EXPECT_THAT(log, HasSubstr(Fill(piece, {{"url", url}, {"tmp", tmpDos}, {"command", command}})));
  }
  // The download object has to be gone after every kind of failure, including those that happen
  // after the transfer itself succeeded.
  EXPECT_EQ(Access::VcRedistDownload(W()), nullptr);

  // What was saved, and that nothing ran.
  if (c.fault == Fault::kNoRunner || c.fault == Fault::kUnsigned) {
    // These two faults strike after saving, so the file must be on disk with exactly the served
    // bytes. For the others that reach the next branch no file may exist, not even a partial one.
    EXPECT_EQ(ReadText(saved), served);
  } else if (c.fault != Fault::kTempIsAFile) {
    std::error_code error;
    EXPECT_FALSE(fs::exists(saved, error));
  }
  EXPECT_FALSE(fs::exists(Record()));
}

// The log pieces stop at " / " because the error's text follows there, which the test takes from
// the library instead. The unresolved host lists the download status five times, once for each
// attempt, to match its count of 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeInstallTest,
    testing::Values(
        RuntimeFailureCase{"NotFound",
                           Fault::kNotFound,
                           {STATUS_DOWNLOADING_VCREDIST, STATUS_UPDATE_FAILED},
                           ErrorDownloadingFile,
                           "_onVcRedistDownloadComplete",
                           CURLE_HTTP_RETURNED_ERROR,
                           Text::kCurl,
                           {"Failed to download {url}: 22 / ", ", response code: 404 / Not Found"}},
        // The watchdog ends a download that receives nothing.
        RuntimeFailureCase{"ServerSendsNothing",
                           Fault::kStalled,
                           {STATUS_DOWNLOADING_VCREDIST, STATUS_UPDATE_FAILED},
                           ErrorDownloadingFile,
                           "_onVcRedistDownloadComplete",
                           CURLE_OPERATION_TIMEDOUT,
                           Text::kCurl,
                           {"_processCURL() failed, no data received for ",
                            "Failed to download {url}: 28 / "}},
        // Started again with every DNS server set, then the system's resolver; then it fails.
        RuntimeFailureCase{"HostNotFound",
                           Fault::kHostNotFound,
                           {STATUS_DOWNLOADING_VCREDIST, STATUS_DOWNLOADING_VCREDIST,
                            STATUS_DOWNLOADING_VCREDIST, STATUS_DOWNLOADING_VCREDIST,
                            STATUS_DOWNLOADING_VCREDIST, STATUS_UPDATE_FAILED},
                           ErrorDownloadingFile,
                           "_onVcRedistDownloadComplete",
                           CURLE_COULDNT_RESOLVE_HOST,
                           Text::kCurl,
                           {"Failed to download {url}: 6 / ", ", response code: 0 / (null)"},
                           5},
        RuntimeFailureCase{"TemporaryFolderIsAFile",
                           Fault::kTempIsAFile,
                           {STATUS_DOWNLOADING_VCREDIST, STATUS_UPDATE_FAILED},
                           UnableToSaveDataToDisk,
                           "NtCreateFile",
                           static_cast<std::int32_t>(STATUS_NOT_A_DIRECTORY),
                           Text::kNtStatus,
                           {"DEBUG: Saving downloaded vc_redist to {tmp}vcredist.exe.",
                            "Failed to save the downloaded vcredist, NtCreateFile returned error "
                            "code -1073741565 / "}},
        RuntimeFailureCase{"TemporaryFolderTooLong",
                           Fault::kTempTooLong,
                           {STATUS_DOWNLOADING_VCREDIST, STATUS_UPDATE_FAILED},
                           UnableToSaveDataToDisk,
                           "GetTempPathW",
                           ERROR_INSUFFICIENT_BUFFER,
                           Text::kWin32,
                           {"Failed to obtain temporary path, GetTempPathW returned error code "
                            "122 / "}},
        RuntimeFailureCase{"NoRunnerForWindowsPrograms",
                           Fault::kNoRunner,
                           {STATUS_DOWNLOADING_VCREDIST, STATUS_INSTALLING_VCREDIST,
                            STATUS_UPDATE_FAILED},
                           UnableToStartNewProcess,
                           "CreateProcessW",
                           ERROR_BAD_EXE_FORMAT,
                           Text::kWin32,
                           {"DEBUG: Saving downloaded vc_redist to {tmp}vcredist.exe.",
                            "DEBUG: Running {command} to install vc_redist.",
                            "Failed to run '{command}', CreateProcessW failed with 193 / "}},
        // Refused before the runner could see it.
        RuntimeFailureCase{"UnsignedInstaller",
                           Fault::kUnsigned,
                           {STATUS_DOWNLOADING_VCREDIST, STATUS_INSTALLING_VCREDIST,
                            STATUS_UPDATE_FAILED},
                           UnableToStartNewProcess,
                           "WinVerifyTrust",
                           TRUST_E_NOSIGNATURE,
                           Text::kWin32,
                           {"DEBUG: Running {command} to install vc_redist.",
                            "Failed to run '{command}', WinVerifyTrust failed with "
                            "-2146762496 / "}}),
    [](const testing::TestParamInfo<RuntimeFailureCase>& p) { return p.param.name; });

// ---- links and the uninstall entry

// The window with COM usable on the test's thread (as the worker has it) and the installation's
// paths below the test's data folder.
class LinksTest : public UpdaterWindowTest {
 protected:
  void SetUp() override {
    UpdaterWindowTest::SetUp();
    // Creating links goes through COM, which has to be initialised on the calling thread. The flag
    // set next makes TearDown() release it only if this succeeded, as the two calls must balance.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    comInitialised_ = true;
    // The launcher has to exist as a file, because CreateShortcuts makes nothing without it.
    WriteText(Launcher(), "installed launcher");
    ErrorInfo error;
    ASSERT_TRUE(ResolveInstallRoot(&Access::InstallRoot(W()), &error));
    ASSERT_EQ(Access::InstallRoot(W()).View(), u"\\??\\" + DosPath(Root()));
    SetInstalledLauncher(Launcher());
  }
  void TearDown() override {
    // COM is released last, after the base fixture has done its own cleaning up.
    UpdaterWindowTest::TearDown();
    if (comInitialised_) CoUninitialize();
  }

  std::string Root() const { return Home() + "/data/Orvix"; }
  std::string Launcher() const { return Root() + "/bin/orvix.exe"; }
  // This folder is spelled with a capital, while the tests put game data under "vantorix". On a
  // case-sensitive file system these are two folders, and both count towards the installation's
  // size.
  std::string Icon() const { return Root() + "/Vantorix/game.ico"; }
  std::string Programs() const { return Home() + "/data/applications"; }
  std::string Desktop() const { return Home() + "/Desktop"; }

  void SetInstalledLauncher(const std::string& posix) {
    Access::InstalledRunnerPath(W()) = NtPathOf(posix);
  }

  // The links made, as "programs/..." and "desktop/...".
  std::vector<std::string> Links() const {
    // Programs come before desktop and each part is sorted, so the expected lists have to follow
    // that order.
    std::vector<std::string> links;
    for (const std::string& file : FilesBelow(Programs())) links.push_back("programs/" + file);
    for (const std::string& file : FilesBelow(Desktop())) links.push_back("desktop/" + file);
    return links;
  }

  // The fields of a game link, or of the launcher's own, to `launcher`.
  std::map<std::string, std::string> GameLink(const std::string& name,
                                              const std::string& launcher) const {
    // All the fields are compared as one map, so a field too many fails as well as one that is
    // missing.
    return {{"Type", "Application"}, {"Name", name},   {"Comment", "Vantorix: Kyvern"},
            {"Exec", launcher},      {"Path", Root()}, {"Icon", Icon()},
            {"Terminal", "false"}};
  }
  std::map<std::string, std::string> LauncherLink(const std::string& launcher) const {
    // Unlike a game link this one has no comment, and it uses a generic icon name. It can
    // therefore be made before the game's own icon is installed.
    return {{"Type", "Application"}, {"Name", "Orvix"}, {"Exec", launcher},
            {"Path", Root()},        {"Icon", "application-x-executable"},
            {"Terminal", "false"}};
  }

  // The size of everything below the root in KiB, rounded up.
  DWORD RootKiB() const {
    std::uint64_t bytes = 0;
    for (const std::string& file : FilesBelow(Root())) bytes += FileSize(Root() + "/" + file);
    // The sum is rounded once and not file by file. With a launcher of 18 bytes, an icon of 3000
    // and data of 5000 that is 8018 bytes, and (8018 + 1023) / 1024 gives 8.
    return static_cast<DWORD>((bytes + 1023) / 1024);
  }

  void ExpectEntryFor(const std::string& launcher) const {
    // If the entry is missing, the assertion leaves only this helper; the calling test goes on and
    // is marked as failed.
    ASSERT_TRUE(EntryExists());
    EXPECT_EQ(EntryText(u"DisplayName"), u"Vantorix: Kyvern");
    EXPECT_EQ(EntryText(u"DisplayIcon"), DosPath(Icon()));
    EXPECT_EQ(EntryText(u"InstallLocation"), DosPath(Root()));
    // The path is quoted so that one with spaces stays a single argument, and the switch stands
    // outside the quotes.
    EXPECT_EQ(EntryText(u"UninstallString"), u"\"" + DosPath(launcher) + u"\" -uninstall");
    EXPECT_EQ(EntryDword(u"EstimatedSize"), RootKiB());
  }

  bool comInitialised_ = false;
};

enum class GameIcon { kNone, kEmpty, kPresent };

struct LinksCase {
  const char* name;
  GameIcon icon;
  bool desktopFolder;
  std::vector<std::string> links;
};
void PrintTo(const LinksCase& c, std::ostream* out) { *out << c.name; }

class LinksCaseTest : public LinksTest, public testing::WithParamInterface<LinksCase> {};

// The launcher's own link always; the game's links and the uninstall entry once the game's icon
// is there; the desktop link only where there is a desktop.
TEST_P(LinksCaseTest, MakesTheLinksTheInstallationHas) {
  const LinksCase& c = GetParam();
  if (c.icon != GameIcon::kNone) {
    // An icon file that exists but is empty has to count as not there, which is why the empty case
    // expects the same links as the case with no icon.
    WriteText(Icon(), c.icon == GameIcon::kPresent ? std::string(3000, 'i') : std::string());
  }
  // Gives the entry's size something more to count than the launcher and the icon, in another
  // folder of the root.
  WriteText(Root() + "/vantorix/data.pak", std::string(5000, 'd'));
  if (c.desktopFolder) fs::create_directories(Desktop());

  // True is expected in all the cases, including those that make just the launcher's own link. The
  // result does not say how many links there are.
  EXPECT_TRUE(Access::CreateShortcuts(W()));

  EXPECT_EQ(Links(), c.links);
  EXPECT_EQ(DesktopEntry(Programs() + "/Orvix/Orvix.desktop"), LauncherLink(Launcher()));
  if (c.icon == GameIcon::kPresent) {
    EXPECT_EQ(DesktopEntry(Programs() + "/Orvix/Vantorix.desktop"),
              GameLink("Vantorix", Launcher()));
    if (c.desktopFolder) {
      EXPECT_EQ(DesktopEntry(Desktop() + "/Vantorix Kyvern.desktop"),
                GameLink("Vantorix Kyvern", Launcher()));
    }
    ExpectEntryFor(Launcher());
  } else {
    EXPECT_FALSE(EntryExists());
  }
  // Links that are left out on purpose, for want of an icon or a desktop, must not be logged as
  // failures.
  EXPECT_THAT(log_.Text(), ::testing::Not(HasSubstr("Failed")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinksCaseTest,
    testing::Values(
        LinksCase{"NoGameIcon", GameIcon::kNone, true, {"programs/Orvix/Orvix.desktop"}},
        LinksCase{"EmptyGameIcon", GameIcon::kEmpty, true, {"programs/Orvix/Orvix.desktop"}},
        LinksCase{"GameIcon",
                  GameIcon::kPresent,
                  true,
                  {"programs/Orvix/Orvix.desktop", "programs/Orvix/Vantorix.desktop",
                   "desktop/Vantorix Kyvern.desktop"}},
        LinksCase{"GameIconWithoutDesktop",
                  GameIcon::kPresent,
                  false,
                  {"programs/Orvix/Orvix.desktop", "programs/Orvix/Vantorix.desktop"}}),
    [](const testing::TestParamInfo<LinksCase>& p) { return p.param.name; });

// A second run replaces every link and the entry: they name the launcher of the second run.
TEST_F(LinksTest, SecondRunReplacesTheLinksAndTheEntry) {
  WriteText(Icon(), "icon");
  fs::create_directories(Desktop());
  ASSERT_TRUE(Access::CreateShortcuts(W()));
  const std::vector<std::string> first = Links();
  // All three links have to be there after the first run, or the second would have nothing to
  // replace.
  ASSERT_EQ(first.size(), 3u);

  const std::string moved = Root() + "/bin/orvix-2.exe";
  // The second launcher is a real file, since a missing one would end the run without changes. It
  // also makes the root larger, so the check at the end shows that the entry's size is worked out
  // anew.
  WriteText(moved, "another installed launcher");
  SetInstalledLauncher(moved);
  EXPECT_TRUE(Access::CreateShortcuts(W()));

  // The same set of names means that the links were replaced where they stood and no further ones
  // were added.
  EXPECT_EQ(Links(), first);
  EXPECT_EQ(DesktopEntry(Programs() + "/Orvix/Orvix.desktop"), LauncherLink(moved));
  EXPECT_EQ(DesktopEntry(Programs() + "/Orvix/Vantorix.desktop"), GameLink("Vantorix", moved));
  EXPECT_EQ(DesktopEntry(Desktop() + "/Vantorix Kyvern.desktop"),
            GameLink("Vantorix Kyvern", moved));
  ExpectEntryFor(moved);
}

struct MissingLauncherCase {
  const char* name;
  const char* launcher;  // below the root; null: never set
  bool folder;           // a folder stands there
};
void PrintTo(const MissingLauncherCase& c, std::ostream* out) { *out << c.name; }

class MissingLauncherTest : public LinksTest,
                            public testing::WithParamInterface<MissingLauncherCase> {};

// Without the installed launcher nothing is made and nothing is logged.
TEST_P(MissingLauncherTest, MakesNothing) {
  const MissingLauncherCase& c = GetParam();
  // Icon and desktop are in place, so everything would be made if the launcher were found. The
  // fixture's own launcher file is still there too, which shows that it is not used as a
  // substitute.
  WriteText(Icon(), "icon");
  fs::create_directories(Desktop());
  if (c.launcher == nullptr) {
    Access::InstalledRunnerPath(W()) = NtPath();
  } else {
    // A folder at the launcher's path must not be taken for the launcher: it is not enough that
    // the path exists.
    if (c.folder) fs::create_directories(Root() + "/" + c.launcher);
    SetInstalledLauncher(Root() + "/" + c.launcher);
  }
  const std::string logBefore = log_.Text();

  EXPECT_FALSE(Access::CreateShortcuts(W()));

  EXPECT_THAT(Links(), IsEmpty());
  // Not even the Programs folder may be created, so the launcher has to be checked before any
  // folder is prepared.
  EXPECT_FALSE(fs::exists(Programs()));
  EXPECT_FALSE(EntryExists());
  EXPECT_EQ(log_.Text(), logBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingLauncherTest,
    testing::Values(MissingLauncherCase{"NeverSet", nullptr, false},
                    MissingLauncherCase{"NoSuchFile", "bin/gone.exe", false},
                    MissingLauncherCase{"AFolder", "bin/folder.exe", true}),
    [](const testing::TestParamInfo<MissingLauncherCase>& p) { return p.param.name; });

// Without the Programs folder nothing can be made: false, with the reason in the log.
TEST_F(LinksTest, ProgramsFolderThatDoesNotFitFails) {
  WriteText(Icon(), "icon");
  fs::create_directories(Desktop());
  // A name of 250 characters is still allowed by the file system, but with "/applications" behind
  // it the path is longer than the 260 characters of a Windows path buffer. The failure thus comes
  // from the length and not from a name that could not exist.
  const std::string data = Home() + "/" + std::string(250, 'd');
  ScopedEnv longData("XDG_DATA_HOME", data);

  EXPECT_FALSE(Access::CreateShortcuts(W()));

  EXPECT_THAT(log_.Text(), HasSubstr("SHGetSpecialFolderPath failed to obtain path to programs, "
                                     "SHGetSpecialFolderPath returned 206 / "));
  EXPECT_THAT(Links(), IsEmpty());
  // The path is refused before anything is created, so no part of the long folder is left on disk.
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(EntryExists());
}

enum class Blocker { kProgramsIsAFile, kGameLinkReadOnly, kLinkPathTooLong };

struct BlockedLinkCase {
  const char* name;
  Blocker blocker;
  std::vector<std::string> links;  // afterwards
  std::vector<std::string> log;    // {programs} is the Programs folder's DOS path
  std::vector<std::string> notLogged;
};
void PrintTo(const BlockedLinkCase& c, std::ostream* out) { *out << c.name; }

class BlockedLinkTest : public LinksTest, public testing::WithParamInterface<BlockedLinkCase> {};

// A link that cannot be made is logged and the others are still made, the entry too.
TEST_P(BlockedLinkTest, LogsItAndMakesTheRest) {
  const BlockedLinkCase& c = GetParam();
  WriteText(Icon(), "icon");
  fs::create_directories(Desktop());
  std::string readOnly;
  std::string programs = Programs();
  // Holds the changed data folder for the one case that needs it, until the test ends.
  std::optional<ScopedEnv> data;
  switch (c.blocker) {
    case Blocker::kProgramsIsAFile:
      WriteText(Programs(), "a file where the Programs folder belongs");
      break;
    case Blocker::kGameLinkReadOnly:
      readOnly = Programs() + "/Orvix/Vantorix.desktop";
      // The old link starts a recognisable program, "/old", so the check afterwards can tell
      // whether the link was left alone or written over.
      WriteText(readOnly, "[Desktop Entry]\nType=Application\nName=Vantorix\nExec=/old\n");
      ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
      break;
    case Blocker::kLinkPathTooLong:
      // The Programs folder fits, a link's path below it does not.
      data.emplace("XDG_DATA_HOME", LongPath(Home(), 235));
      programs = LongPath(Home(), 235) + "/applications";
      ASSERT_LT(DosText(programs).size(), 260u);
      // With a folder path of 235 characters the Programs path has 248, or 250 with its drive.
      // That is below 260, but the 16 characters of "\Orvix\Orvix.lnk" take it to 266. These two
      // assertions make sure that the case really lies between the limits.
      ASSERT_GE(DosText(programs).size() + sizeof("\\Orvix\\Orvix.lnk") - 1, 260u);
      break;
  }

  // Failed links do not change the result: it stays true and the log alone tells of them.
  EXPECT_TRUE(Access::CreateShortcuts(W()));

  // Links() cannot be used here, since it looks in the usual Programs folder and one case has
  // moved it.
  std::vector<std::string> links;
  for (const std::string& file : FilesBelow(programs)) links.push_back("programs/" + file);
  for (const std::string& file : FilesBelow(Desktop())) links.push_back("desktop/" + file);
  EXPECT_EQ(links, c.links);
  EXPECT_EQ(DesktopEntry(Desktop() + "/Vantorix Kyvern.desktop"),
            GameLink("Vantorix Kyvern", Launcher()));
  if (c.blocker == Blocker::kGameLinkReadOnly) {
    EXPECT_EQ(DesktopEntry(Programs() + "/Orvix/Orvix.desktop"), LauncherLink(Launcher()));
    // A link that could not be replaced keeps its old content and is neither deleted nor emptied.
    EXPECT_EQ(DesktopEntry(readOnly).at("Exec"), "/old");
  }
  ExpectEntryFor(Launcher());
  const std::string log = log_.Text();
  for (const std::string& piece : c.log) {
    EXPECT_THAT(log, HasSubstr(Fill(piece, {{"programs", DosText(programs)}})));
  }
  // Shows that the failure stays with the blocked links: the desktop link, and in one case the
  // launcher's own link, must not be mentioned.
  for (const std::string& piece : c.notLogged) EXPECT_THAT(log, ::testing::Not(HasSubstr(piece)));
}

// The expected codes are HRESULTs made from Win32 errors: -2147024893 is "path not found" and
// -2147024891 is "access denied". With a file in place of the Programs folder, creating the
// folders fails first and saving the link then fails too, so each link is logged twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockedLinkTest,
    testing::Values(
        BlockedLinkCase{"ProgramsFolderIsAFile",
                        Blocker::kProgramsIsAFile,
                        {"desktop/Vantorix Kyvern.desktop"},
                        {"Failed to create folders for {programs}\\Orvix\\Vantorix.lnk, "
                         "CreateDirectoryW returned 3 / ",
                         "Failed to create link to Vantorix, Save returned -2147024893 / ",
                         "Failed to create folders for {programs}\\Orvix\\Orvix.lnk, "
                         "CreateDirectoryW returned 3 / ",
                         "Failed to create link to Orvix, Save returned -2147024893 / "},
                        {"desktop link"}},
        BlockedLinkCase{"GameLinkReadOnly",
                        Blocker::kGameLinkReadOnly,
                        {"programs/Orvix/Orvix.desktop", "programs/Orvix/Vantorix.desktop",
                         "desktop/Vantorix Kyvern.desktop"},
                        {"Failed to create link to Vantorix, Save returned -2147024891 / "},
                        {"Failed to create folders", "desktop link", "link to Orvix"}},
        // Refused rather than cut to a name of another file.
        BlockedLinkCase{"LinkPathTooLong",
                        Blocker::kLinkPathTooLong,
                        {"desktop/Vantorix Kyvern.desktop"},
                        {"Failed to create link to Vantorix, swprintf_s returned 206 / ",
                         "Failed to create link to Orvix, swprintf_s returned 206 / "},
                        {"Failed to create folders", "desktop link"}}),
    [](const testing::TestParamInfo<BlockedLinkCase>& p) { return p.param.name; });

// Each failing step of a link names itself with its HRESULT; nothing is left behind.
struct LinkStepCase {
  const char* name;
  // Null stands for the ordinary target that the test builds itself.
  const char16_t* target;
  const char16_t* workingDirectory;
  const char16_t* icon;
  bool linkFolderExists;
  bool comOnThread;
  const char* step;  // null: made
  HRESULT result;
};
void PrintTo(const LinkStepCase& c, std::ostream* out) { *out << c.name; }

class LinkStepTest : public testing::TestWithParam<LinkStepCase> {};

TEST_P(LinkStepTest, ReportsTheFailedStep) {
  const LinkStepCase& c = GetParam();
  TempDir dir("orvix-link");
  ASSERT_FALSE(dir.path().empty());
  const std::string folder = dir.path() + (c.linkFolderExists ? "" : "/missing");
  const std::u16string link = DosPath(folder + "/Game.lnk");
  const std::u16string target = DosPath("/opt/game/orvix.exe");

  // The results are copied into these locals because the error lives on the other thread and is
  // gone after the join. All checks are made afterwards on the test's own thread.
  bool made = false;
  std::string method;
  std::int32_t code = 0;
  bool message = false;
  // On a thread of its own, which initialises COM only when the case says so.
  std::thread([&] {
    // Releasing is tied to an initialisation that succeeded. In the case without COM neither call
    // is made, and the link has to fail at its very first step.
    const bool com = c.comOnThread && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ErrorInfo error;
    made = CreateShortcut(c.target != nullptr ? c.target : target.c_str(), c.workingDirectory,
                          link.c_str(), c.icon, u"A game", &error);
    method = error.method != nullptr ? error.method : "";
    code = error.code;
    message = error.MessageText() != nullptr;
    if (com) CoUninitialize();
  }).join();

  if (c.step == nullptr) {
    EXPECT_TRUE(made);
    EXPECT_EQ(method, "");
    // The link is asked for as "Game.lnk" but is found as "Game.desktop", with the target turned
    // back into a POSIX path.
    EXPECT_EQ(DesktopEntry(folder + "/Game.desktop").at("Exec"), "/opt/game/orvix.exe");
  } else {
    EXPECT_FALSE(made);
    EXPECT_EQ(method, c.step);
    EXPECT_EQ(code, c.result) << std::hex << static_cast<std::uint32_t>(code);
    EXPECT_TRUE(message);
    // The folder has to be empty after a failure at any step, the late ones included, so a
    // half-made link is never left for the user to find.
    EXPECT_THAT(FilesBelow(dir.path()), IsEmpty());
  }
}

// Each failing case spoils a single input and keeps the rest as in "Made", so the reported step
// can only come from that input. The target with "=" is refused because a desktop entry's program
// path may not contain one, and the paths on C: fail where those on Z: are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkStepTest,
    testing::Values(
        LinkStepCase{"Made", nullptr, u"Z:\\opt\\game", u"Z:\\opt\\game\\game.ico", true, true,
                     nullptr, S_OK},
        LinkStepCase{"ComNotInitialised", nullptr, u"Z:\\opt\\game", u"Z:\\opt\\game\\game.ico",
                     true, false, "CoCreateInstance", CO_E_NOTINITIALIZED},
        LinkStepCase{"TargetADesktopEntryCannotHold", u"Z:\\opt\\a=b.exe", u"Z:\\opt\\game",
                     u"Z:\\opt\\game\\game.ico", true, true, "SetPath", E_INVALIDARG},
        LinkStepCase{"WorkingDirectoryOnAnotherDrive", nullptr, u"C:\\Games",
                     u"Z:\\opt\\game\\game.ico", true, true, "SetWorkingDirectory",
                     E_INVALIDARG},
        LinkStepCase{"IconOnAnotherDrive", nullptr, u"Z:\\opt\\game", u"C:\\game.ico", true,
                     true, "SetIconLocation", E_INVALIDARG},
        LinkStepCase{"LinkFolderMissing", nullptr, u"Z:\\opt\\game", u"Z:\\opt\\game\\game.ico",
                     false, true, "Save", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)}),
    [](const testing::TestParamInfo<LinkStepCase>& p) { return p.param.name; });

// ---- uninstallation

// The walk's callbacks: a file that cannot be deleted stops it, a folder never does, and a
// folder's failure leaves no error behind.
TEST(UninstallWalkTest, FilesStopTheWalkFoldersDoNot) {
  TempDir dir("orvix-walk");
  ASSERT_FALSE(dir.path().empty());
  // The file is made read-only to show that the callback deletes such files too.
  WriteText(dir.path() + "/read-only.txt", "kept safe");
  ASSERT_EQ(chmod((dir.path() + "/read-only.txt").c_str(), 0444), 0);
  WriteText(dir.path() + "/full/file.txt", "content");
  fs::create_directories(dir.path() + "/empty");

  struct Step {
    const char* path;
    bool folder;
    bool goOn;
    bool errorLeft;
    bool existsAfter;
  };
  // The steps cover both sides of each rule. A missing file stops the walk and leaves an error,
  // while a missing folder does neither. The folder that still holds a file survives and the walk
  // goes on, which lets a real uninstallation finish around it.
  for (const Step& step : {Step{"/read-only.txt", false, true, false, false},
                           Step{"/never-there.txt", false, false, true, false},
                           Step{"/full", true, true, false, true},
                           Step{"/empty", true, true, false, false},
                           Step{"/never-there", true, true, false, false}}) {
    SCOPED_TRACE(step.path);
    const NtPath path = NtPathOf(dir.path() + step.path);
    ErrorInfo error;
    const bool goOn = step.folder ? DeleteDirectoryIgnoringErrors(path, &error)
                                  : DeleteFileCallback(path, 0, &error);
    EXPECT_EQ(goOn, step.goOn);
    EXPECT_EQ(error.method != nullptr, step.errorLeft);
    EXPECT_EQ(fs::exists(dir.path() + step.path), step.existsAfter);
  }
}

// Another handle on a folder, without delete sharing, for the scope.
class HeldFolder {
 public:
  explicit HeldFolder(const std::string& posix) : path_(NtPathOf(posix)) {
    OBJECT_ATTRIBUTES attributes;
    // The attributes keep a pointer to the name and do not copy it, so the path is a member that
    // exists before the folder is opened.
    InitializeObjectAttributes(&attributes, &path_, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    // Delete sharing is missing from the sharing flags, so a later attempt to open the folder for
    // deletion is refused while this handle is open.
    status_ = NtOpenFile(&handle_, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_DIRECTORY_FILE);
  }
  ~HeldFolder() {
    // Only a handle that was really opened is closed. Copying is ruled out below because two
    // owners would close the same one.
    if (NT_SUCCESS(status_)) NtClose(handle_);
  }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  bool held() const { return NT_SUCCESS(status_); }

 private:
  NtPath path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  // Negative values count as failures, so the object is not held until the open call has
  // succeeded.
  NTSTATUS status_ = -1;
};

enum class Tree { kAbsent, kReadOnlyFilesAndFolders, kFolderHeld };

struct UninstallCase {
  const char* name;
  Tree tree;
  std::vector<std::string> left;  // below the root afterwards, folders included; empty: gone
};
void PrintTo(const UninstallCase& c, std::ostream* out) { *out << c.name; }

class UninstallTest : public LinksTest, public testing::WithParamInterface<UninstallCase> {
 protected:
  // Everything below the root, folders included.
  std::vector<std::string> Entries() const {
    std::vector<std::string> entries;
    std::error_code error;
    // With no root the iteration reports an error through `error` and yields nothing, so an absent
    // installation compares equal to an empty list.
    for (const auto& entry : fs::recursive_directory_iterator(Root(), error)) {
      entries.push_back(fs::relative(entry.path(), Root()).string());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }

  // Runs the uninstallation; the page calls it made.
  Calls Uninstall() {
    Access::Uninstall(W());
    return Pump();
  }
};

// Run from outside the installation (the test executable), the uninstallation deletes in place
// and completes; only a folder that cannot be removed stays, which is no failure.
TEST_P(UninstallTest, DeletesTheInstallationInPlace) {
  const UninstallCase& c = GetParam();
  // Declared outside the switch so that the folder stays open during the uninstallation and the
  // checks after it.
  std::optional<HeldFolder> held;
  switch (c.tree) {
    case Tree::kAbsent:
      // The fixture has already written a launcher, so the root has to be removed again to get the
      // case of nothing installed.
      fs::remove_all(Root());
      break;
    case Tree::kReadOnlyFilesAndFolders:
      WriteText(Root() + "/Vantorix/game.ico", "icon");
      WriteText(Root() + "/vantorix/data/deep/read-only.pak", "data");
      ASSERT_EQ(chmod((Root() + "/vantorix/data/deep/read-only.pak").c_str(), 0444), 0);
      // The launcher is made read-only too, so the protected files are not limited to the game's
      // data.
      ASSERT_EQ(chmod(Launcher().c_str(), 0555), 0);
      fs::create_directories(Root() + "/cache/empty");
      break;
    case Tree::kFolderHeld:
      fs::create_directories(Root() + "/cache/held");
      WriteText(Root() + "/cache/piece.bin", "piece");
      held.emplace(Root() + "/cache/held");
      ASSERT_TRUE(held->held());
      break;
  }
  // Cleared so that the check at the end means something: a value found there afterwards could
  // only have been set by the uninstallation handing over to a copy.
  Access::InstalledRunnerPath(W()) = NtPath();

  const Calls calls = Uninstall();

  // The run has to finish with "complete" in all three cases, the one with a folder left behind
  // included, and it may report no status besides these two.
  EXPECT_THAT(Statuses(calls), ElementsAre(STATUS_UNINSTALLING, STATUS_UNINSTALL_COMPLETE));
  EXPECT_EQ(W().GetStatus(), STATUS_UNINSTALL_COMPLETE);
  EXPECT_THAT(ArgumentsOf(calls, "setUninstallError"), IsEmpty());
  // The root must be gone exactly when the case expects nothing to be left.
  EXPECT_EQ(fs::exists(Root()), !c.left.empty());
  EXPECT_EQ(Entries(), c.left);
  // No copy took over.
  EXPECT_EQ(Access::InstalledRunnerPath(W()).Buffer, nullptr);
  EXPECT_FALSE(fs::exists(Home() + "/tmp/orvix_setup.exe"));
}

// In the last case "cache" stays because the held folder is still inside it, but "piece.bin" next
// to it is gone. One folder that resists does not keep the files around it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UninstallTest,
    testing::Values(UninstallCase{"RootAbsent", Tree::kAbsent, {}},
                    UninstallCase{"ReadOnlyFilesAndFolders", Tree::kReadOnlyFilesAndFolders, {}},
                    UninstallCase{"FolderThatCannotBeRemoved",
                                  Tree::kFolderHeld,
                                  {"cache", "cache/held"}}),
    [](const testing::TestParamInfo<UninstallCase>& p) { return p.param.name; });

// The uninstallation takes the entry and every link the launcher makes with it, and nothing
// else: a file of someone else's keeps its folder.
TEST_F(LinksTest, UninstallRemovesTheEntryAndTheLinks) {
  WriteText(Icon(), "icon");
  fs::create_directories(Desktop());
  ASSERT_TRUE(Access::CreateShortcuts(W()));
  ASSERT_TRUE(EntryExists());
  // Names the launcher also removes, and files it must leave.
  WriteText(Programs() + "/Orvix/Vantorix Kyvern.desktop", "[Desktop Entry]\n");
  // CreateShortcuts makes no link of this name on the desktop. The uninstallation is expected to
  // go by its own list of names in both places, so this file is removed although the run above did
  // not create it.
  WriteText(Desktop() + "/Orvix.desktop", "[Desktop Entry]\n");
  WriteText(Desktop() + "/Other.desktop", "[Desktop Entry]\n");
  WriteText(Programs() + "/Other.desktop", "[Desktop Entry]\n");

  Access::Uninstall(W());
  const Calls calls = Pump();

  EXPECT_THAT(Statuses(calls), ElementsAre(STATUS_UNINSTALLING, STATUS_UNINSTALL_COMPLETE));
  EXPECT_THAT(ArgumentsOf(calls, "setUninstallError"), IsEmpty());
  EXPECT_FALSE(fs::exists(Root()));
  EXPECT_FALSE(EntryExists());
  // The two foreign links stay even though they lie in the same folders and are of the same kind,
  // so removal goes by name and not by file type.
  EXPECT_THAT(Links(), ElementsAre("programs/Other.desktop", "desktop/Other.desktop"));
  // The launcher's own subfolder goes once it is empty, while the Programs folder around it stays
  // because of the other link.
  EXPECT_FALSE(fs::exists(Programs() + "/Orvix"));
}

TEST_F(LinksTest, UninstallKeepsTheProgramsSubfolderThatHoldsOtherFiles) {
  // No icon is written here, so the launcher's own link is the only one made and the only one to
  // be removed.
  fs::create_directories(Desktop());
  ASSERT_TRUE(Access::CreateShortcuts(W()));
  WriteText(Programs() + "/Orvix/notes.txt", "someone else's");

  Access::Uninstall(W());
  const Calls calls = Pump();

  EXPECT_THAT(Statuses(calls), ElementsAre(STATUS_UNINSTALLING, STATUS_UNINSTALL_COMPLETE));
  // The link is gone and the foreign file remains, which keeps the subfolder in place; the
  // statuses show that this does not count as a failure.
  EXPECT_THAT(Links(), ElementsAre("programs/Orvix/notes.txt"));
}

}  // namespace
