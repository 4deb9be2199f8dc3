// orvix-publish: publishes a game tree as patch chunks and a manifest, builds packed archives, and
// writes random game trees for tests and benchmarks.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/content_hash.h"
#include "tools/publish.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: orvix-publish publish GAME_ROOT OUTPUT_DIR BASE_URL [--chunk-size BYTES]\n"
    "       orvix-publish pack ARCHIVE.wz [--compress] NAME=FILE...\n"
    "       orvix-publish make-tree DIR --files N --archives N --entries N --seed S "
    "[--size BYTES]\n"
    "       orvix-publish hash FILE...\n";

// Ends a command whose arguments cannot be understood: the reason and the usage go to standard
// error and the exit status is 2. Fail is for a well-formed command whose work failed, with status
// 1 and no usage text; the tests tell the two apart by this.
int Usage(const std::string& reason) {
  std::fprintf(stderr, "orvix-publish: %s\n%s", reason.c_str(), kUsage);
  return 2;
}

int Fail(const std::string& reason) {
  std::fprintf(stderr, "orvix-publish: %s\n", reason.c_str());
  return 1;
}

// The whole text must be one decimal number. from_chars skips no spaces and takes no sign for an
// unsigned type, and the comparison with the end refuses leftovers: "12k" parses as 12 but stops
// before the "k", so the result is nullopt. A value past 64 bits is refused through the error
// code.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool WriteWholeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing here flushes what is still buffered before the state is read, so the one check covers
  // a failed open, write or flush.
  out.close();
  return !out.fail();
}

int RunPublish(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  publish::PublishOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--chunk-size") {
      // The flag takes the next argument as its number, and the index moves past it so that it is
      // not read as a positional. A flag at the end of the line has no number and ends in the
      // usage error, as 0 does.
      const auto size = i + 1 < args.size() ? ParseNumber(args[++i]) : std::nullopt;
      if (!size || *size == 0) return Usage("--chunk-size needs a number of bytes above 0");
      options.chunkSize = *size;
    } else if (args[i].starts_with("--")) {
      return Usage("unknown option " + args[i]);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 3) return Usage("publish needs GAME_ROOT, OUTPUT_DIR and BASE_URL");
  options.gameRoot = positional[0];
  options.outputDir = positional[1];
  options.baseUrl = positional[2];

  publish::Publication publication;
  std::string error;
  if (!publish::Publish(options, &publication, &error)) return Fail(error);
  std::printf("manifest: %s\n", publication.manifestPath.c_str());
  std::printf("manifest hash: %016llx\n",
              static_cast<unsigned long long>(publication.manifestHash));
  std::printf("installation hash: %016llx\n",
              static_cast<unsigned long long>(publication.installationHash));
  return 0;
}

int RunPack(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("pack needs ARCHIVE.wz");
  bool compress = false;
  std::vector<std::pair<std::string, std::string>> inputs;  // entry name, file
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The first "=" splits, so a file path may contain "=" and an entry name may not: "a=b=c" is
    // entry "a" from file "b=c".
    const std::size_t split = args[i].find('=');
    // Options are tested before the pair, so "--x=y" is refused as an option instead of becoming
    // an entry. One --compress anywhere after the archive applies to every entry, also to those
    // given before it.
    if (args[i] == "--compress") {
      compress = true;
    } else if (args[i].starts_with("--")) {
      return Usage("unknown option " + args[i]);
    } else if (split == std::string::npos || split == 0) {
      return Usage("an entry is given as NAME=FILE, not " + args[i]);
    } else {
      inputs.emplace_back(args[i].substr(0, split), args[i].substr(split + 1));
    }
  }
  if (inputs.empty()) return Usage("pack needs at least one NAME=FILE");

  std::vector<publish::PackedEntry> entries;
  std::set<std::string> names;
  for (const auto& [name, file] : inputs) {
    if (name.size() > 124) return Fail("entry name " + name + " is longer than 124 bytes");
    if (!names.insert(name).second) return Fail("entry name " + name + " is given twice");
    std::vector<std::uint8_t> content;
    if (!ReadWholeFile(file, &content)) return Fail("cannot read " + file);
    if (content.size() > 0xFFFFFFFFu) return Fail(file + " is too large for an archive entry");
    publish::PackedEntry entry = publish::MakePackedEntry(name, content, compress);
    // A failed compression leaves the entry without data.
    if (compress && entry.bytes.size() == 42 + name.size()) {
      return Fail("cannot compress " + file);
    }
    // A zstd frame can be larger than the incompressible content it holds, so the stored size is
    // checked again after compression.
    if (entry.bytes.size() - 42 - name.size() > 0xFFFFFFFFu) {
      return Fail(file + " is too large for an archive entry");
    }
    entries.push_back(std::move(entry));
  }
  // Written only once every input was read and accepted, so a refused input leaves a file already
  // at this path as it was.
  if (!WriteWholeFile(args[0], publish::BuildArchive(entries)))
    return Fail("cannot write " + args[0]);
  return 0;
}

