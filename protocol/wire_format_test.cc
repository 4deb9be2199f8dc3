// Byte-level behaviour of the generated messages: what goes on the wire for the values the
// launcher and the services rely on, and what survives a parse and a second serialisation.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include "auth.pb.h"
#include "google/protobuf/uuid.pb.h"
#include "logging.pb.h"
#include "update.pb.h"

namespace {

namespace pa = proto::auth;
namespace pl = proto::logging;

// "08 01" -> the two bytes 0x08 0x01.
std::string Bytes(const std::string& hex) {
  std::string out;
  // Holds the first digit of a pair until the second arrives; -1 means that no digit is waiting.
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      // Characters that are not hex digits are skipped without ending a pair, so the tables below
      // can use single or double spaces to group fields.
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      // The shift binds tighter than the OR: for "1a", high is 1 and v is 10, which gives 0x10 |
      // 0x0a = 0x1a.
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  // A digit still waiting here has no partner and is missing from the result. EXPECT only records
  // the failure, so the caller still gets the complete pairs.
  EXPECT_LT(high, 0) << "odd number of hex digits in \"" << hex << "\"";
  return out;
}

// Inverse of Bytes with one fixed spelling, lower case and single spaces, so comparing two results
// compares bytes and a mismatch prints readably.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable has to be unsigned: with a signed char, a byte such as 0xff would shift to a
  // negative index into digits.
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Fills a fresh default message and returns its encoding, so no state carries over from one case
// to the next. A failed serialisation is recorded, and the string is returned regardless.
template <typename M>
std::string Serialized(const std::function<void(M&)>& fill) {
  M message;
  fill(message);
  std::string out;
  EXPECT_TRUE(message.SerializeToString(&out));
  return out;
}

// One row of the table. The std::function hides the message type, which lets rows for different
// messages share one vector.
struct WireCase {
  const char* what;
  std::function<std::string()> serialize;
  const char* expected;  // hex
};

// M must be spelled out at each use, because it can't be deduced from a lambda. Converting the
// generic lambda to std::function<void(M&)> then fixes its auto parameter to M.
template <typename M>
WireCase Case(const char* what, std::function<void(M&)> fill, const char* expected) {
  // The filler is captured by copy because the row outlives this call. No message is built until
  // serialize runs in the test loop.
  return {what, [fill] { return Serialized<M>(fill); }, expected};
}

// A tag is the field number times 8 plus the wire type: 0 varint, 1 eight bytes, 2
// length-prefixed, 5 four bytes. Thus 0x0a is field 1 with a length, and 0x30 is field 6 as a
// varint.
TEST(WireFormat, MessagesSerialiseToTheExpectedBytes) {
  const std::vector<WireCase> cases = {
      // update.proto
      Case<GetVersionRequest>(
          "GetVersionRequest, windows client",
          [](auto& m) { m.set_architecture(ARCHITECTURE_WINDOWS_CLIENT); }, "08 01"),
      Case<GetVersionRequest>(
          "GetVersionRequest, unspecified architecture is not written",
          [](auto& m) { m.set_architecture(ARCHITECTURE_UNPECIFIED); }, ""),
      Case<BuildVariant>(
          "BuildVariant, name and stable",
          [](auto& m) {
            m.set_name("x");
            m.set_stable(true);
          },
          "0a 01 78 30 01"),
      Case<BuildVariant>(
          "BuildVariant, zero hashes are not written",
          [](auto& m) {
            // These fields have no presence of their own, so setting zero leaves the same bytes as
            // never setting them.
            m.set_manifest_hash(0);
            m.set_installation_hash(0);
          },
          ""),
      Case<BuildVariant>(
          "BuildVariant, manifest_hash then installation_hash, little-endian",
          [](auto& m) {
            // Set in the opposite order to the expected output: the writer goes by field number,
            // 0x21 being field 4 and 0x29 field 5. Using a different value for each byte exposes
            // any error in byte order.
            m.set_installation_hash(0xfedcba9876543210u);
            m.set_manifest_hash(0x0102030405060708u);
          },
          "21 08 07 06 05 04 03 02 01  29 10 32 54 76 98 ba dc fe"),
      Case<GetVersionResponse>(
          "GetVersionResponse, launcher_hash",
          [](auto& m) { m.set_launcher_hash(0x8000000000000001u); },
          "19 01 00 00 00 00 00 00 80"),
      Case<GetVersionResponse>(
          "GetVersionResponse, variants before url and hash",
          [](auto& m) {
            // The variants are added last but are field 1, so they come out first. The second one
            // is empty and still takes "0a 00", since dropping it would change the element count.
            m.set_launcher_hash(1);
            m.set_launcher_url("u");
            m.add_build_variants()->set_stable(true);
            m.add_build_variants();
          },
          "0a 02 30 01  0a 00  12 01 75  19 01 00 00 00 00 00 00 00"),
      Case<File>(
          "File, data_hash",
          [](auto& m) { m.set_data_hash(0x1122334455667788u); },
          "11 88 77 66 55 44 33 22 11"),
      Case<File>(
          "File, every field",
          [](auto& m) {
            m.set_filename("a");
            m.set_data_hash(2);
            m.set_patch_chunk_index(3);
            // 2^32 doesn't fit in 32 bits, so this case also shows that the offset is 64 bits
            // wide. As a varint it is four groups of seven zero bits, each 0x80, and then bit 32
            // as 0x10.
            m.set_data_offset_inside_patch_chunk(0x100000000);
            m.set_data_size_inside_patch_chunk(5);
          },
          "0a 01 61  11 02 00 00 00 00 00 00 00  18 03  20 80 80 80 80 10  28 05"),
      Case<VkzArchiveEntry>(
          "VkzArchiveEntry, header_hash",
          [](auto& m) {
            m.set_filename_length(4);
            // A fixed-width field takes all eight bytes even for a small value; as a varint, 0xff
            // would be only "ff 01".
            m.set_header_hash(0xff);
          },
          "08 04  11 ff 00 00 00 00 00 00 00"),
      Case<AddReleaseRequest>(
          "AddReleaseRequest, installation_hash is field 4, manifest_hash field 5",
          [](auto& m) {
            // BuildVariant has these two the other way round, with manifest_hash as 4 and
            // installation_hash as 5. The distinct values 1 and 2 make a swap visible.
            m.set_installation_hash(1);
            m.set_manifest_hash(2);
            m.set_architecture(ARCHITECTURE_LINUX_SERVER);
          },
          "21 01 00 00 00 00 00 00 00  29 02 00 00 00 00 00 00 00  30 04"),
      Case<Scalar>("Scalar, empty string member is written", [](auto& m) { m.set_string(""); },
                   "42 00"),
      Case<Scalar>("Scalar, zero double member is written", [](auto& m) { m.set_double_(0.0); },
                   "09 00 00 00 00 00 00 00 00"),
      Case<Scalar>(
          "Scalar, the last member set wins",
          [](auto& m) {
            // Setting another member of a oneof clears the earlier one, so no "42 01 73" appears.
            // What remains is field 2 in four bytes, 1.0f being 0x3f800000 with its low byte
            // first.
            m.set_string("s");
            m.set_float_(1.0f);
          },
          "15 00 00 80 3f"),
      Case<Event>(
          "Event (update.proto), name and an unset Scalar",
          [](auto& m) {
            // The added parameter has no member set, yet as a list element it is still written,
            // with length zero.
            m.set_name("e");
            m.add_param();
          },
          "0a 01 65  12 00"),

      // google/protobuf/uuid.proto
      Case<google::protobuf::Uuid>("Uuid, both halves zero", [](auto&) {}, ""),
      Case<google::protobuf::Uuid>(
          "Uuid, high64 only", [](auto& m) { m.set_high64(1); },
          "09 01 00 00 00 00 00 00 00"),
      Case<google::protobuf::Uuid>(
          "Uuid, low64 always after high64",
          [](auto& m) {
            m.set_low64(2);
            m.set_high64(1);
          },
          "09 01 00 00 00 00 00 00 00  11 02 00 00 00 00 00 00 00"),

      // logging.proto
      Case<pl::Event>("logging Event, no member set", [](auto&) {}, ""),
      Case<pl::Event>(
          "logging Event, empty issue", [](auto& m) { m.mutable_issue_event(); }, "0a 00"),
      Case<pl::Event>(
          "logging Event, switching to log_event drops the issue",
          [](auto& m) {
            // Both members belong to one oneof, so touching log_event through its mutable accessor
            // is enough to discard the issue and its type.
            m.mutable_issue_event()->set_type("t");
            m.mutable_log_event();
          },
          "12 00"),
      Case<pl::LogEvent>(
          "LogEvent, zero projectId and level are not written",
          [](auto& m) {
            m.set_projectid(0);
            m.set_level(0);
            m.set_body("b");
          },
          "22 01 62"),
      Case<pl::LogEvent>(
          "LogEvent, negative level takes ten bytes",
          [](auto& m) {
            // A negative int32 is sign-extended to 64 bits before encoding. Those 64 one-bits fill
            // nine groups of seven, each 0xff, and leave a single bit for the tenth byte, 0x01.
            m.set_projectid(1);
            m.set_level(-1);
          },
          "10 01  18 ff ff ff ff ff ff ff ff ff 01"),
      Case<pl::Attribute>(
          "Attribute, boolean_value replaces string_value",
          [](auto& m) {
            m.set_string_value("s");
            m.set_boolean_value(true);
          },
          "18 01"),
      Case<pl::Attribute>(
          "Attribute, zero int_value in the oneof is written",
          [](auto& m) {
            // Unlike a plain integer field, a oneof member records that it was chosen, so the zero
            // is sent as "20 00" and the reader can tell an integer attribute from one without a
            // value.
            m.set_key("k");
            m.set_int_value(0);
          },
          "0a 01 6b  20 00"),
      Case<pl::EventRequest>("EventRequest, no events", [](auto&) {}, ""),
      Case<pl::IssueEvent>(
          "IssueEvent, native_stacktrace is bytes with a zero byte",
          [](auto& m) {
            // The explicit length is needed: built from the literal alone, the string would end at
            // the leading zero byte and be empty.
            m.set_native_stacktrace(std::string("\x00\xff", 2));
            m.add_breadcrumb()->set_category("c");
          },
          "3a 02 00 ff  4a 03 0a 01 63"),
      Case<pl::IssueEvent>(
          "IssueEvent, zero timestamp is written as an empty message",
          [](auto& m) { m.mutable_timestamp(); }, "0a 00"),

      // auth.proto: the project list is field 3 in two requests, field 4 in the other two
      Case<pa::SrpPreAuthRequest>(
          "SrpPreAuthRequest, one project", [](auto& m) { m.add_projects("abc"); },
          "1a 03 61 62 63"),
      Case<pa::LoginWithRefreshTokenRequest>(
          "LoginWithRefreshTokenRequest, one project", [](auto& m) { m.add_projects("abc"); },
          "1a 03 61 62 63"),
      Case<pa::LoginWithEmailOTPRequest>(
          "LoginWithEmailOTPRequest, one project", [](auto& m) { m.add_projects("abc"); },
          "22 03 61 62 63"),
      Case<pa::LoginWithPhoneOTPRequest>(
          "LoginWithPhoneOTPRequest, one project", [](auto& m) { m.add_projects("abc"); },
          "22 03 61 62 63"),
      Case<pa::SrpPreAuthRequest>(
          "SrpPreAuthRequest, empty project names are written too",
          [](auto& m) {
            m.set_username("u");
            // The value is text, so the two characters go out as 0x30 0x66 and not as the single
            // byte 0x0f.
            m.set_a("0f");
            m.add_projects("");
            m.add_projects("p");
          },
          "0a 01 75  12 02 30 66  1a 00  1a 01 70"),
      Case<pa::SrpAuthRequest>(
          "SrpAuthRequest, every field",
          [](auto& m) {
            // The setters run in reverse field order, and each value is a different letter, so the
            // expected bytes pin every name to its number.
            m.set_clientname("c");
            m.set_devicename("d");
            m.set_clientproof("p");
            m.set_username("u");
          },
          "0a 01 75  12 01 70  1a 01 64  22 01 63"),
      Case<pa::LoginWithPhoneOTPRequest>(
          "LoginWithPhoneOTPRequest, every field",
          [](auto& m) {
            // The digits follow the field numbers. With projects at 4 here, clientName moves to 5,
            // while in SrpAuthRequest it is 4.
            m.set_phonenumber("1");
            m.set_otp("2");
            m.set_devicename("3");
            m.add_projects("4");
            m.set_clientname("5");
          },
          "0a 01 31  12 01 32  1a 01 33  22 01 34  2a 01 35"),
      Case<pa::AuthResponse>("AuthResponse, serverProof unset", [](auto&) {}, ""),
      Case<pa::AuthResponse>(
          "AuthResponse, serverProof present and empty",
          [](auto& m) { m.set_serverproof(""); }, "22 00"),
      Case<pa::AuthResponse>(
          "AuthResponse, empty account is written",
          [](auto& m) {
            // Calling the mutable accessor is enough to make the submessage present, even though
            // nothing in it is set.
            m.mutable_account();
            m.set_authtoken("t");
          },
          "0a 00  1a 01 74"),
      Case<pa::AccountInformation>(
          "AccountInformation, negative zero experience is written",
          [](auto& m) { m.set_experience(-0.0f); }, "45 00 00 00 80"),
      Case<pa::AccountInformation>(
          "AccountInformation, positive zero experience is not written",
          [](auto& m) { m.set_experience(0.0f); }, ""),
      Case<pa::AccountInformation>(
          "AccountInformation, accountId with high64 only",
          [](auto& m) { m.mutable_accountid()->set_high64(1); },
          "0a 09 09 01 00 00 00 00 00 00 00"),
      Case<pa::AccountInformation>(
          "AccountInformation, optional strings set empty, plain ones not written",
          [](auto& m) {
            // username, field 2, has no presence and vanishes when empty. The other two are
            // optional and keep an explicit empty value, as fields 5 and 7.
            m.set_username("");
            m.set_phonenumber("");
            m.set_lastname("");
          },
          "2a 00  3a 00"),
      Case<pa::AccountInformation>(
          "AccountInformation, level, status and the two flags",
          [](auto& m) {
            // 300 is 2 * 128 + 44, so the low seven bits go first with the continuation bit, 0x2c
            // | 0x80 = 0xac, followed by 0x02.
            m.set_level(300);
            m.set_verificationstatus(pa::Complete);
            m.set_emailverified(true);
            m.set_phonenumberverified(true);
          },
          "48 ac 02  50 03  58 01  60 01"),
      Case<pa::CreateAccountRequest>(
          "CreateAccountRequest, salt set empty",
          [](auto& m) { m.set_salt(""); }, "2a 00"),
      Case<pa::CreateAccountRequest>(
          "CreateAccountRequest, salt unset", [](auto& m) { m.set_username("u"); },
          "0a 01 75"),
      Case<pa::GetAccountRequest>("GetAccountRequest", [](auto&) {}, ""),
      Case<pa::GetAddressRequest>("GetAddressRequest", [](auto&) {}, ""),
      Case<pa::SignupCodesBatchInfo>(
          "SignupCodesBatchInfo, zero counters are not written",
          [](auto& m) {
            m.set_codes(0);
            m.set_used(0);
          },
          ""),
      Case<pa::SignupCodesBatchInfo>(
          "SignupCodesBatchInfo, counters",
          [](auto& m) {
            m.set_codes(1);
            m.set_used(2);
          },
          "28 01  30 02"),
      Case<pa::SignupCodeFilter>(
          "SignupCodeFilter, its own numbering",
          [](auto& m) {
            // Compare with the next message, which has the same four names: here batchNo is field
            // 4 and createdAt field 2, there they are 3 and 4. The two encodings are not
            // interchangeable.
            m.set_campaign("c");
            m.set_batchno("b");
            m.set_createdat("d");
            m.set_username("u");
          },
          "0a 01 63  12 01 64  1a 01 75  22 01 62"),
      Case<pa::SignupCodesListInfo>(
          "SignupCodesListInfo, its own numbering",
          [](auto& m) {
            m.set_campaign("c");
            m.set_batchno("b");
            m.set_createdat("d");
            m.set_username("u");
          },
          "12 01 63  1a 01 62  22 01 64  2a 01 75"),
      Case<pa::ProjectFilter>("ProjectFilter, id set to zero", [](auto& m) { m.set_id(0); },
                              "08 00"),
      Case<pa::ProjectFilter>("ProjectFilter, id unset", [](auto&) {}, ""),
      Case<pa::DeleteProjectRequest>(
          "DeleteProjectRequest, id -1 takes ten varint bytes", [](auto& m) { m.set_id(-1); },
          "08 ff ff ff ff ff ff ff ff ff 01"),
      Case<pa::DeleteProjectRequest>(
          "DeleteProjectRequest, most negative id",
          [](auto& m) { m.set_id(std::numeric_limits<int32_t>::min()); },
          "08 80 80 80 80 f8 ff ff ff ff 01"),
      Case<pa::GetLoginsFromSourceRequest>(
          "GetLoginsFromSourceRequest, source only", [](auto& m) { m.set_source("s"); },
          "0a 01 73"),
      Case<pa::GetLoginsFromSourceRequest>(
          "GetLoginsFromSourceRequest, zero from timestamp",
          [](auto& m) {
            m.set_source("s");
            // Makes the timestamp present without giving it a value, so a range starting at zero
            // stays distinct from one with no start at all, as in the previous case.
            m.mutable_from();
          },
          "0a 01 73  12 00"),
      Case<pa::AddServerToProjectRequest>(
          "AddServerToProjectRequest, roles as the enumeration",
          [](auto& m) {
            // Only the lowest bit of -2 is clear, so its first group is 0x7e, or 0xfe with the
            // continuation bit; the rest matches the encoding of -1.
            m.set_projectid(-2);
            m.set_roles(pa::VoiceServer);
          },
          "10 fe ff ff ff ff ff ff ff ff 01  18 04"),
      Case<pa::GetUserNameByIdRequest>(
          "GetUserNameByIdRequest, two zero identifiers",
          [](auto& m) {
            // Each call appends an element with both halves zero, and each must be written for the
            // reader to count two.
            m.add_userids();
            m.add_userids();
          },
          "0a 00  0a 00"),
  };

  for (const WireCase& c : cases) {
    // Adds the name of the case to any failure reported in this pass of the loop.
    SCOPED_TRACE(c.what);
    // The expected text goes through Bytes and back through Hex, which removes its grouping
    // spaces. EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(Hex(c.serialize()), Hex(Bytes(c.expected)));
  }
}

// Bytes as the service might send them, and what the launcher's copy of the schema makes of them.
struct RoundTripCase {
  const char* what;
  // Returns a new message that the caller owns; the base-class pointer lets one loop handle every
  // type through its virtual methods.
  std::function<google::protobuf::Message*()> make;
  const char* input;     // hex
  // Differs from input where the writer reorders: declared fields come in number order, then
  // unknown ones. In "38 05  0a 01 78", field 7 is unknown to BuildVariant and moves behind the
  // name.
  const char* rewritten; // hex; what serialising the parsed message gives
};

// Unknown fields and enum numbers must survive, so that an older schema doesn't lose what a newer
// sender added. In the nested File, field 8 stays inside its parent and the length of 5 still
// holds.
TEST(WireFormat, ParsedMessagesAreWrittenBackAsRead) {
  const std::vector<RoundTripCase> cases = {
      {"AuthResponse without serverProof", [] { return new pa::AuthResponse; }, "1a 01 74",
       "1a 01 74"},
      {"AuthResponse with an empty serverProof", [] { return new pa::AuthResponse; },
       "1a 01 74  22 00", "1a 01 74  22 00"},
      {"AccountInformation with an unknown verificationStatus",
       [] { return new pa::AccountInformation; }, "50 07", "50 07"},
      {"GetVersionRequest with an unknown architecture", [] { return new GetVersionRequest; },
       "08 09", "08 09"},
      {"AddServerToProjectRequest with an unknown role",
       [] { return new pa::AddServerToProjectRequest; }, "18 03", "18 03"},
      {"BuildVariant with a newer varint field, moved after the declared ones",
       [] { return new BuildVariant; }, "38 05  0a 01 78", "0a 01 78  38 05"},
      {"AuthResponse with newer length-delimited and fixed32 fields",
       [] { return new pa::AuthResponse; }, "2a 02 68 69  12 01 72  35 01 02 03 04",
       "12 01 72  2a 02 68 69  35 01 02 03 04"},
      {"Manifest with a newer field inside a nested File",
       [] { return new Manifest; }, "12 05 0a 01 61 40 01", "12 05 0a 01 61 40 01"},
      {"fields out of order are written in number order",
       [] { return new pa::SrpAuthRequest; }, "22 01 63  0a 01 75", "0a 01 75  22 01 63"},
      {"a repeated field keeps its order around other fields",
       [] { return new pa::LoginWithEmailOTPRequest; }, "22 01 61  0a 01 65  22 01 62",
       "0a 01 65  22 01 61  22 01 62"},
      {"the last occurrence of a plain field wins", [] { return new BuildVariant; },
       "0a 01 61  0a 01 62", "0a 01 62"},
      {"optional field set to its default keeps its presence",
       [] { return new pa::ProjectFilter; }, "08 00", "08 00"},
  };

  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes ownership at once, so the message is freed even when the assertion below leaves the
    // test early.
    std::unique_ptr<google::protobuf::Message> message(c.make());
    // A failed parse may leave the message partly filled, so the test stops here instead of
    // comparing its output.
    ASSERT_TRUE(message->ParseFromString(Bytes(c.input)));
    EXPECT_EQ(Hex(message->SerializeAsString()), Hex(Bytes(c.rewritten)));
  }
}

