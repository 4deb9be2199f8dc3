/*
 * Compares the archive code's bytes and walk results with values built separately in the test.
 * ExpectedRecord and ExpectedFooter append their fields with literal numbers, so a wrong offset or
 * constant in the code under test shows up as a byte difference. The walk tests write a byte
 * vector to a temporary file, run ForEachWzEntry over it and compare the visited entries as a list
 * of Seen values. The last tests pass whole archives to a Python script and compare its JSON text,
 * or parts of it, with strings built by ZipcheckEntry. Handles used for writing are closed before
 * a file is read back.
 */
#include "patcher/wz_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/ntfile.h"
#include "shell/content_hash.h"
#include "shell/nt_file.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"
#include "tools/publish.h"

namespace {

using test_support::TestPath;
using Bytes = std::vector<std::uint8_t>;

// Little-endian appenders for building the expected layouts by hand.
void Put16(Bytes& out, std::uint64_t value) {
  // The value is taken as 64 bits and anything above the low 16 is dropped, so a caller must
  // saturate first where the format asks for it. 0x031E is appended as 1E 03.
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void Put32(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void Put64(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void PutText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string ReadAll(const std::string& path) {
  // A path that cannot be opened gives an empty string, not a failure, so a comparison has to
  // expect some content to notice it.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a caller opens it again.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The directory record as the archive format lays it out.
Bytes ExpectedRecord(std::uint16_t method, std::uint32_t crc, std::uint32_t compressedSize,
                     std::uint32_t size, std::string_view name, std::uint64_t offset) {
  // The limit is inclusive: 0xFFFFFFFE still fits the 32-bit field, while 0xFFFFFFFF is the marker
  // and moves to the extra field.
  const bool extra = offset >= 0xFFFFFFFFu;
  Bytes out;
  Put32(out, 0x02014b50);
  Put16(out, 0);                      // version made by
  Put16(out, method == 93 ? 20 : 0);  // version needed
  Put16(out, 0);                      // flags
  Put16(out, method);
  Put16(out, 0);  // time
  Put16(out, 0);  // date
  Put32(out, crc);
  Put32(out, compressedSize);
  Put32(out, size);
  Put16(out, name.size());
  Put16(out, extra ? 12 : 0);
  Put16(out, 0);  // comment
  Put16(out, 0);  // disk
  Put16(out, 0);  // internal attributes
  Put32(out, 0);  // external attributes
  Put32(out, extra ? 0xFFFFFFFFu : offset);
  PutText(out, name);
  if (extra) {
    Put16(out, 1);
    Put16(out, 8);
    Put64(out, offset);
  }
  return out;
}

// The parts are a 56-byte ZIP64 end record, a 20-byte locator and a 22-byte end record, 98 bytes
// together. The locator's offset is start + directorySize, which matches the overload of
// MakeZip64Footer that places the end record right behind the directory.
Bytes ExpectedFooter(std::uint64_t entries, std::uint32_t directorySize, std::uint64_t start) {
  Bytes out;
  Put32(out, 0x06064b50);
  Put64(out, 44);
  Put16(out, 0x031E);
  Put16(out, 45);
  Put32(out, 0);
  Put32(out, 0);
  Put64(out, entries);
  Put64(out, entries);
  Put64(out, directorySize);
  Put64(out, start);
  Put32(out, 0x07064b50);
  Put32(out, 0);
  Put64(out, start + directorySize);
  Put32(out, 1);
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, entries > 0xFFFF ? 0xFFFF : entries);
  Put16(out, entries > 0xFFFF ? 0xFFFF : entries);
  Put32(out, directorySize);
  Put32(out, start > 0xFFFFFFFFu ? 0xFFFFFFFFu : start);
  Put16(out, 0);
  return out;
}

// A local header with the given name length whose name and data are `fill`.
Bytes LocalHeader(std::uint32_t nameLength, std::uint32_t dataSize, std::uint32_t crc = 0x1234) {
  // The CRC-32 is a given number, not computed from the data, as the walk does not verify it. Both
  // sizes are dataSize, so the entry takes 42 + nameLength + dataSize bytes: LocalHeader(4, 20)
  // has 66.
  Bytes out;
  Put32(out, 0x04034b50);
  Put16(out, 20);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  Put32(out, crc);
  Put32(out, dataSize);
  Put32(out, dataSize);
  Put16(out, nameLength);
  Put16(out, 12);
  out.insert(out.end(), nameLength, 'n');
  // An id other than 3 keeps this from being taken for a reservation, even with a CRC-32 of 0. The
  // 4 bytes of id and length and the 8 of content make up the 12 announced above.
  Put16(out, 0xCAFE);
  Put16(out, 8);
  Put64(out, 0);
  out.insert(out.end(), dataSize, 'D');
  return out;
}

// Returns the header alone. A test that wants the walk to go on behind it must append the rest of
// the span as filler itself.
Bytes Reservation(std::uint32_t nameLength, std::uint64_t span) {
  Bytes out(LocalHeaderSize(nameLength));
  MakeReservationHeader(nameLength, span, out.data());
  return out;
}

// The same hash as in ReadWzEntry; callers must pass the header size, not the entry size, to get a
// matching headerHash.
std::uint64_t Wy(const std::uint8_t* data, std::size_t size) {
  return ankerl::unordered_dense::detail::wyhash::hash(data, size);
}

// Error output is merged into the returned text, so a Python failure shows in the comparison with
// the expected JSON. When the pipe cannot be opened, exitCode is left as it was, so callers must
// start it at a value other than 0.
std::string RunZipcheck(const std::string& archive, int* exitCode) {
  // Unbuffered, the script would write its JSON a few bytes per call.
  const std::string script = ORVIX_SOURCE_DIR "/tools/zipcheck.py";
  const std::string command =
      "env -u PYTHONUNBUFFERED python3 '" + script + "' '" + archive + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t read;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
  // The output has been read to its end by now: pclose waits for the child, and a child blocked on
  // a full pipe would not end.
  const int status = pclose(pipe);
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: as a signed char, 0xE9 would be negative and index before
  // the digits. Here it gives "e9".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// zipcheck's JSON for one entry, as json.dump writes it.
std::string ZipcheckEntry(std::string_view name, int method, std::uint32_t crc,
                          std::uint64_t compressed, std::uint64_t size, std::uint64_t offset) {
  // The text is compared character by character, so key order and spacing count. The name goes in
  // as hex, which keeps bytes such as 0xE9 clear of JSON escaping.
  std::string out =
      "{\"name\": \"" + Hex(name) + "\", \"method\": " + std::to_string(method) +
      ", \"crc\": " + std::to_string(crc) + ", \"compressed\": " + std::to_string(compressed) +
      ", \"size\": " + std::to_string(size) + ", \"offset\": " + std::to_string(offset);
  // An entry with another method must come without this key.
  if (method == 0) out += ", \"stored_ok\": true";
  return out + "}";
}

// ---------------------------------------------------------------------------------------------
// Directory records and the footer

TEST(UpdateDirectory, WritesTheRecordWithTheOffsetOrTheZip64Field) {
  test_support::TempDir dir("orvix-wz");
  struct Case {
    std::uint64_t offset;
    std::uint16_t method;
    std::string name;
    std::size_t size;  // of the record
  };
  // The second and third cases sit on both sides of the threshold, where the record grows from 46
  // to 58 bytes plus the name. The last two cover the longest and the empty name with offsets
  // wider than 32 bits.
  const std::vector<Case> cases = {
      {0, 0, "a.txt", 46 + 5},
      {0xFFFFFFFE, 93, "a.txt", 46 + 5},
      {0xFFFFFFFF, 93, "a.txt", 58 + 5},
      {0x100000000, 8, std::string(124, 'n'), 58 + 124},
      {0x123456789AB, 93, "", 58},
  };
  for (const Case& c : cases) {
    // The record is written at offset 16, so these marker bytes reveal a write that starts too
    // early or an open that discards the content.
    const std::string path = dir.Write("dir.bin", std::string(16, '\xAA'));
    ErrorInfo error;
    NtHandle file = CreateFileForWriting(TestPath(path), true, &error);
    ASSERT_TRUE(file);
    const DirectoryRecordFields fields{c.method, static_cast<std::uint16_t>(c.name.size()),
                                       0xDEADBEEF, 0x01020304, 0x0A0B0C0D};
    EXPECT_TRUE(UpdateDirectory(file.get(), fields,
                                reinterpret_cast<const std::uint8_t*>(c.name.data()), c.offset, 16,
                                &error));
    file.reset();
    const Bytes expected =
        ExpectedRecord(c.method, 0xDEADBEEF, 0x01020304, 0x0A0B0C0D, c.name, c.offset);
    EXPECT_EQ(expected.size(), c.size);
    EXPECT_EQ(DirectoryRecordSize(static_cast<std::uint32_t>(c.name.size()), c.offset), c.size);
    const std::string written = ReadAll(path);
    EXPECT_EQ(written.substr(0, 16), std::string(16, '\xAA')) << c.offset;
    EXPECT_EQ(ToBytes(written.substr(16)), expected) << c.offset;
  }
}

TEST(UpdateDirectory, FromLocalHeaderTakesOnlyTheRepeatedFields) {
  test_support::TempDir dir("orvix-wz");
  const std::string content(500, 'c');
  // The name has 15 bytes, which gives a 57-byte local header; what remains of the packed bytes is
  // the compressed size expected below.
  const publish::PackedEntry entry = publish::MakePackedEntry(
      "folder/file.bin", {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
      true);
  const std::uint8_t* header = entry.bytes.data();

  const std::string path = dir.Write("dir.bin", "");
  ErrorInfo error;
  NtHandle file = CreateFileForWriting(TestPath(path), true, &error);
  ASSERT_TRUE(file);
  // 0x1000 is merely recorded in the record, which itself goes to offset 0 of the empty file.
  ASSERT_TRUE(UpdateDirectoryFromLocalHeader(file.get(), header, 0x1000, 0, &error));
  file.reset();
  EXPECT_EQ(ToBytes(ReadAll(path)),
            ExpectedRecord(93,
                           publish::Crc32({reinterpret_cast<const std::uint8_t*>(content.data()),
                                           content.size()}),
                           static_cast<std::uint32_t>(entry.bytes.size() - LocalHeaderSize(15)),
                           500, "folder/file.bin", 0x1000));
}

TEST(UpdateDirectory, FailureIsReportedAndLogged) {
  test_support::TempDir dir("orvix-wz");
  const std::string path = dir.Write("dir.bin", "unchanged");
  const DirectoryRecordFields fields{0, 3, 1, 2, 3};
  // One byte above the limit. This case must fail before the write, whereas the read-only handle
  // fails in the write itself.
  const std::string longName(125, 'n');
  struct Case {
    const char* what;
    bool writable;
    DirectoryRecordFields fields;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"read-only handle", false, fields, "abc"},
      {"name above 124 bytes", true, {0, 125, 1, 2, 3}, longName.c_str()},
  };
  for (const Case& c : cases) {
    ErrorInfo error;
    NtHandle file = c.writable ? CreateFileForWriting(TestPath(path), true, &error)
                               : OpenFileForReading(TestPath(path), &error);
    ASSERT_TRUE(file);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(UpdateDirectory(file.get(), c.fields,
                                 reinterpret_cast<const std::uint8_t*>(c.name), 0, 0, &error))
        << c.what;
    // The capture is ended before the next ASSERT, which returns from the test on failure and
    // would otherwise leave stdout redirected.
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_NE(error.method, nullptr) << c.what;
    // The text is compared up to the slash; the message behind it is left open.
    EXPECT_EQ(output.rfind(std::string("ERROR: UpdateDirectory() failed, ") + error.method +
                               " returned error code " + std::to_string(error.code) + " / ",
                           0),
              0u)
        << output;
    file.reset();
    // Neither failure may leave part of a record behind.
    EXPECT_EQ(ReadAll(path), "unchanged") << c.what;
  }
}

TEST(Zip64Footer, CountsAndOffsetsSaturateInTheShortFields) {
  struct Case {
    std::uint64_t entries;
    std::uint32_t directorySize;
    std::uint64_t start;
  };
  // Entry counts 0xFFFF and 0x10000, and starts 0xFFFFFFFF and 0x100000000, lie on both sides of
  // saturation. Both values of a pair store the same short field, so the 64-bit fields have to
  // tell them apart.
  const std::vector<Case> cases = {
      {0, 0, 0},
      {3, 150, 1000},
      {0xFFFF, 4000000, 12345},
      {0x10000, 4000000, 12345},
      {70000, 70000 * 60, 5000000},
      {2, 100, 0xFFFFFFFF},
      {2, 100, 0x100000000},
      {70000, 0xFFFFFFF0, 0x123456789AB},
  };
  for (const Case& c : cases) {
    std::uint8_t footer[kZip64FooterSize];
    MakeZip64Footer(c.entries, c.directorySize, c.start, footer);
    EXPECT_EQ(Bytes(footer, footer + sizeof footer),
              ExpectedFooter(c.entries, c.directorySize, c.start))
        << c.entries << " " << c.start;
  }
  std::uint8_t footer[kZip64FooterSize];
  // ExpectedFooter saturates in the same way as the code under test, so these checks read the
  // fields at fixed offsets instead, with a count above 65535 and a start just past 32 bits.
  MakeZip64Footer(70000, 4200000, 0x100000000, footer);
  EXPECT_EQ(LoadU16(footer + 84), 0xFFFF);
  EXPECT_EQ(LoadU16(footer + 86), 0xFFFF);
  EXPECT_EQ(LoadU64(footer + 24), 70000u);
  EXPECT_EQ(LoadU64(footer + 32), 70000u);
  EXPECT_EQ(LoadU32(footer + 92), 0xFFFFFFFFu);
  EXPECT_EQ(LoadU64(footer + 48), 0x100000000u);
}

TEST(ReservationHeader, LayoutAndRecognition) {
  const Bytes header = Reservation(5, 0x1122334455667788);
  Bytes expected;
  Put32(expected, 0x04034b50);
  // Offsets 4 to 25 stay zero: versions, flags, method, times, CRC-32 and both sizes.
  expected.insert(expected.end(), 22, 0);
  Put16(expected, 5);
  Put16(expected, 12);
  PutText(expected, "00000");
  Put16(expected, 3);
  Put16(expected, 8);
  Put64(expected, 0x1122334455667788);
  EXPECT_EQ(header, expected);
  EXPECT_TRUE(IsReservationHeader(header.data()));

  struct Case {
    const char* what;
    std::size_t at;  // byte changed
    bool reservation;
  };
  // With a 5-byte name the extra field starts at 30 + 5 = 35, so byte 35 is the low byte of its
  // id.
  const std::vector<Case> cases = {
      {"CRC not 0", 14, false},
      {"extra length not 12", 28, false},
      {"extra id not 3", 35, false},
      {"sizes are not looked at", 18, true},
      {"method is not looked at", 8, true},
  };
  for (const Case& c : cases) {
    Bytes changed = header;
    // Flipping one bit changes the byte whatever it held: 12 becomes 76, 3 becomes 67 and 0
    // becomes 64.
    changed[c.at] ^= 0x40;
    EXPECT_EQ(IsReservationHeader(changed.data()), c.reservation) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// The entry walk

struct Seen {
  // These are copies of the entry's values without its header pointer, since the walk reuses one
  // buffer and a kept pointer would show the latest header read.
  std::uint64_t offset;
  std::uint64_t span;
  bool reservation;
  std::uint64_t headerHash;

  bool operator==(const Seen&) const = default;
};

// GoogleTest uses this operator to print the values of a failed comparison in readable form.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{" << seen.offset << ", " << seen.span << ", " << seen.reservation << ", "
             << seen.headerHash << "}";
}

class WzWalkTest : public testing::Test {
 protected:
  // Walks `bytes` written to a file; `position` receives the handle's position afterwards.
  std::vector<Seen> Walk(const Bytes& bytes, std::int64_t* position = nullptr,
                         std::size_t stopAfter = 0) {
    const std::string path = dir_.path() + "/a.wz";
    WriteAll(path, bytes);
    ErrorInfo error;
    NtHandle file = OpenFileForReading(TestPath(path), &error);
    std::uint64_t size = 0;
    // EXPECT is needed here: the ASSERT macros return without a value and do not compile in a
    // function that returns a vector. A file that did not open leaves size at 0, and the walk then
    // ends before any read.
    EXPECT_TRUE(file && QueryFileSize(file.get(), &size, &error));
    std::vector<Seen> seen;
    ForEachWzEntry(file.get(), size, [&](const WzEntry& entry) {
      // The header has to be looked at inside the callback, while the buffer still holds this
      // entry.
      EXPECT_EQ(entry.headerSize, LocalHeaderSize(LoadU16(entry.header + 26)));
      seen.push_back({entry.offset, entry.span, entry.reservation, entry.headerHash});
      // The count is at least 1 here, so stopAfter = 0 never stops the walk.
      return seen.size() != stopAfter;
    });
    if (position != nullptr) {
      // The tests take the handle's position as the end of its last read, so it shows whether and
      // how far the walk read.
      FILE_POSITION_INFORMATION info{};
      IO_STATUS_BLOCK io{};
      EXPECT_EQ(
          NtQueryInformationFile(file.get(), &io, &info, sizeof info, FilePositionInformation),
          STATUS_SUCCESS);
      *position = info.CurrentByteOffset.QuadPart;
    }
    return seen;
  }

 private:
  test_support::TempDir dir_{"orvix-wz"};
};

Seen RealEntry(const Bytes& entry, std::uint64_t offset) {
  // The argument must hold exactly one header and its data, because its size becomes the span; the
  // hash covers the header alone.
  const std::uint32_t headerSize = LocalHeaderSize(LoadU16(entry.data() + 26));
  return {offset, entry.size(), false, Wy(entry.data(), headerSize)};
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(WzWalkTest, VisitsTheEntriesOfABuiltArchiveAndStopsAtTheDirectory) {
  std::vector<publish::PackedEntry> entries;
  const std::string big(70000, 'b');
  // An empty stored file has CRC-32 0 like a reservation, so this entry checks that the extra
  // field id decides.
  entries.push_back(publish::MakePackedEntry("a", {}, false));
  entries.push_back(publish::MakePackedEntry(
      std::string(124, 'n'), {reinterpret_cast<const std::uint8_t*>(big.data()), big.size()},
      true));
  entries.push_back(publish::MakePackedEntry(
      "c/d.bin", {reinterpret_cast<const std::uint8_t*>(big.data()), 100}, false));
  std::vector<Seen> expected;
  std::uint64_t offset = 0;
  for (const publish::PackedEntry& entry : entries) {
    // The hash comes from the publishing code here, so the comparison also ties that hash to the
    // one ReadWzEntry computes.
    expected.push_back({offset, entry.bytes.size(), false, entry.headerHash});
    offset += entry.bytes.size();
  }
  // After the last entry the offset stands on the first directory record, whose different
  // signature ends the walk.
  EXPECT_EQ(Walk(publish::BuildArchive(entries)), expected);
  // The visitor returns false on its second call, and the third entry must not be seen.
  EXPECT_EQ(Walk(publish::BuildArchive(entries), nullptr, 2),
            std::vector<Seen>(expected.begin(), expected.begin() + 2));
}

TEST_F(WzWalkTest, ReservationIsSkippedByItsStoredSpan) {
  const Bytes last = LocalHeader(4, 20);
  // Stale bytes that look like headers must not be looked at.
  Bytes stale = LocalHeader(3, 10);
  // The filler is 55 + 100 = 155 bytes and starts with a complete entry, which a walk that
  // advanced by the header size alone would report.
  stale.insert(stale.end(), 100, 'S');
  struct Case {
    const char* what;
    Bytes filler;
  };
  const std::vector<Case> cases = {{"zeros", Bytes(200, 0)}, {"stale bytes", stale}};
  for (const Case& c : cases) {
    // The 51-byte header plus filler gives spans of 251 for the zeros and 206 for the stale bytes,
    // and the last entry starts right there.
    const Bytes reservation = Reservation(9, LocalHeaderSize(9) + c.filler.size());
    const Bytes archive = Concat({reservation, c.filler, last});
    const std::uint64_t span = reservation.size() + c.filler.size();
    EXPECT_EQ(Walk(archive), (std::vector<Seen>{{0, span, true, 0}, RealEntry(last, span)}))
        << c.what;
  }
}

TEST_F(WzWalkTest, FilesOfThirtyBytesOrLessAreNotRead) {
  struct Case {
    std::size_t size;
    std::int64_t position;  // after the walk: where the one read ended
    std::size_t visits;
  };
  // A header with an empty name and 500 bytes of data, cut to `size`.
  const std::vector<Case> cases = {{0, 0, 0},   {30, 0, 0},  {31, 31, 0},
                                   {41, 41, 0}, {42, 42, 1}, {200, 166, 1}};
  // Sizes 0 and 30 return before any read. At 31 and 41 one read takes what there is, but the
  // 42-byte header is incomplete; at 42 it is whole. At 200 the read is capped at 166 bytes, and
  // the span of 542 passes the end, so no second read follows.
  for (const Case& c : cases) {
    Bytes bytes = LocalHeader(0, 500);
    bytes.resize(c.size);
    // Starting from -1, a position that was not stored cannot pass for the expected 0.
    std::int64_t position = -1;
    EXPECT_EQ(Walk(bytes, &position).size(), c.visits) << c.size;
    EXPECT_EQ(position, c.position) << c.size;
  }
  // 42 bytes hold a whole header with an empty name and no data.
  EXPECT_EQ(Walk(LocalHeader(0, 0)), std::vector<Seen>{RealEntry(LocalHeader(0, 0), 0)});
}

TEST_F(WzWalkTest, WalkEndsAtABadHeader) {
  const Bytes first = LocalHeader(10, 5);
  // This valid entry stands behind the bad one where atEnd is false, so a walk that skipped ahead
  // would report a second entry.
  const Bytes after = LocalHeader(2, 2);
  Bytes cutOff = LocalHeader(50, 0);
  cutOff.resize(60);  // 92 bytes are needed
  Bytes notAHeader = after;
  notAHeader[0] = 'X';

  struct Case {
    const char* what;
    Bytes bad;
    bool atEnd;  // nothing follows it
  };
  const std::vector<Case> cases = {
      {"name of 125 bytes", LocalHeader(125, 5), false},
      {"header cut off by the end of the file", cutOff, true},
      {"another signature", notAHeader, false},
      {"reservation spanning nothing", Reservation(7, 0), false},
      {"reservation shorter than its header", Reservation(7, LocalHeaderSize(7) - 1), false},
  };
  for (const Case& c : cases) {
    // The cut-off header must come last, as bytes behind it would be read as its remaining part.
    const Bytes archive = Concat({first, c.bad, c.atEnd ? Bytes{} : after});
    EXPECT_EQ(Walk(archive), std::vector<Seen>{RealEntry(first, 0)}) << c.what;
  }

  // The limits themselves are accepted.
  const Bytes longName = LocalHeader(124, 5);
  // A 124-byte name makes a header of 166 bytes, which fills the read buffer exactly.
  EXPECT_EQ(Walk(Concat({first, longName})),
            (std::vector<Seen>{RealEntry(first, 0), RealEntry(longName, first.size())}));
  // A span equal to its own 49-byte header is the smallest one accepted: the walk moves on by 49
  // and finds the next entry.
  const Bytes tight = Reservation(7, LocalHeaderSize(7));
  EXPECT_EQ(Walk(Concat({first, tight, after})),
            (std::vector<Seen>{RealEntry(first, 0),
                               {first.size(), tight.size(), true, 0},
                               RealEntry(after, first.size() + tight.size())}));
}

TEST_F(WzWalkTest, SpanReachingOrPassingTheEndEndsTheWalk) {
  const Bytes first = LocalHeader(3, 3);
  Bytes tail(30, 0);
  StoreU32(tail.data(), kLocalHeaderSignature);  // 30 bytes left: never read
  struct Case {
    const char* what;
    Bytes archive;
    std::vector<Seen> expected;
  };
  // The first entry takes 48 bytes, so adding this span of 2^64 - 1 would wrap the offset to 47.
  // The reservation is still visited; the walk compares the span with the bytes left before it
  // adds.
  const Bytes huge = Reservation(4, ~std::uint64_t{0});
  const std::vector<Case> cases = {
      {"30 bytes after the last entry", Concat({first, tail}), {RealEntry(first, 0)}},
      {"span to the end",
       Concat({first, Reservation(4, LocalHeaderSize(4))}),
       {RealEntry(first, 0), {first.size(), LocalHeaderSize(4), true, 0}}},
      {"span that would wrap",
       Concat({first, huge, tail}),
       {RealEntry(first, 0), {first.size(), ~std::uint64_t{0}, true, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Walk(c.archive), c.expected) << c.what;
}

// ---------------------------------------------------------------------------------------------
// An independent reader: Python's zipfile

TEST(WzArchiveZipcheck, BuiltArchiveReadsBackInPythonsZipfile) {
  test_support::TempDir dir("orvix-wz");
  struct Input {
    std::string name;
    std::string content;
    bool compress;
  };
  // The inputs mix stored and compressed data, empty content in both forms, a name of the greatest
  // length and a name with a byte outside ASCII.
  const std::vector<Input> inputs = {
      {"a.txt", "hello", false},
      {"dir/b.bin", std::string(1000, 'b'), true},
      {std::string(124, 'n'), std::string(10, 'x'), false},
      {"caf\xe9", "", false},
      {"z/empty.zst", "", true},
  };
  std::vector<publish::PackedEntry> entries;
  std::string expected = "{\"entries\": [";
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Input& input = inputs[i];
    const std::span<const std::uint8_t> content(
        reinterpret_cast<const std::uint8_t*>(input.content.data()), input.content.size());
    entries.push_back(publish::MakePackedEntry(input.name, content, input.compress));
    // The compressed size is taken from the packed bytes, so the expectation does not depend on
    // how well the compressor does.
    const std::uint64_t compressed =
        entries.back().bytes.size() - LocalHeaderSize(input.name.size());
    if (i != 0) expected += ", ";
    expected += ZipcheckEntry(input.name, input.compress ? 93 : 0, publish::Crc32(content),
                              compressed, input.content.size(), offset);
    offset += entries.back().bytes.size();
  }
  expected += "]}\n";

  const std::string path = dir.path() + "/built.wz";
  WriteAll(path, publish::BuildArchive(entries));
  int exitCode = -1;
  EXPECT_EQ(RunZipcheck(path, &exitCode), expected);
  EXPECT_EQ(exitCode, 0);
}

TEST(WzArchiveZipcheck, SeventyThousandEntries) {
  test_support::TempDir dir("orvix-wz");
  // Compressed entries: the reader lists them without reading their data.
  std::vector<publish::PackedEntry> entries(70000);
  // LocalHeader reserves the right number of name bytes, which are then overwritten with the name,
  // so the sizes in the header stay correct. The single data byte is no valid Zstandard stream,
  // which is harmless as long as it is not decompressed.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string name = "e" + std::to_string(i);
    entries[i].nameLength = static_cast<std::uint32_t>(name.size());
    entries[i].bytes = LocalHeader(entries[i].nameLength, 1);
    StoreU16(entries[i].bytes.data() + 8, kZstdMethod);
    std::copy(name.begin(), name.end(), entries[i].bytes.begin() + kLocalHeaderFixedSize);
  }
  const Bytes archive = publish::BuildArchive(entries);
  const std::uint8_t* footer = archive.data() + archive.size() - kZip64FooterSize;
  EXPECT_EQ(LoadU16(footer + 84), 0xFFFF);
  EXPECT_EQ(LoadU16(footer + 86), 0xFFFF);
  EXPECT_EQ(LoadU64(footer + 24), 70000u);
  EXPECT_EQ(LoadU64(footer + 32), 70000u);

  const std::string path = dir.path() + "/many.wz";
  WriteAll(path, archive);
  int exitCode = -1;
  const std::string output = RunZipcheck(path, &exitCode);
  EXPECT_EQ(exitCode, 0) << output.substr(0, 500);
  std::size_t count = 0;
  // An entry's object holds this text once, and names appear in hex, so counting the matches
  // counts the entries.
  for (std::size_t at = output.find("\"method\": 93"); at != std::string::npos;
       at = output.find("\"method\": 93", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 70000u);
  std::uint64_t lastOffset = 0;
  // The last entry is left out of the sum because its start is wanted: 69999 entries of 43 bytes
  // plus their names give 3418841.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) lastOffset += entries[i].bytes.size();
  EXPECT_NE(output.find(ZipcheckEntry("e69999", 93, 0x1234, 1, 1, lastOffset) + "]}"),
            std::string::npos);
}

TEST(WzArchiveZipcheck, EntryAtFourGiBUsesTheZip64Field) {
  // A sparse archive: entry A spans 0xFFFFFFFF bytes, so B starts at 0xFFFFFFFF and the
  // directory above 4 GiB. A is compressed, so the reader never reads its data.
  test_support::TempDir dir("orvix-wz");
  const std::string path = dir.path() + "/big.wz";
  const std::uint32_t nameA = 5;
  Bytes headerA = LocalHeader(nameA, 0);
  StoreU16(headerA.data() + 8, kZstdMethod);
  // With this compressed size the 47-byte header and the data together span exactly 0xFFFFFFFF,
  // the smallest offset that needs the extra field.
  StoreU32(headerA.data() + 18, 0xFFFFFFFFu - LocalHeaderSize(nameA));
  // A size with the top bit set has to come back from the reader as the positive number
  // 2147483648.
  StoreU32(headerA.data() + 22, 0x80000000u);
  const std::string content = "tail";
  const publish::PackedEntry entryB = publish::MakePackedEntry(
      "b.txt", {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, false);
  const std::uint64_t offsetB = 0xFFFFFFFF;
  // Entry B takes 47 + 4 = 51 bytes, so the directory starts at 0x100000032.
  const std::uint64_t start = offsetB + entryB.bytes.size();

  ErrorInfo error;
  NtHandle file = CreateFileForWriting(TestPath(path), false, &error);
  ASSERT_TRUE(file);
  // Writing the 47-byte header and then jumping to entry B leaves the gap between them unwritten.
  ASSERT_TRUE(WriteFileAt(file.get(), 0, headerA.data(), LocalHeaderSize(nameA), &error));
  ASSERT_TRUE(WriteFileAt(file.get(), offsetB, entryB.bytes.data(),
                          static_cast<std::uint32_t>(entryB.bytes.size()), &error));
  ASSERT_TRUE(UpdateDirectoryFromLocalHeader(file.get(), headerA.data(), 0, start, &error));
  // Record A has offset 0 and takes 51 bytes; record B carries the extra field and takes 63.
  // Together they make the 114 bytes checked below.
  const std::uint64_t recordB = start + DirectoryRecordSize(nameA, 0);
  ASSERT_TRUE(
      UpdateDirectoryFromLocalHeader(file.get(), entryB.bytes.data(), offsetB, recordB, &error));
  const auto directorySize =
      static_cast<std::uint32_t>(recordB + DirectoryRecordSize(5, offsetB) - start);
  EXPECT_EQ(directorySize, 46u + 5u + 58u + 5u);
  std::uint8_t footer[kZip64FooterSize];
  // The start is above 32 bits, so the short field stores 0xFFFFFFFF and the reader has to follow
  // the ZIP64 record.
  MakeZip64Footer(2, directorySize, start, footer);
  ASSERT_TRUE(WriteFileAt(file.get(), start + directorySize, footer, sizeof footer, &error));
  file.reset();

  int exitCode = -1;
  const std::string expected =
      "{\"entries\": [" +
      ZipcheckEntry("nnnnn", 93, 0x1234, 0xFFFFFFFFu - LocalHeaderSize(nameA), 0x80000000u, 0) +
      ", " +
      ZipcheckEntry(
          "b.txt", 0,
          publish::Crc32({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}),
          4, 4, offsetB) +
      "]}\n";
  EXPECT_EQ(RunZipcheck(path, &exitCode), expected);
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
