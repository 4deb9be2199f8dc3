// PE images and code signing for tests: a small but valid x64 (PE32+) or x86 (PE32) image with
// an optional version resource, a test certificate authority with code-signing certificates made
// by the `openssl` command, and signing through `osslsigncode`. Header-only, no libraries needed.
//
//   test_support::PeImageOptions options;
//   options.fileVersion = std::array<std::uint16_t, 4>{14, 29, 34433, 0};
//   std::string image = test_support::MakePeImage(options);
//
//   test_support::TempDir dir;
//   auto ca = test_support::MakeTestCertificateAuthority(dir.path(), "ca", "Orvix Test Root");
//   auto signer = test_support::MakeCodeSigningCertificate(dir.path(), "ms", ca,
//                                                          "Microsoft Corporation");
//   if (!test_support::SignPeFile(input, output, signer.chain, signer.key)) GTEST_SKIP();
//
// Trust the CA by pointing ORVIX_CODE_SIGNING_ROOTS at `ca.certificate`.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_support {

struct PeImageOptions {
  // The file version's parts (major, minor, build, revision). None: no resource section.
  std::optional<std::array<std::uint16_t, 4>> fileVersion;
  // The product version; none: the file version.
  std::optional<std::array<std::uint16_t, 4>> productVersion;
  bool dll = true;      // else an executable (console subsystem)
  bool pe32 = false;    // a 32-bit x86 image (PE32) instead of x64 (PE32+)
  std::string payload;  // extra bytes at the end of the code section
};

// Where MakePeImage put things (file offsets), for tests that damage an image on purpose.
struct PeImageLayout {
  std::size_t peOffset = 0;         // "PE\0\0"
  std::size_t optionalHeader = 0;   // the optional header (magic 0x20B, or 0x10B for PE32)
  std::size_t dataDirectories = 0;  // DataDirectory[0]; NumberOfRvaAndSizes is just before it
  std::size_t sectionTable = 0;
  std::size_t textOffset = 0;      // raw data of .text
  std::size_t resourceOffset = 0;  // raw data of .rsrc (0 without one)
  std::uint32_t resourceRva = 0;
  std::size_t versionOffset = 0;  // the VS_VERSIONINFO block (0 without one)
  std::size_t versionSize = 0;
};

