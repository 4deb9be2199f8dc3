#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/settings.h"

#include <openssl/bn.h>
#include <openssl/srp.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using test_support::ScopedEnv;

// A folder of the test's own.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("orvix-settings") {}
};

constexpr char kIsrgRootFile[] = "/usr/share/ca-certificates/mozilla/ISRG_Root_X1.crt";

// Two certificate blocks; the text is taken as it is, newlines included.
const std::string kTwoCertificates =
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
    "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n";

TEST(SettingsTest, HostNamesHaveDefaultsAndEnvironmentOverrides) {
  struct Case {
    std::string (*get)();
    const char* variable;
    const char* builtIn;
  };
  const std::vector<Case> cases = {
      {platform::UpdateServiceHost, "ORVIX_UPDATE_HOST", "update.orvix.games"},
      {platform::AuthServiceHost, "ORVIX_AUTH_HOST", "auth.orvix.games"},
      {platform::LoggingServiceHost, "ORVIX_LOGGING_HOST", "logging.orvix.games"},
      {platform::CrashReportHost, "ORVIX_CRASH_REPORT_HOST", "crashreports.orvix.games"},
      {platform::VcRedistDownloadUrl, "ORVIX_VCREDIST_URL",
       "https://aka.ms/vs/17/release/vc_redist.x64.exe"},
      {platform::CodeSignerName, "ORVIX_CODE_SIGNER_NAME", "Microsoft Corporation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    {
      ScopedEnv unset(c.variable, std::nullopt);
      EXPECT_EQ(c.get(), c.builtIn);
    }
    {
      ScopedEnv empty(c.variable, "");
      EXPECT_EQ(c.get(), c.builtIn);
    }
    {
      ScopedEnv set(c.variable, "127.0.0.1:45123");
      EXPECT_EQ(c.get(), "127.0.0.1:45123");
      // Read at every call, not cached.
      setenv(c.variable, "localhost:1", 1);
      EXPECT_EQ(c.get(), "localhost:1");
    }
  }
}

TEST(SettingsTest, BuiltInRootIsIsrgRootX1WithoutFinalNewline) {
  std::string_view root = platform::BuiltInRootCertificate();
  EXPECT_EQ(root.size(), 1938u);
  EXPECT_TRUE(root.starts_with(
      "-----BEGIN CERTIFICATE-----\nMIIFazCCA1OgAwIBAgIRAIIQz7DSQONZRGPgu2OCiwAw"));
  EXPECT_TRUE(root.ends_with("\n-----END CERTIFICATE-----"));

  std::ifstream file(kIsrgRootFile, std::ios::binary);
  ASSERT_TRUE(file) << kIsrgRootFile;
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(std::string(root) + "\n", content.str());

  ScopedEnv unset("ORVIX_ROOT_CERTIFICATE", std::nullopt);
  EXPECT_EQ(platform::TrustedRootCertificates(), root);
  ScopedEnv empty("ORVIX_ROOT_CERTIFICATE", "");
  EXPECT_EQ(platform::TrustedRootCertificates(), root);
}

TEST(SettingsTest, RootOverrideFileReplacesTheBuiltInRoot) {
  TempDir dir;
  std::string path = dir.Write("ca.pem", kTwoCertificates);
  ScopedEnv variable("ORVIX_ROOT_CERTIFICATE", path);
  EXPECT_EQ(platform::TrustedRootCertificates(), kTwoCertificates);

  // The file is read at every call.
  dir.Write("ca.pem", "-----BEGIN CERTIFICATE-----\nMIID\n-----END CERTIFICATE-----");
  EXPECT_EQ(platform::TrustedRootCertificates(),
            "-----BEGIN CERTIFICATE-----\nMIID\n-----END CERTIFICATE-----");
}

// The system library folder and the runner are absolute paths or nothing: a relative one would
// depend on the folder the launcher happens to run in.
TEST(SettingsTest, SystemLibraryFolderAndWindowsProgramRunner) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/bin");
  std::filesystem::create_directories(dir.path() + "/plain");
  const std::string wine = dir.Write("bin/wine", "#!/bin/sh\n");
  chmod(wine.c_str(), 0755);
  dir.Write("plain/wine", "not executable");

  struct Case {
    const char* what;
    std::optional<std::string> folder, runner, path;
    std::string expectedFolder, expectedRunner;
  };
  const std::vector<Case> cases = {
      {"unset, no wine on PATH", std::nullopt, std::nullopt, dir.path() + "/plain", "", ""},
      {"unset, wine on PATH", std::nullopt, std::nullopt,
       "relative:" + dir.path() + "/plain:" + dir.path() + "/bin", "", wine},
      {"absolute settings", "/opt/system32", "/opt/runner", dir.path() + "/bin", "/opt/system32",
       "/opt/runner"},
      {"relative settings are ignored", "system32", "runner", dir.path() + "/bin", "", wine},
      {"empty settings are unset", "", "", dir.path() + "/plain", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv folder("ORVIX_SYSTEM_LIBRARY_FOLDER", c.folder);
    ScopedEnv runner("ORVIX_WINDOWS_RUNNER", c.runner);
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(platform::SystemLibraryFolder(), c.expectedFolder);
    EXPECT_EQ(platform::WindowsProgramRunner(), c.expectedRunner);
  }
}