TEST(WireFormat, OptionalPresenceFollowsTheWire) {
  pa::AuthResponse absent;
  ASSERT_TRUE(absent.ParseFromString(Bytes("12 01 72")));
  // The getter returns an empty string in both halves of this test; only the has_ method tells an
  // absent proof from an empty one.
  EXPECT_FALSE(absent.has_serverproof());
  EXPECT_EQ(absent.serverproof(), "");

  pa::AuthResponse empty;
  // The added "22 00" is field 4 with length zero, and its mere arrival sets the presence.
  ASSERT_TRUE(empty.ParseFromString(Bytes("12 01 72  22 00")));
  EXPECT_TRUE(empty.has_serverproof());
  EXPECT_EQ(empty.serverproof(), "");

  // Absent message fields read as their defaults.
  EXPECT_FALSE(absent.has_account());
  // Reading an absent submessage yields its default instance and doesn't create one, so the chain
  // of getters needs no checks in between.
  EXPECT_FALSE(absent.account().has_accountid());
  EXPECT_EQ(absent.account().accountid().high64(), 0u);
  EXPECT_EQ(absent.account().accountid().low64(), 0u);
  // An absent enum reads as the value numbered zero, which ties Created to 0.
  EXPECT_EQ(absent.account().verificationstatus(), pa::Created);

  pa::AccountInformation open;
  ASSERT_TRUE(open.ParseFromString(Bytes("50 07")));
  // The enum is open: 7 is kept as a number although no name is declared for it. Code that
  // switches on the status must therefore expect unlisted values, which IsValid detects.
  EXPECT_EQ(static_cast<int>(open.verificationstatus()), 7);
  EXPECT_FALSE(pa::AccountVerificationStatus_IsValid(open.verificationstatus()));
}