namespace pe_detail {

inline void Put16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void Put64(std::string& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::size_t AlignUp(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

inline std::string Wide(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  out.append(2, '\0');  // terminator
  return out;
}

// One block of a version resource: header, key, value, then the children, each 4-aligned
// relative to the resource's start (`out` starts 4-aligned).
struct Block {
  std::u16string key;
  bool text = false;
  std::string value;  // bytes; for text the UTF-16 with terminator
  std::vector<Block> children;
};

inline void Emit(std::string& out, const Block& block) {
  const std::size_t start = out.size();
  out.append(6, '\0');
  out += Wide(block.key);
  out.resize(AlignUp(out.size(), 4), '\0');
  out += block.value;
  for (const Block& child : block.children) {
    out.resize(AlignUp(out.size(), 4), '\0');
    Emit(out, child);
  }
  Put16(out, start, static_cast<std::uint16_t>(out.size() - start));
  Put16(out, start + 2,
        static_cast<std::uint16_t>(block.text ? block.value.size() / 2 : block.value.size()));
  Put16(out, start + 4, block.text ? 1 : 0);
}

inline std::u16string VersionText(const std::array<std::uint16_t, 4>& v) {
  std::string ascii = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
                      std::to_string(v[2]) + "." + std::to_string(v[3]);
  return std::u16string(ascii.begin(), ascii.end());
}

inline std::string VersionInfo(const std::array<std::uint16_t, 4>& file,
                               const std::array<std::uint16_t, 4>& product, bool dll) {
  std::string fixed(52, '\0');
  Put32(fixed, 0, 0xFEEF04BD);
  Put32(fixed, 4, 0x00010000);
  Put32(fixed, 8, (std::uint32_t{file[0]} << 16) | file[1]);
  Put32(fixed, 12, (std::uint32_t{file[2]} << 16) | file[3]);
  Put32(fixed, 16, (std::uint32_t{product[0]} << 16) | product[1]);
  Put32(fixed, 20, (std::uint32_t{product[2]} << 16) | product[3]);
  Put32(fixed, 24, 0x3F);         // flags mask
  Put32(fixed, 32, 0x00040004);   // NT, Windows32
  Put32(fixed, 36, dll ? 2 : 1);  // DLL or application
  Block table{u"040904B0", true, "", {}};
  table.children.push_back({u"CompanyName", true, Wide(u"Orvix Test Fixtures"), {}});
  table.children.push_back({u"FileVersion", true, Wide(VersionText(file)), {}});
  table.children.push_back({u"ProductVersion", true, Wide(VersionText(product)), {}});
  std::string translation(4, '\0');
  Put16(translation, 0, 0x0409);
  Put16(translation, 2, 0x04B0);
  Block root{u"VS_VERSION_INFO", false, fixed, {}};
  root.children.push_back({u"StringFileInfo", true, "", {table}});
  root.children.push_back({u"VarFileInfo", true, "", {{u"Translation", false, translation, {}}}});
  std::string out;
  Emit(out, root);
  return out;
}

}  // namespace pe_detail

// A PE32+ image for x64 (or, with `pe32`, a PE32 image for x86) with a .text section (a "ret"
// and the payload) and, with a file version, a .rsrc section holding one VS_VERSIONINFO (type 16,
// name 1, language 0x409) with the fixed information, a StringFileInfo table 040904B0 and the
// translation. File alignment 0x200, section alignment 0x1000, checksum 0, no certificate table.
inline std::string MakePeImage(const PeImageOptions& options, PeImageLayout* layout = nullptr) {
  using namespace pe_detail;
  constexpr std::size_t kFileAlign = 0x200, kSectionAlign = 0x1000;
  constexpr std::size_t kPe = 0x80, kOptional = kPe + 24;
  const bool pe32 = options.pe32;
  // The fields after the image base are 4 bytes narrower each in PE32 up to the directories.
  const std::size_t directories = kOptional + (pe32 ? 96 : 112);
  const std::size_t optionalSize = directories + 16 * 8 - kOptional;
  const std::size_t table = kOptional + optionalSize;
  const bool resources = options.fileVersion.has_value();
  const std::uint16_t sectionCount = resources ? 2 : 1;
  const std::size_t headersSize = AlignUp(table + 40 * sectionCount, kFileAlign);

  std::string code = !options.dll ? std::string("\x31\xC0\xC3", 3)  // xor eax,eax; ret
                     : pe32 ? std::string("\xB8\x01\x00\x00\x00\xC2\x0C\x00", 8)  // ...; ret 12
                            : std::string("\xB8\x01\x00\x00\x00\xC3", 6);         // mov eax,1; ret
  code += options.payload;
  const std::uint32_t textRva = kSectionAlign;
  const std::size_t textRaw = headersSize, textRawSize = AlignUp(code.size(), kFileAlign);

  std::string rsrc;
  const std::uint32_t rsrcRva =
      static_cast<std::uint32_t>(textRva + AlignUp(code.size(), kSectionAlign));
  const std::size_t rsrcRaw = textRaw + textRawSize;
  std::size_t versionSize = 0;
  if (resources) {
    // Three directory levels (16-byte header + one 8-byte entry each), the data entry, the data.
    const std::string info = VersionInfo(
        *options.fileVersion, options.productVersion.value_or(*options.fileVersion), options.dll);
    versionSize = info.size();
    rsrc.assign(0x58, '\0');
    Put16(rsrc, 0x0E, 1);                   // one id entry
    Put32(rsrc, 0x10, 16);                  // RT_VERSION
    Put32(rsrc, 0x14, 0x80000000u | 0x18);  // -> name directory
    Put16(rsrc, 0x18 + 0x0E, 1);
    Put32(rsrc, 0x18 + 0x10, 1);                   // name 1
    Put32(rsrc, 0x18 + 0x14, 0x80000000u | 0x30);  // -> language directory
    Put16(rsrc, 0x30 + 0x0E, 1);
    Put32(rsrc, 0x30 + 0x10, 0x409);    // language
    Put32(rsrc, 0x30 + 0x14, 0x48);     // -> data entry
    Put32(rsrc, 0x48, rsrcRva + 0x58);  // data RVA
    Put32(rsrc, 0x4C, static_cast<std::uint32_t>(info.size()));
    rsrc += info;
  }
  const std::size_t rsrcRawSize = AlignUp(rsrc.size(), kFileAlign);
  const std::size_t imageSize = resources ? rsrcRva + AlignUp(rsrc.size(), kSectionAlign) : rsrcRva;

  std::string image(headersSize + textRawSize + rsrcRawSize, '\0');
  // DOS header and stub.
  image[0] = 'M';
  image[1] = 'Z';
  Put16(image, 0x02, 0x90);
  Put16(image, 0x04, 3);
  Put16(image, 0x08, 4);  // header paragraphs
  Put16(image, 0x0C, 0xFFFF);
  Put16(image, 0x10, 0xB8);
  Put16(image, 0x18, 0x40);
  Put32(image, 0x3C, kPe);
  static const char kStub[] =
      "\x0E\x1F\xBA\x0E\x00\xB4\x09\xCD\x21\xB8\x01\x4C\xCD\x21"
      "This image needs 64-bit Windows.\r\r\n$";
  image.replace(0x40, sizeof kStub - 1, kStub, sizeof kStub - 1);

  // Signature and file header.
  image.replace(kPe, 4, std::string("PE\0\0", 4));
  Put16(image, kPe + 4, pe32 ? 0x014C : 0x8664);  // x86 or x64
  Put16(image, kPe + 6, sectionCount);
  Put32(image, kPe + 8, 0x65000000);  // time stamp
  Put16(image, kPe + 20, static_cast<std::uint16_t>(optionalSize));
  // Executable, large addresses or 32-bit machine, DLL.
  Put16(image, kPe + 22,
        static_cast<std::uint16_t>(0x0002 | (pe32 ? 0x0100 : 0x0020) | (options.dll ? 0x2000 : 0)));

  // Optional header.
  const std::size_t o = kOptional;
  Put16(image, o + 0, pe32 ? 0x10B : 0x20B);
  image[o + 2] = 14;                                             // linker version
  Put32(image, o + 4, static_cast<std::uint32_t>(textRawSize));  // code
  Put32(image, o + 8, static_cast<std::uint32_t>(rsrcRawSize));  // data
  Put32(image, o + 16, textRva);                                 // entry point
  Put32(image, o + 20, textRva);                                 // code base
  if (pe32) {
    Put32(image, o + 24, rsrcRva);                                // data base
    Put32(image, o + 28, options.dll ? 0x10000000u : 0x400000u);  // image base
  } else {
    Put64(image, o + 24, options.dll ? 0x180000000ull : 0x140000000ull);  // image base
  }
  Put32(image, o + 32, kSectionAlign);
  Put32(image, o + 36, kFileAlign);
  Put16(image, o + 40, 6);  // OS version
  Put16(image, o + 48, 6);  // subsystem version
  Put32(image, o + 56, static_cast<std::uint32_t>(imageSize));
  Put32(image, o + 60, static_cast<std::uint32_t>(headersSize));
  Put32(image, o + 64, 0);                    // checksum
  Put16(image, o + 68, options.dll ? 2 : 3);  // GUI for DLLs, console for EXEs
  // Dynamic base, NX, terminal server aware (and high-entropy addresses on x64).
  Put16(image, o + 70, pe32 ? 0x8140 : 0x8160);
  // Stack and heap reserve and commit: 4 bytes each in PE32, 8 in PE32+.
  const std::size_t width = pe32 ? 4 : 8;
  const std::uint64_t sizes[] = {0x100000, 0x1000, 0x100000, 0x1000};
  for (std::size_t i = 0; i < 4; ++i) {
    if (pe32) {
      Put32(image, o + 72 + i * width, static_cast<std::uint32_t>(sizes[i]));
    } else {
      Put64(image, o + 72 + i * width, sizes[i]);
    }
  }
  Put32(image, directories - 4, 16);  // data directories
  if (resources) {
    Put32(image, directories + 8 * 2, rsrcRva);
    Put32(image, directories + 8 * 2 + 4, static_cast<std::uint32_t>(rsrc.size()));
  }

  // Section table.
  auto section = [&](std::size_t index, const char* name, std::size_t virtualSize,
                     std::uint32_t rva, std::size_t rawSize, std::size_t raw, std::uint32_t flags) {
    const std::size_t s = table + 40 * index;
    image.replace(s, std::strlen(name), name);
    Put32(image, s + 8, static_cast<std::uint32_t>(virtualSize));
    Put32(image, s + 12, rva);
    Put32(image, s + 16, static_cast<std::uint32_t>(rawSize));
    Put32(image, s + 20, static_cast<std::uint32_t>(raw));
    Put32(image, s + 36, flags);
  };
  section(0, ".text", code.size(), textRva, textRawSize, textRaw, 0x60000020u);
  image.replace(textRaw, code.size(), code);
  if (resources) {
    section(1, ".rsrc", rsrc.size(), rsrcRva, rsrcRawSize, rsrcRaw, 0x40000040u);
    image.replace(rsrcRaw, rsrc.size(), rsrc);
  }

  if (layout != nullptr) {
    *layout = PeImageLayout{};
    layout->peOffset = kPe;
    layout->optionalHeader = kOptional;
    layout->dataDirectories = directories;
    layout->sectionTable = table;
    layout->textOffset = textRaw;
    if (resources) {
      layout->resourceOffset = rsrcRaw;
      layout->resourceRva = rsrcRva;
      layout->versionOffset = rsrcRaw + 0x58;
      layout->versionSize = versionSize;
    }
  }
  return image;
}

// ---------------------------------------------------------------------------------------------
// Code signing

// Runs `argv` (looked up on PATH) with its output appended to `log`; true when it exits with 0.
inline bool RunTool(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether `tool` is an executable file in a folder of PATH.
inline bool HaveTool(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && access((folder + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// PEM files of a certificate and its key, and `chain`: the certificate followed by its issuer's
// (for a CA, the certificate alone). All empty when making them failed.
struct TestCertificate {
  std::string certificate;
  std::string key;
  std::string chain;
  bool ok() const { return !certificate.empty(); }
};

namespace pe_detail {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string RandomSerial() {
  std::random_device device;
  std::ostringstream hex;
  hex << "0x" << std::hex << (device() | 0x10000000u) << device() << device();
  return hex.str();
}

}  // namespace pe_detail

// A self-signed CA (RSA 2048, 30 days, basic constraints CA) named `commonName`, written to
// `<folder>/<name>.pem` and `<name>.key`. Tool output goes to `<folder>/tools.log`.
inline TestCertificate MakeTestCertificateAuthority(const std::string& folder,
                                                    const std::string& name,
                                                    const std::string& commonName) {
  const std::string base = folder + "/" + name, log = folder + "/tools.log";
  std::ofstream(base + ".cnf") << "[req]\ndistinguished_name = dn\n[dn]\n"
                                  "[ca]\nbasicConstraints = critical, CA:TRUE\n"
                                  "keyUsage = critical, keyCertSign, cRLSign\n"
                                  "subjectKeyIdentifier = hash\n";
  if (!RunTool({"openssl",     "req",
                "-x509",       "-newkey",
                "rsa:2048",    "-nodes",
                "-keyout",     base + ".key",
                "-out",        base + ".pem",
                "-days",       "30",
                "-subj",       "/CN=" + commonName,
                "-config",     base + ".cnf",
                "-extensions", "ca",
                "-set_serial", pe_detail::RandomSerial()},
               log)) {
    return {};
  }
  return {base + ".pem", base + ".key", base + ".pem"};
}

// A certificate for `commonName` issued by `ca` (RSA 2048, digital signature) with the extended
// key usage `extendedKeyUsage` (an openssl name such as "codeSigning" or "serverAuth"), valid
// from now for `days` days (a negative count gives one that has already expired), written to
// `<folder>/<name>.pem`, `<name>.key` and `<name>-chain.pem`.
inline TestCertificate MakeCodeSigningCertificate(
    const std::string& folder, const std::string& name, const TestCertificate& ca,
    const std::string& commonName, const std::string& extendedKeyUsage = "codeSigning",
    int days = 30) {
  if (!ca.ok()) return {};
  const std::string base = folder + "/" + name, log = folder + "/tools.log";
  std::ofstream(base + ".cnf") << "[req]\ndistinguished_name = dn\n[dn]\n"
                                  "[leaf]\nbasicConstraints = critical, CA:FALSE\n"
                                  "keyUsage = critical, digitalSignature\n"
                                  "extendedKeyUsage = "
                               << extendedKeyUsage << "\n"
                               << "subjectKeyIdentifier = hash\n"
                                  "authorityKeyIdentifier = keyid\n";
  if (!RunTool({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key",
                "-out", base + ".csr", "-subj", "/CN=" + commonName, "-config", base + ".cnf"},
               log) ||
      !RunTool({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca.certificate, "-CAkey",
                ca.key, "-set_serial", pe_detail::RandomSerial(), "-days", std::to_string(days),
                "-out", base + ".pem", "-extfile", base + ".cnf", "-extensions", "leaf"},
               log)) {
    return {};
  }
  std::ofstream(base + "-chain.pem", std::ios::binary)
      << pe_detail::ReadAll(base + ".pem") << pe_detail::ReadAll(ca.certificate);
  return {base + ".pem", base + ".key", base + "-chain.pem"};
}

inline bool HaveOsslsigncode() { return HaveTool("osslsigncode"); }

// Signs the PE file `input` into `output` with `osslsigncode sign` (Authenticode, digest
// `digest`: sha256 unless told), embedding the certificates of the PEM file `certificates` (the
// signer's first). False when osslsigncode is missing or fails; its output goes to
// `<output>.log`.
inline bool SignPeFile(const std::string& input, const std::string& output,
                       const std::string& certificates, const std::string& key,
                       const std::string& digest = "sha256") {
  if (!HaveOsslsigncode()) return false;
  unlink(output.c_str());
  return RunTool({"osslsigncode", "sign", "-certs", certificates, "-key", key, "-h", digest, "-in",
                  input, "-out", output},
                 output + ".log");
}

}  // namespace test_support