// Deterministic content of a size in [0, maxSize] (below 4 GiB): random bytes or a compressible
// text.
std::vector<std::uint8_t> MakeContent(std::uint64_t seed, std::uint64_t stream, std::uint64_t index,
                                      std::uint64_t maxSize) {
  // The stream sits in the top byte and keeps plain files (0) apart from archive entries (1) of
  // the same index. The multiplier is odd, so different indexes give different products. The
  // generator's sequence is fixed by the C++ standard and is used without a library distribution,
  // whose results may differ between implementations.
  std::mt19937_64 random(seed ^ (stream << 56) ^ (index * 0x9E3779B97F4A7C15ULL));
  // The remainder of maxSize + 1 makes both ends possible: a maxSize of 0 gives only empty
  // content.
  const std::uint64_t size = random() % (maxSize + 1);
  std::vector<std::uint8_t> content(size);
  if (random() % 2 == 0) {
    for (std::uint8_t& byte : content) byte = static_cast<std::uint8_t>(random());
  } else {
    static constexpr std::string_view kWords[] = {"orvix ",  "vantorix ", "patch ",
                                                  "chunk\n", "archive ",  "entry "};
    std::size_t at = 0;
    while (at < content.size()) {
      const std::string_view word = kWords[random() % std::size(kWords)];
      for (char c : word) {
        if (at == content.size()) break;
        content[at++] = static_cast<std::uint8_t>(c);
      }
    }
  }
  return content;
}

// Plain files spread over "bin" and three "vantorix" folders, every seventh a copy of an earlier
// one; archives "vantorix/packNNN.wz" whose entries alternate stored and compressed, every fifth
// entry the same as in the first archive.
int RunMakeTree(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("make-tree needs DIR");
  const fs::path root = args[0];
  std::optional<std::uint64_t> files, archives, entries, seed;
  std::uint64_t maxSize = 4096;
  // Flags and their numbers come in pairs.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    const auto value = i + 1 < args.size() ? ParseNumber(args[i + 1]) : std::nullopt;
    std::optional<std::uint64_t>* target = flag == "--files"      ? &files
                                           : flag == "--archives" ? &archives
                                           : flag == "--entries"  ? &entries
                                           : flag == "--seed"     ? &seed
                                                                  : nullptr;
    // "--size" leaves the target null like an unknown flag, because maxSize has a default and
    // needs no optional to tell whether it was given.
    if (target == nullptr && flag != "--size") return Usage("unknown argument " + flag);
    if (!value) return Usage(flag + " needs a number");
    if (target != nullptr) {
      *target = value;
    } else {
      maxSize = *value;
    }
  }
  if (!files || !archives || !entries || !seed) {
    return Usage("make-tree needs --files, --archives, --entries and --seed");
  }
  // Archive entries state their sizes in 32 bits, and MakeContent relies on this bound too.
  if (maxSize > 0xFFFFFFFFu) return Usage("--size must be below 4 GiB");

  std::error_code ec;
  for (const char* folder : {"bin", "vantorix/Data0", "vantorix/Data1", "vantorix/Data2"}) {
    fs::create_directories(root / folder, ec);
    if (ec) return Fail("cannot create " + (root / folder).string() + ": " + ec.message());
  }
  for (std::uint64_t i = 0; i < *files; ++i) {
    const std::string folder = i % 4 == 0 ? "bin" : "vantorix/Data" + std::to_string(i % 3);
    char name[32];
    std::snprintf(name, sizeof name, "File%05llu.bin", static_cast<unsigned long long>(i));
    // File 6 gets the content of file 3, file 13 that of file 10. The source's remainder by 7 is
    // 3, so it is never a copy itself.
    const std::uint64_t source = i % 7 == 6 ? i - 3 : i;
    const fs::path path = root / folder / name;
    if (!WriteWholeFile(path, MakeContent(*seed, 0, source, maxSize))) {
      return Fail("cannot write " + path.string());
    }
  }
  for (std::uint64_t a = 0; a < *archives; ++a) {
    std::vector<publish::PackedEntry> packed;
    for (std::uint64_t e = 0; e < *entries; ++e) {
      char name[32];
      std::snprintf(name, sizeof name, "entry%05llu.dat", static_cast<unsigned long long>(e));
      // The index a * entries + e is unique to an entry, except that every fifth one counts as if
      // in archive 0. With 9 entries, entry 3 of archive 1 has index 12 but entry 4 has index 4.
      // Name and compression depend on e alone, so such entries are equal byte for byte and a
      // publication can store them once.
      const std::uint64_t source = (e % 5 == 4 ? 0 : a) * *entries + e;
      packed.push_back(
          publish::MakePackedEntry(name, MakeContent(*seed, 1, source, maxSize), e % 2 == 1));
    }
    char name[32];
    std::snprintf(name, sizeof name, "pack%03llu.wz", static_cast<unsigned long long>(a));
    const fs::path path = root / "vantorix" / name;
    if (!WriteWholeFile(path, publish::BuildArchive(packed))) {
      return Fail("cannot write " + path.string());
    }
  }
  return 0;
}

// The content hash of each file, as the update service publishes it (e.g. launcher_hash).
int RunHash(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("hash needs at least one FILE");
  for (const std::string& file : args) {
    std::vector<std::uint8_t> content;
    // The first unreadable file ends the command; the lines of the files before it have been
    // printed by then.
    if (!ReadWholeFile(file, &content)) return Fail("cannot read " + file);
    std::printf("%016llx  %s\n",
                static_cast<unsigned long long>(
                    ankerl::unordered_dense::detail::wyhash::hash(content.data(), content.size())),
                file.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command given");
  const std::string command = argv[1];
  // The arguments start after the command, so each Run function sees its first operand at index 0.
  // The argc check above keeps both argv uses in range.
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "publish") return RunPublish(args);
  if (command == "pack") return RunPack(args);
  if (command == "make-tree") return RunMakeTree(args);
  if (command == "hash") return RunHash(args);
  return Usage("unknown command " + command);
}