TEST(WireFormat, EmptyRepliesParseToEmptyLists) {
  GetVersionResponse version;
  // Zero bytes are a complete encoding of a message with everything at its default, so the parse
  // succeeds.
  ASSERT_TRUE(version.ParseFromString(""));
  EXPECT_EQ(version.build_variants_size(), 0);
  EXPECT_EQ(version.launcher_hash(), 0u);

  Manifest manifest;
  ASSERT_TRUE(manifest.ParseFromString(""));
  // Sizes can't be negative, so the sum is zero only when all three lists are empty.
  EXPECT_EQ(manifest.patch_chunk_size() + manifest.file_size() + manifest.vkz_archive_size(), 0);

  pa::GetAddressResponse address;
  ASSERT_TRUE(address.ParseFromString(""));
  // The joined string is empty only if each of the six parts is.
  EXPECT_EQ(address.addressline1() + address.addressline2() + address.city() + address.state() +
                address.postalcode() + address.country(),
            "");
}

// Collects what the protobuf runtime logs at ERROR level while it lives.
class LogCapture {
 public:
  // The handler is a plain function with no user data, so it finds the instance through active_.
  // It is installed just before active_ is set, and the null check in Handle covers that gap.
  // Since there is one static pointer, two captures must not overlap.
  LogCapture() : previous_(google::protobuf::SetLogHandler(&Handle)) { active_ = this; }
  ~LogCapture() {
    // The earlier handler goes back first; a message that still reached Handle after active_ is
    // cleared would be dropped.
    google::protobuf::SetLogHandler(previous_);
    active_ = nullptr;
  }
  std::vector<std::string> lines;