// Built in: Microsoft's two roots of ca-certificates, as they are in their files; an override
// replaces them, and one that cannot be used trusts nothing.
TEST(SettingsTest, CodeSigningRootsAreMicrosoftsUnlessOverridden) {
  std::string builtIn;
  for (const char* name : {"Microsoft_RSA_Root_Certificate_Authority_2017.crt",
                           "Microsoft_ECC_Root_Certificate_Authority_2017.crt"}) {
    std::ifstream in(std::string("/usr/share/ca-certificates/mozilla/") + name);
    std::stringstream text;
    text << in.rdbuf();
    builtIn += text.str();
  }
  {
    ScopedEnv unset("ORVIX_CODE_SIGNING_ROOTS", std::nullopt);
    EXPECT_EQ(platform::CodeSigningRootCertificates(), builtIn);
  }
  TempDir dir;
  {
    ScopedEnv set("ORVIX_CODE_SIGNING_ROOTS", dir.Write("roots.pem", kTwoCertificates));
    EXPECT_EQ(platform::CodeSigningRootCertificates(), kTwoCertificates);
  }
  {
    ScopedEnv unusable("ORVIX_CODE_SIGNING_ROOTS", dir.Write("text.pem", "no certificate\n"));
    EXPECT_EQ(platform::CodeSigningRootCertificates(), platform::NoTrustedRootCertificate());
  }
}

// An override that cannot be used must neither fall back to an empty text (gRPC would then
// trust the system's roots) nor to the built-in root: it trusts nothing.
TEST(SettingsTest, UnusableRootOverrideTrustsNothing) {
  TempDir dir;
  std::string_view none = platform::NoTrustedRootCertificate();
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none.find("CERTIFICATE"), std::string_view::npos);

  struct Case {
    const char* what;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"missing file", dir.path() + "/missing.pem"},
      {"folder", dir.path()},
      {"empty file", dir.Write("empty.pem", "")},
      {"no certificate", dir.Write("text.pem", "just some text\n")},
      {"private key only",
       dir.Write("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n")},
      {"unterminated block", dir.Write("cut.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n")},
      {"end before begin",
       dir.Write("order.pem", "-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n")},
      // gRPC reads the roots as a C string: this one would be empty, the next one cut short.
      {"zero byte first", dir.Write("nul.pem", std::string(1, '\0') + kTwoCertificates)},
      {"zero byte inside",
       dir.Write("binary.pem", kTwoCertificates + std::string("\0\x01\xff", 3) + kTwoCertificates)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv variable("ORVIX_ROOT_CERTIFICATE", c.path);
    EXPECT_EQ(platform::TrustedRootCertificates(), none);
  }
}

