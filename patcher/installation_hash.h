// The installation hash: one 64-bit number for the content of every plain file and the central
// directory of every packed archive below the installation's "bin" and "vantorix" folders,
// folded in a fixed order so that it equals the value the update service publishes.
#pragma once

#include <cstdint>
#include <set>

#include "platform/win32/types.h"
#include "shell/error_info.h"
#include "shell/nt_path.h"

constexpr std::uint64_t kInstallationHashSeed = 0x9e3779b97f4a7c15ULL;

// Folds `value` into the hash: the 128-bit product, low half XOR high half.
std::uint64_t MixInstallationHash(std::uint64_t hash, std::uint64_t value);

// Paths ordered by the bytes of their UTF-16LE text (memcmp), the shorter first on a tie.
struct NtPathByteOrder {
  bool operator()(const NtPath& a, const NtPath& b) const;
};
using InstallationFileSet = std::set<NtPath, NtPathByteOrder>;

// The classifier of the hash walk: "*.wz" into the archive set, "*.old" deleted, the rest into
// the plain-file set. Always true.
bool InstallationHashVisitor(const UNICODE_STRING& path, std::uint64_t size, ErrorInfo* error,
                             InstallationFileSet* plainFiles, InstallationFileSet* archives);

// The hash of the tree below `installRoot`, leaving out the launcher's own executable
// `installedRunnerPath`. Never fails: what cannot be read is logged and left out.
std::uint64_t CalculateInstallationHash(const UNICODE_STRING& installRoot,
                                        const UNICODE_STRING& installedRunnerPath);

// Mixes the hash of one archive's central directory and footer into `hash`; false (logged, hash
// unchanged) when the archive cannot be read or is not well formed.
bool ProcessWZ(const UNICODE_STRING& archivePath, std::uint64_t& hash);