 private:
  // Levels below ERROR are discarded, and nothing is forwarded to the previous handler, so the
  // runtime's messages don't reach the usual output during a capture.
  static void Handle(google::protobuf::LogLevel level, const char*, int, const std::string& text) {
    if (active_ != nullptr && level >= google::protobuf::LOGLEVEL_ERROR) {
      active_->lines.push_back(text);
    }
  }
  static inline LogCapture* active_ = nullptr;
  google::protobuf::LogHandler* previous_;
};

struct ParseCase {
  const char* what;
  std::function<google::protobuf::Message*()> make;
  // Already decoded by Bytes, unlike the hex text in the other tables.
  std::string input;
  bool parses;
};

// In proto3 a string field with invalid UTF-8 fails the whole parse, also when nested, repeated or
// in a oneof, while a bytes field takes anything. "ed a0 80" would encode the surrogate U+D800,
// which UTF-8 forbids; "0a 05 61" announces five bytes and holds one.
TEST(WireFormat, StringFieldsMustHoldUtf8BytesFieldsNeedNot) {
  const std::vector<ParseCase> cases = {
      {"BuildVariant.name with a lone 0xff", [] { return new BuildVariant; }, Bytes("0a 01 ff"),
       false},
      {"File.filename with a truncated sequence", [] { return new File; }, Bytes("0a 01 c3"),
       false},
      {"SrpPreAuthResponse.salt with an invalid continuation",
       [] { return new pa::SrpPreAuthResponse; }, Bytes("12 02 c3 28"), false},
      {"AuthResponse.serverProof (optional) with a surrogate",
       [] { return new pa::AuthResponse; }, Bytes("22 03 ed a0 80"), false},
      {"SrpPreAuthRequest.projects element", [] { return new pa::SrpPreAuthRequest; },
       Bytes("1a 01 61  1a 01 80"), false},
      {"nested AccountInformation.username", [] { return new pa::AuthResponse; },
       Bytes("0a 03 12 01 fe"), false},
      {"Breadcrumb.message", [] { return new pl::Breadcrumb; }, Bytes("12 01 ff"), false},
      {"Scalar.string in the oneof", [] { return new Scalar; }, Bytes("42 01 ff"), false},
      {"valid multi-byte UTF-8", [] { return new BuildVariant; }, Bytes("0a 03 e2 82 ac"), true},
      {"string field holding a zero byte", [] { return new BuildVariant; }, Bytes("0a 01 00"),
       true},
      {"IssueEvent.native_stacktrace with arbitrary bytes", [] { return new pl::IssueEvent; },
       Bytes("3a 04 ff 00 c3 28"), true},
      {"truncated length", [] { return new pa::SrpPreAuthResponse; }, Bytes("0a 05 61"), false},
      {"wire type 7 is malformed", [] { return new pa::SrpPreAuthResponse; }, Bytes("0f"),
       false},
  };

  // Keeps the errors that the runtime logs for the rejected inputs out of the test output; the
  // collected lines are not examined here.
  LogCapture log;
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<google::protobuf::Message> message(c.make());
    EXPECT_EQ(message->ParseFromString(c.input), c.parses);
  }
}