// An override is read whole and at every call, so it must be a plain file of a bounded size: a
// FIFO without a writer would block the caller (the launcher's start-up) for good, and a huge
// file would be read into memory every time a channel is made.
TEST(SettingsTest, RootOverrideMustBeARegularFileOfAtMostFourMebibytes) {
  TempDir dir;
  const std::string none(platform::NoTrustedRootCertificate());
  constexpr std::size_t kLimit = 4u << 20;
  // Compared without printing: a failure would otherwise print megabytes.
  auto roots = [](const std::string& path) {
    ScopedEnv variable("ORVIX_ROOT_CERTIFICATE", path);
    return platform::TrustedRootCertificates();
  };

  // Padded with newlines after the certificates: exactly at the limit it is taken.
  std::string atLimit = kTwoCertificates + std::string(kLimit - kTwoCertificates.size(), '\n');
  std::string got = roots(dir.Write("limit.pem", atLimit));
  EXPECT_TRUE(got == atLimit) << got.size() << " bytes";
  got = roots(dir.Write("over.pem", atLimit + "\n"));
  EXPECT_TRUE(got == none) << got.size() << " bytes";

  // A sparse file of 64 MiB that begins with the certificates.
  std::string huge = dir.Write("huge.pem", kTwoCertificates);
  ASSERT_EQ(truncate(huge.c_str(), 64 << 20), 0);
  got = roots(huge);
  EXPECT_TRUE(got == none) << got.size() << " bytes";

  std::string fifo = dir.path() + "/fifo.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto fromFifo = std::async(std::launch::async, roots, fifo);
  if (fromFifo.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
    ADD_FAILURE() << "blocked opening a FIFO";
    // Let the blocked reader go: a writer that comes and leaves gives it an empty read.
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
  EXPECT_EQ(fromFifo.get(), none);
}

// Downloads keep the system's store until an override is set; then they trust what the services
// trust, an unusable override included (a text without certificates, never empty).
TEST(SettingsTest, DownloadRootsAreOverriddenOnlyWhenTheVariableIsSet) {
  TempDir dir;
  {
    ScopedEnv unset("ORVIX_ROOT_CERTIFICATE", std::nullopt);
    EXPECT_EQ(platform::DownloadRootCertificatesOverride(), "");
  }
  {
    ScopedEnv empty("ORVIX_ROOT_CERTIFICATE", "");
    EXPECT_EQ(platform::DownloadRootCertificatesOverride(), "");
  }
  {
    ScopedEnv set("ORVIX_ROOT_CERTIFICATE", dir.Write("ca.pem", kTwoCertificates));
    EXPECT_EQ(platform::DownloadRootCertificatesOverride(), kTwoCertificates);
  }
  {
    ScopedEnv unusable("ORVIX_ROOT_CERTIFICATE", dir.path() + "/missing.pem");
    EXPECT_EQ(platform::DownloadRootCertificatesOverride(), platform::NoTrustedRootCertificate());
  }
}

TEST(SettingsTest, DnsResolversHaveDefaultsAndWellFormedOverrides) {
  struct Case {
    std::optional<std::string> value;
    const char* primary;  // null: the built-in pair
    const char* secondary;
  };
  const std::vector<Case> cases = {
      {std::nullopt, nullptr, nullptr},
      {"", nullptr, nullptr},
      {"9.9.9.9,149.112.112.112", "9.9.9.9", "149.112.112.112"},
      {"127.0.0.1:5353,127.0.0.2", "127.0.0.1:5353", "127.0.0.2"},
      // Not two addresses: the built-in pair stays.
      {"9.9.9.9", nullptr, nullptr},
      {",9.9.9.9", nullptr, nullptr},
      {"9.9.9.9,", nullptr, nullptr},
      {",", nullptr, nullptr},
      {"1.2.3.4,5.6.7.8,9.9.9.9", nullptr, nullptr},
      // Not addresses with an optional port: the built-in pair stays.
      {"dns.example,9.9.9.9", nullptr, nullptr},
      {"9.9.9.9, 8.8.8.8", nullptr, nullptr},
      {"9.9.9,8.8.8.8", nullptr, nullptr},
      {"9.9.9.256,8.8.8.8", nullptr, nullptr},
      {"[::1]:53,8.8.8.8", nullptr, nullptr},
      {"9.9.9.9:,8.8.8.8", nullptr, nullptr},
      {"9.9.9.9:0,8.8.8.8", nullptr, nullptr},
      {"9.9.9.9:65536,8.8.8.8", nullptr, nullptr},
      {"9.9.9.9:53x,8.8.8.8", nullptr, nullptr},
      {"9.9.9.9:65535,8.8.8.8:1", "9.9.9.9:65535", "8.8.8.8:1"},
  };
  struct Resolver {
    platform::DnsResolver (*get)();
    const char* variable;
    const char* primary;
    const char* secondary;
  };
  for (const Resolver& r : {Resolver{platform::DnsResolverA, "ORVIX_DNS_RESOLVER_A", "1.1.1.1",
                                     "1.0.0.1"},
                            Resolver{platform::DnsResolverB, "ORVIX_DNS_RESOLVER_B", "8.8.8.8",
                                     "8.8.4.4"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.variable) + "=" + c.value.value_or("(unset)"));
      ScopedEnv variable(r.variable, c.value);
      platform::DnsResolver resolver = r.get();
      EXPECT_EQ(resolver.primary, c.primary != nullptr ? c.primary : r.primary);
      EXPECT_EQ(resolver.secondary, c.secondary != nullptr ? c.secondary : r.secondary);
    }
  }
}

TEST(SettingsTest, SrpGroupPrimeIsTheRfc5054GroupUnlessAWellFormedOverrideReplacesIt) {
  // OpenSSL carries the RFC 5054 groups itself: the built-in prime must be its 2048-bit one.
  const SRP_gN* group = SRP_get_default_gN("2048");
  ASSERT_NE(group, nullptr);
  char* expected = BN_bn2hex(group->N);
  const std::string rfc5054(expected);
  OPENSSL_free(expected);
  ASSERT_EQ(rfc5054.size(), 512u);
  ASSERT_TRUE(BN_is_word(group->g, 2));

  const std::string longest(1024, 'F');
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, rfc5054},
      {"", rfc5054},
      {"E3", "E3"},
      {"00ffab", "00FFAB"},
      {longest, longest},
      {longest + "F", rfc5054},
      {"0x1F", rfc5054},
      {"12 34", rfc5054},
      {"12G4", rfc5054},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv variable("ORVIX_SRP_GROUP_PRIME", c.value);
    EXPECT_EQ(platform::SrpGroupPrime(), c.expected);
  }
}

}  // namespace
