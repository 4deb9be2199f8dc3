// Settings of the build: the services' host names and the root certificate trusted for them.
// Each can be overridden from the environment for tests and local runs; the environment is read
// at every call.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The built-in trusted root, ISRG Root X1, as PEM text without a final newline.
std::string_view BuiltInRootCertificate();

// Targets of the three services: bare host names by default (the secure default port applies);
// ORVIX_UPDATE_HOST, ORVIX_AUTH_HOST and ORVIX_LOGGING_HOST replace them (e.g. "127.0.0.1:PORT").
std::string UpdateServiceHost();
std::string AuthServiceHost();
std::string LoggingServiceHost();

// Host of the crash-report service, which takes reports at "https://HOST/crashreports";
// ORVIX_CRASH_REPORT_HOST replaces it (e.g. "127.0.0.1:PORT").
std::string CrashReportHost();

// The PEM text of the root certificates trusted for the services: the built-in root, or the
// content of the file ORVIX_ROOT_CERTIFICATE names. An override that is not a regular file of at
// most 4 MiB, cannot be read, holds a zero byte or holds no PEM certificate gives
// NoTrustedRootCertificate(), never an empty text; a FIFO or a device is not waited on.
std::string TrustedRootCertificates();

// A non-empty text that holds no certificate: a TLS client given it as its roots trusts no server.
std::string_view NoTrustedRootCertificate();

// Roots HTTP downloads trust besides the system's store. Empty while ORVIX_ROOT_CERTIFICATE is
// unset; once it is set, what TrustedRootCertificates() gives, so local runs trust the local CA
// for downloads as for the services. An override that holds no certificate fails every download.
std::string DownloadRootCertificatesOverride();

// The two public DNS resolvers the downloads try in turn, each as its primary and secondary
// IPv4 address. ORVIX_DNS_RESOLVER_A and ORVIX_DNS_RESOLVER_B ("primary,secondary", each an IPv4
// address with an optional ":PORT") replace the built-in "1.1.1.1,1.0.0.1" and "8.8.8.8,8.8.4.4";
// any other value keeps the built-in pair.
struct DnsResolver {
  std::string primary;
  std::string secondary;
};
DnsResolver DnsResolverA();
DnsResolver DnsResolverB();

// The speed floor of HTTP downloads: a transfer that stays below LowSpeedLimit() bytes per second
// for LowSpeedTime() seconds ends with a time-out. Built in: 1024 bytes/s for 30 s.
// ORVIX_LOW_SPEED_LIMIT and ORVIX_LOW_SPEED_TIME replace them with a whole number of at most 9
// digits; 0 turns the floor off. Any other value keeps the built-in one.
long LowSpeedLimit();
long LowSpeedTime();

// The prime N of the SRP-6a group the password login uses (g = 2), as upper-case hexadecimal
// digits: the 2048-bit group of RFC 5054 (512 digits). ORVIX_SRP_GROUP_PRIME replaces it with the
// prime of a service that uses another group; an override that is not 1 to 1024 hexadecimal
// digits keeps the built-in prime. Lower-case digits of an override are given in upper case.
std::string SrpGroupPrime();

// Where the C++ runtime's installer is downloaded from: Microsoft's Visual C++ 2015-2022
// redistributable for x64. ORVIX_VCREDIST_URL replaces it.
std::string VcRedistDownloadUrl();

// The system library folder, searched after the executable's folder when a library's version
// resource is read: the absolute POSIX folder ORVIX_SYSTEM_LIBRARY_FOLDER names. Empty when unset
// (or not absolute): the layer's built-in folder, in which the C++ runtime is the system's own.
std::string SystemLibraryFolder();

// The program that runs Windows programs (PE images): the absolute path ORVIX_WINDOWS_RUNNER
// names, else "wine" when it is on PATH, else empty (PE images cannot be started).
std::string WindowsProgramRunner();

// The PEM text of the roots trusted for code signing: Microsoft's roots of Debian's
// ca-certificates, or the content of the file ORVIX_CODE_SIGNING_ROOTS names (read by the same
// rules as ORVIX_ROOT_CERTIFICATE; an unusable file gives NoTrustedRootCertificate()).
std::string CodeSigningRootCertificates();

// The signer a downloaded installer must be signed by (the subject's common name of the signing
// certificate): "Microsoft Corporation"; ORVIX_CODE_SIGNER_NAME replaces it.
std::string CodeSignerName();

}  // namespace platform