TEST(WireFormat, NativeStacktraceRoundTripsZeroBytes) {
  // The length of 6 is given because the literal starts with a zero byte.
  std::string blob("\x00\x00\x01\xff\x00\x80", 6);
  // Appends every byte value once, for 262 bytes in total. That exceeds 127, so the length prefix
  // itself needs two bytes, "86 02".
  for (int i = 0; i < 256; ++i) blob.push_back(static_cast<char>(i));

  pl::Event event;
  event.mutable_issue_event()->set_native_stacktrace(blob);
  pl::EventRequest request;
  *request.add_events() = event;

  pl::EventRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(request.SerializeAsString()));
  // Guards the events(0) calls below, which need at least one element.
  ASSERT_EQ(parsed.events_size(), 1);
  // Without this check, a lost issue would read as a default one with an empty stack trace and
  // hide the real cause.
  ASSERT_TRUE(parsed.events(0).has_issue_event());
  EXPECT_EQ(parsed.events(0).issue_event().native_stacktrace(), blob);
}

struct InvalidUtf8Case {
  std::function<std::string()> serialize;
  // The full name with its package. BuildVariant and File have no package, so theirs starts at the
  // message name.
  const char* field;
  const char* expected;  // hex
};

// Writing is more lenient than parsing: SerializeToString still succeeds here, although a proto3
// reader would reject the same bytes, as the parse test above shows.
TEST(WireFormat, InvalidUtf8IsLoggedAndStillSerialised) {
  const std::vector<InvalidUtf8Case> cases = {
      {[] { return Serialized<BuildVariant>([](auto& m) { m.set_manifest_url("\xff"); }); },
       "BuildVariant.manifest_url", "1a 01 ff"},
      {[] { return Serialized<File>([](auto& m) { m.set_filename("\xc3"); }); },
       "File.filename", "0a 01 c3"},
      {[] {
         return Serialized<pa::SrpPreAuthRequest>([](auto& m) { m.set_username("\x80"); });
       },
       "proto.auth.SrpPreAuthRequest.username", "0a 01 80"},
      {[] { return Serialized<pl::Breadcrumb>([](auto& m) { m.set_category("\xfe"); }); },
       "proto.logging.Breadcrumb.category", "0a 01 fe"},
  };

  // Serialising invalid UTF-8 logs an error naming the field, and the bytes still go out.
  LogCapture log;
  for (const InvalidUtf8Case& c : cases) {
    SCOPED_TRACE(c.field);
    // One capture serves all the cases, so without clearing it the second case would already count
    // two lines.
    log.lines.clear();
    EXPECT_EQ(Hex(c.serialize()), Hex(Bytes(c.expected)));
    // Exactly one line is expected because the message is serialised once and has one bad field.
    // The assertion also guards the access to the first element below.
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string& line = log.lines[0];
    // The quotes are part of the search, so a longer name that merely contains this one doesn't
    // match.
    EXPECT_NE(line.find(std::string("'") + c.field + "'"), std::string::npos) << line;
    // Tells this error from the similar one that the runtime logs when parsing.
    EXPECT_NE(line.find("serializing"), std::string::npos) << line;
  }
}

}  // namespace
