// The schemas as the generated descriptor pool holds them: declaration order, names, field
// numbers and types, and the gRPC and HTTP bindings of every method.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "auth.pb.h"
#include "google/api/annotations.pb.h"
#include "google/protobuf/uuid.pb.h"
#include "logging.pb.h"
#include "update.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using Names = std::vector<std::string>;

// Looks up a schema file in the generated pool by its import path, such as
// "google/protobuf/uuid.proto", and returns null when no file is registered under that path, so
// each caller asserts on the result before using it. The pool keeps ownership of the descriptor.
// The references held here act on the whole test binary, so they also serve the tests that query
// the pool without calling this function.
const FileDescriptor* File(const std::string& name) {
  // Naming one generated class of each file makes sure the linker keeps its registration.
  static const void* const keep[] = {&GetVersionRequest::default_instance(),
                                     &proto::logging::Event::default_instance(),
                                     &proto::auth::AuthResponse::default_instance(),
                                     &google::protobuf::Uuid::default_instance()};
  (void)keep;
  // The argument has to be the exact name the file was compiled under, directories included;
  // "uuid.proto" alone would not find "google/protobuf/uuid.proto".
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// The files of every message, enumeration and service the schemas declare.
const std::vector<std::string> kOwnFiles = {"update.proto", "logging.proto",
                                            "google/protobuf/uuid.proto", "auth.proto"};

// One expected row per schema file. The lists are compared as whole vectors, so an entry that is
// added, removed or moved in the schema fails the comparison just as a renamed one does.
struct FileLayout {
  // The import path, used both as the lookup key for File and as the label in failure messages.
  std::string name;
  // Empty for a file without a package statement, as update.proto is; its types are then looked up
  // by their bare names.
  std::string package;
  // Import paths in the order of the import statements, not the names of the packages they bring
  // in.
  Names imports;
  // Short names of the top-level messages, without the package: "Uuid" here, where the tables of
  // the later tests say "google.protobuf.Uuid".
  Names messages;
  // Short names of the top-level enumerations, empty when the file declares none.
  Names enums;
  // Short names too, so "AuthService" here is the same service that AllMethods lists as
  // "proto.auth.AuthService".
  Names services;
};

// Compares the outline of each file with a literal table. The names are gathered from the
// descriptors by index, which follows declaration order, so reordering two messages in a schema
// means reordering them here as well. What is inside the messages, enumerations and services is
// left to the tests below.
TEST(Schema, FilesDeclareEverythingInOrder) {
  const std::vector<FileLayout> files = {
      {"update.proto",
       "",
       {"google/api/annotations.proto"},
       {"PatchChunk", "File", "VkzArchiveEntry", "VkzArchive", "Manifest", "GetVersionRequest",
        "BuildVariant", "GetVersionResponse", "AddReleaseRequest", "AddReleaseResponse",
        "GetReleaseInfoRequest", "GetReleaseInfoResponse", "Scalar", "Event",
        "UploadEventRequest", "UploadEventResponse"},
       {"Architecture"},
       {"UpdateService", "EventService"}},
      {"logging.proto",
       "proto.logging",
       {"google/protobuf/timestamp.proto", "google/api/annotations.proto"},
       {"Breadcrumb", "Var", "Frame", "Stacktrace", "IssueEvent", "Attribute", "LogEvent", "Event",
        "EventRequest", "EventResponse"},
       {},
       {"LoggingService"}},
      {"google/protobuf/uuid.proto", "google.protobuf", {}, {"Uuid"}, {}, {}},
      {"auth.proto",
       "proto.auth",
       {"google/api/annotations.proto", "google/protobuf/empty.proto",
        "google/protobuf/uuid.proto", "google/protobuf/timestamp.proto"},
       {
        "AccountListInfo", "SignupCodesBatchInfo", "SignupCodesListInfo", "AccountInformation",
        "GetAccountRequest", "AccountInformationUpdate", "PlainAuthRequest", "SrpPreAuthRequest",
        "SrpPreAuthResponse", "SrpAuthRequest", "AuthResponse", "CreateAccountPlainRequest",
        "CreateAccountRequest", "ServerCreateAccountRequest", "CreateAccountResponse",
        "LoginWithRefreshTokenRequest", "SendPhoneOTPRequest", "SendEmailOTPRequest",
        "LoginWithPhoneOTPRequest", "LoginWithEmailOTPRequest", "UserManagementUpdateUserRequest",
        "UserManagementUpdateUserResponse", "UserManagementViewUserDetailsRequest",
        "UserManagementViewUserDetailsResponse", "UserFilter", "UserManagementListUsersRequest",
        "UserManagementListUsersResponse", "GenerateSignupCodeRequest",
        "GenerateSignupCodeResponse", "SignupCodeFilter", "ListSignupCodesRequest",
        "ListSignupCodesResponse", "ListSignupCodesBatchesRequest",
        "ListSignupCodesBatchesResponse", "AccountsCollection", "GetIdByUsernameRequest",
        "GetUserNameByIdRequest", "UpdateUserRequest", "SendChangeUsernameOTPRequest",
        "GetLoginsFromSourceRequest", "GetLoginsFromSourceResponse",
        "ChangeUsernamePlainWithOTPRequest", "ChangeUsernameWithOTPRequest",
        "SendVerifyEmailRequest", "VerifyEmailRequest", "SendVerifyPhoneRequest",
        "VerifyPhoneRequest", "AddAddressRequest", "GetAddressRequest", "GetAddressResponse",
        "SendChangeEmailOTPRequest", "ChangeEmailWithOTPRequest", "SendChangePhoneOTPRequest",
        "ChangePhoneWithOTPRequest", "SendForgotPasswordOTPRequest",
        "SendChangePasswordOTPRequest", "ChangePasswordWithOTPRequest", "UpdateUserResponse",
        "ProjectFilter", "ListProjectsRequest", "ListProjectsResponse", "ProjectInfo",
        "AddUserToProjectRequest", "RemoveUserFromProjectRequest", "AddServerToProjectRequest",
        "RemoveServerFromProjectRequest", "AddProjectRequest", "AddProjectResponse",
        "UpdateProjectRequest", "UpdateProjectResponse", "DeleteProjectRequest"},
       {"AccountVerificationStatus", "ServerAccountRoles", "UserProjectRoles"},
       {"AuthService", "ServerAuthService", "ProjectsService", "UserManagementService",
        "UserInfoService"}},
  };

  // A failed ASSERT returns from the whole test, so a missing file also ends the checks of the
  // files after it, while a failed EXPECT lets the loop go on.
  for (const FileLayout& expected : files) {
    // Adds the file name to any failure reported during this iteration; without it, a mismatch in
    // one of the vectors would not say which schema it belongs to.
    SCOPED_TRACE(expected.name);
    const FileDescriptor* file = File(expected.name);
    ASSERT_NE(file, nullptr);
    // The syntax decides how field presence works. Under proto3 a plain scalar field has no
    // presence unless it is marked optional, which is why the field table below records that
    // keyword.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // The package is part of every full name in the file, and through the service names it also
    // reaches the gRPC paths, so changing it changes what clients call.
    EXPECT_EQ(file->package(), expected.package);

    // Declared inside the loop so that each file starts with empty lists; otherwise the names of
    // one file would run into the next.
    Names imports, messages, enums, services;
    // For an imported file, name() is its path, so the entries look like
    // "google/api/annotations.proto".
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    // Visits top-level messages only. A nested message would not show up in this list, but the
    // last test requires that there are none.
    for (int i = 0; i < file->message_type_count(); ++i)
      messages.push_back(file->message_type(i)->name());
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->name());
    EXPECT_EQ(imports, expected.imports);
    EXPECT_EQ(messages, expected.messages);
    EXPECT_EQ(enums, expected.enums);
    EXPECT_EQ(services, expected.services);
    // Counts extensions declared at file level. The schemas use the http extension from the
    // imported annotations but declare none of their own.
    EXPECT_EQ(file->extension_count(), 0);
    // A public import would pass its definitions on to whoever imports this file. It would also
    // appear in the plain import list above, so the vector comparison alone could not tell the two
    // kinds apart.
    EXPECT_EQ(file->public_dependency_count(), 0);
  }
}

// "N name [optional |repeated ]type[ (oneof)]" for every field, in declaration order.
std::string Signature(const Descriptor* message) {
  // Stays empty for a message without fields, which is why rows such as "AddReleaseResponse"
  // expect an empty string.
  std::string out;
  // Goes by declaration order rather than by field number, so moving a field in the schema changes
  // the signature even if its number stays the same.
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* field = message->field(i);
    // Each field adds text, so the output is empty only before the first one; this puts the
    // separator between fields and leaves none at either end.
    if (!out.empty()) out += "; ";
    out += std::to_string(field->number()) + " " + field->name() + " ";
    // True only where the schema writes the keyword. The fourth field of proto.auth.AuthResponse
    // thus becomes "4 serverProof optional string", while its neighbour stays "3 authToken
    // string".
    if (field->has_optional_keyword()) out += "optional ";
    if (field->is_repeated()) out += "repeated ";
    // message_type() is null unless the field holds a message, and enum_type() is null unless it
    // holds an enumeration, so the order of these tests picks the one name that applies. The full
    // name is needed to tell types with the same short name apart, such as "Event" and
    // "proto.logging.Event".
    if (field->message_type() != nullptr) {
      out += field->message_type()->full_name();
    } else if (field->enum_type() != nullptr) {
      out += field->enum_type()->full_name();
    } else {
      // Gives the scalar keyword as written in a schema, such as "fixed64" or "string". For
      // message and enumeration fields it would give only the word "message" or "enum", so those
      // are handled first.
      out += field->type_name();
    }
    // Leaves out the synthetic oneof that the compiler makes for a proto3 optional field. With
    // containing_oneof() instead, "4 serverProof optional string" would gain a trailing "
    // (_serverProof)". A real oneof does show, as in "2 string_value string (value)".
    if (field->real_containing_oneof() != nullptr) {
      out += " (" + field->real_containing_oneof()->name() + ")";
    }
  }
  return out;
}

// Pairs a message with the exact text Signature must produce for it. The comparison is on the
// plain string, so spacing and the "; " separators count.
struct MessageFields {
  // Full name with the package, as the pool lookup needs it; messages of update.proto have no
  // prefix.
  std::string message;
  std::string fields;
};

// Works in both directions. First each row is looked up in the pool and its signature compared;
// then the messages of the schema files are walked to make sure each has a row. The second pass is
// what makes a newly added message fail until it is listed here.
TEST(Schema, EveryMessageHasItsFields) {
  const std::vector<MessageFields> messages = {
      {"PatchChunk", "1 url string"},
      {"File", "1 filename string; 2 data_hash fixed64; 3 patch_chunk_index int32; 4 data_offset_inside_patch_chunk int64; 5 data_size_inside_patch_chunk int32"},
      {"VkzArchiveEntry", "1 filename_length int32; 2 header_hash fixed64; 3 patch_chunk_index int32; 4 data_offset_inside_patch_chunk int64; 5 data_size_inside_patch_chunk int32"},
      {"VkzArchive", "1 filename string; 2 size int64; 3 entry repeated VkzArchiveEntry"},
      {"Manifest", "1 patch_chunk repeated PatchChunk; 2 file repeated File; 3 vkz_archive repeated VkzArchive"},
      {"GetVersionRequest", "1 architecture Architecture"},
      {"BuildVariant", "1 name string; 2 version string; 3 manifest_url string; 4 manifest_hash fixed64; 5 installation_hash fixed64; 6 stable bool"},
      {"GetVersionResponse", "1 build_variants repeated BuildVariant; 2 launcher_url string; 3 launcher_hash fixed64"},
      {"AddReleaseRequest", "1 name string; 2 version string; 3 description string; 4 installation_hash fixed64; 5 manifest_hash fixed64; 6 architecture Architecture"},
      {"AddReleaseResponse", ""},
      {"GetReleaseInfoRequest", "1 name string; 2 description string"},
      {"GetReleaseInfoResponse", "1 number_of_matching_releases int32; 2 provided_release_is_already_submitted bool"},
      {"Scalar", "1 double double (value); 2 float float (value); 3 int32 int32 (value); 4 int64 int64 (value); 5 uint32 uint32 (value); 6 uint64 uint64 (value); 7 bool bool (value); 8 string string (value)"},
      {"Event", "1 name string; 2 param repeated Scalar"},
      {"UploadEventRequest", "1 event repeated Event"},
      {"UploadEventResponse", ""},
      {"proto.logging.Breadcrumb", "1 category string; 2 message string"},
      {"proto.logging.Var", "1 name string; 2 value string"},
      {"proto.logging.Frame", "1 filename string; 2 abs_path string; 3 function string; 4 lineno int32; 5 module string; 6 vars repeated proto.logging.Var"},
      {"proto.logging.Stacktrace", "1 frames repeated proto.logging.Frame"},
      {"proto.logging.IssueEvent", "1 timestamp google.protobuf.Timestamp; 2 projectId int32; 3 type string; 4 value string; 5 transaction string; 6 platform string; 7 native_stacktrace bytes; 8 stacktrace proto.logging.Stacktrace; 9 breadcrumb repeated proto.logging.Breadcrumb"},
      {"proto.logging.Attribute", "1 key string; 2 string_value string (value); 3 boolean_value bool (value); 4 int_value int64 (value); 5 double_value double (value)"},
      {"proto.logging.LogEvent", "1 timestamp google.protobuf.Timestamp; 2 projectId int32; 3 level int32; 4 body string; 5 attributes repeated proto.logging.Attribute"},
      {"proto.logging.Event", "1 issue_event proto.logging.IssueEvent (event); 2 log_event proto.logging.LogEvent (event)"},
      {"proto.logging.EventRequest", "1 events repeated proto.logging.Event"},
      {"proto.logging.EventResponse", ""},
      {"google.protobuf.Uuid", "1 high64 fixed64; 2 low64 fixed64"},
      {"proto.auth.AccountListInfo", "1 accountId google.protobuf.Uuid; 2 username string"},
      {"proto.auth.SignupCodesBatchInfo", "1 campaign string; 2 batchNo string; 3 createdAt string; 4 username string; 5 codes uint32; 6 used uint32"},
      {"proto.auth.SignupCodesListInfo", "1 code string; 2 campaign string; 3 batchNo string; 4 createdAt string; 5 username string; 6 status string"},
      {"proto.auth.AccountInformation", "1 accountId google.protobuf.Uuid; 2 username string; 3 displayName string; 4 email string; 5 phoneNumber optional string; 6 firstName optional string; 7 lastName optional string; 8 experience float; 9 level uint32; 10 verificationStatus proto.auth.AccountVerificationStatus; 11 emailVerified bool; 12 phoneNumberVerified bool"},
      {"proto.auth.GetAccountRequest", ""},
      {"proto.auth.AccountInformationUpdate", "1 displayName optional string; 2 email optional string; 3 phoneNumber optional string; 4 firstName optional string; 5 lastName optional string"},
      {"proto.auth.PlainAuthRequest", "1 username string; 2 password string; 3 deviceName string; 4 clientName string"},
      {"proto.auth.SrpPreAuthRequest", "1 username string; 2 a string; 3 projects repeated string"},
      {"proto.auth.SrpPreAuthResponse", "1 b string; 2 salt string"},
      {"proto.auth.SrpAuthRequest", "1 username string; 2 clientProof string; 3 deviceName string; 4 clientName string"},
      {"proto.auth.AuthResponse", "1 account proto.auth.AccountInformation; 2 refreshToken string; 3 authToken string; 4 serverProof optional string"},
      {"proto.auth.CreateAccountPlainRequest", "1 username string; 2 email string; 3 displayName string; 4 password string; 5 phoneNumber optional string; 6 signupCode optional string; 7 firstName optional string; 8 lastName optional string"},
      {"proto.auth.CreateAccountRequest", "1 username string; 2 email string; 3 displayName string; 4 phoneNumber optional string; 5 salt optional string; 6 verifier optional string; 7 signupCode optional string; 8 firstName optional string; 9 lastName optional string"},
      {"proto.auth.ServerCreateAccountRequest", "1 username string; 2 salt string; 3 verifier string"},
      {"proto.auth.CreateAccountResponse", "1 account proto.auth.AccountInformation"},
      {"proto.auth.LoginWithRefreshTokenRequest", "1 refreshToken string; 2 deviceName string; 3 projects repeated string; 4 clientName string"},
      {"proto.auth.SendPhoneOTPRequest", "1 phoneNumber string"},
      {"proto.auth.SendEmailOTPRequest", "1 email string"},
      {"proto.auth.LoginWithPhoneOTPRequest", "1 phoneNumber string; 2 otp string; 3 deviceName string; 4 projects repeated string; 5 clientName string"},
      {"proto.auth.LoginWithEmailOTPRequest", "1 email string; 2 otp string; 3 deviceName string; 4 projects repeated string; 5 clientName string"},
      {"proto.auth.UserManagementUpdateUserRequest", "1 userId google.protobuf.Uuid; 2 account proto.auth.AccountInformationUpdate"},
      {"proto.auth.UserManagementUpdateUserResponse", ""},
      {"proto.auth.UserManagementViewUserDetailsRequest", "1 userId string"},
      {"proto.auth.UserManagementViewUserDetailsResponse", "1 account proto.auth.AccountInformation"},
      {"proto.auth.UserFilter", "1 username string; 2 email string; 3 accountId google.protobuf.Uuid"},
      {"proto.auth.UserManagementListUsersRequest", "1 filter proto.auth.UserFilter; 2 limit uint32; 3 offset uint32"},
      {"proto.auth.UserManagementListUsersResponse", "1 accounts repeated proto.auth.AccountListInfo"},
      {"proto.auth.GenerateSignupCodeRequest", "1 codesRequired uint32; 2 campaign string"},
      {"proto.auth.GenerateSignupCodeResponse", "1 codes repeated string"},
      {"proto.auth.SignupCodeFilter", "1 campaign string; 2 createdAt string; 3 username string; 4 batchNo string"},
      {"proto.auth.ListSignupCodesRequest", "1 limit uint32; 2 offset uint32; 3 filter proto.auth.SignupCodeFilter"},
      {"proto.auth.ListSignupCodesResponse", "1 codes repeated proto.auth.SignupCodesListInfo"},
      {"proto.auth.ListSignupCodesBatchesRequest", "1 limit uint32; 2 offset uint32; 3 filter proto.auth.SignupCodeFilter"},
      {"proto.auth.ListSignupCodesBatchesResponse", "1 codes repeated proto.auth.SignupCodesBatchInfo"},
      {"proto.auth.AccountsCollection", "1 accounts repeated proto.auth.AccountListInfo"},
      {"proto.auth.GetIdByUsernameRequest", "1 Usernames repeated string"},
      {"proto.auth.GetUserNameByIdRequest", "1 UserIds repeated google.protobuf.Uuid"},
      {"proto.auth.UpdateUserRequest", "1 displayName optional string; 2 phoneNumber optional string; 3 firstName optional string; 4 lastName optional string"},
      {"proto.auth.SendChangeUsernameOTPRequest", "1 newUsername string"},
      {"proto.auth.GetLoginsFromSourceRequest", "1 source string; 2 from optional google.protobuf.Timestamp; 3 to optional google.protobuf.Timestamp"},
      {"proto.auth.GetLoginsFromSourceResponse", "1 uniqueLogins int32"},
      {"proto.auth.ChangeUsernamePlainWithOTPRequest", "1 username string; 2 password string; 3 otp string"},
      {"proto.auth.ChangeUsernameWithOTPRequest", "1 username string; 2 oldVerifier string; 3 newVerifier string; 4 otp string"},
      {"proto.auth.SendVerifyEmailRequest", "1 email string"},
      {"proto.auth.VerifyEmailRequest", "1 accountId google.protobuf.Uuid; 2 otp string"},
      {"proto.auth.SendVerifyPhoneRequest", "1 phoneNumber string"},
      {"proto.auth.VerifyPhoneRequest", "1 accountId google.protobuf.Uuid; 2 otp string"},
      {"proto.auth.AddAddressRequest", "1 addressLine1 string; 2 addressLine2 string; 3 city string; 4 state string; 5 postalCode string; 6 country string"},
      {"proto.auth.GetAddressRequest", ""},
      {"proto.auth.GetAddressResponse", "1 addressLine1 string; 2 addressLine2 string; 3 city string; 4 state string; 5 postalCode string; 6 country string"},
      {"proto.auth.SendChangeEmailOTPRequest", "1 newEmail string"},
      {"proto.auth.ChangeEmailWithOTPRequest", "1 otp string; 2 newEmail string"},
      {"proto.auth.SendChangePhoneOTPRequest", "1 newPhoneNumber string"},
      {"proto.auth.ChangePhoneWithOTPRequest", "1 otp string; 2 newPhoneNumber string"},
      {"proto.auth.SendForgotPasswordOTPRequest", "1 email optional string; 2 phoneNumber optional string"},
      {"proto.auth.SendChangePasswordOTPRequest", "1 email optional string; 2 phoneNumber optional string"},
      {"proto.auth.ChangePasswordWithOTPRequest", "1 username optional string; 2 email optional string; 3 phoneNumber optional string; 4 otp string; 5 newPassword string"},
      {"proto.auth.UpdateUserResponse", "1 user proto.auth.AccountInformation"},
      {"proto.auth.ProjectFilter", "1 id optional int32; 2 userId optional string; 3 name optional string; 4 slug optional string"},
      {"proto.auth.ListProjectsRequest", "1 limit uint32; 2 offset uint32; 3 filter proto.auth.ProjectFilter"},
      {"proto.auth.ListProjectsResponse", "1 projects repeated proto.auth.ProjectInfo"},
      {"proto.auth.ProjectInfo", "1 id int32; 2 name string; 3 slug string; 4 description optional string"},
      {"proto.auth.AddUserToProjectRequest", "1 userId string; 2 projectId int32; 3 roles int32"},
      {"proto.auth.RemoveUserFromProjectRequest", "1 userId string; 2 projectId int32"},
      {"proto.auth.AddServerToProjectRequest", "1 accountId google.protobuf.Uuid; 2 projectId int32; 3 roles proto.auth.ServerAccountRoles"},
      {"proto.auth.RemoveServerFromProjectRequest", "1 accountId google.protobuf.Uuid; 2 projectId int32"},
      {"proto.auth.AddProjectRequest", "1 name string; 2 slug string; 3 description optional string"},
      {"proto.auth.AddProjectResponse", "1 project proto.auth.ProjectInfo"},
      {"proto.auth.UpdateProjectRequest", "1 id int32; 2 name string; 3 slug string; 4 description optional string"},
      {"proto.auth.UpdateProjectResponse", "1 project proto.auth.ProjectInfo"},
      {"proto.auth.DeleteProjectRequest", "1 id int32"},
  };

  // Collects the names during the first pass so the second pass can check the schemas against the
  // table.
  std::set<std::string> listed;
  for (const MessageFields& expected : messages) {
    SCOPED_TRACE(expected.message);
    listed.insert(expected.message);
    const Descriptor* message =
        DescriptorPool::generated_pool()->FindMessageTypeByName(expected.message);
    // Signature dereferences the message, so a misspelled or removed name has to stop the test
    // here. The completeness check further down is then not reached.
    ASSERT_NE(message, nullptr);
    // Covers numbers, names, labels, types and oneofs at once. Changing the number or type of a
    // field affects the encoded form of messages, so a mismatch here deserves a look at existing
    // clients and stored data before the table is adjusted.
    EXPECT_EQ(Signature(message), expected.fields);
  }

  // Every message of the schemas is listed above, and proto3 optional fields sit in a
  // synthetic oneof named after them.
  for (const std::string& name : kOwnFiles) {
    const FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* message = file->message_type(i);
      // A set holds a name at most once, so the count is 1 for a listed message and 0 for one that
      // has no row. The name is streamed because the trace of the first loop is out of scope by
      // now.
      EXPECT_EQ(listed.count(message->full_name()), 1u) << message->full_name();
      for (int f = 0; f < message->field_count(); ++f) {
        const FieldDescriptor* field = message->field(f);
        // Plain fields and members of a real oneof have nothing to check here; only fields marked
        // optional get a synthetic oneof.
        if (!field->has_optional_keyword()) continue;
        // Uses containing_oneof() because it includes synthetic oneofs; real_containing_oneof(),
        // as used in Signature, would be null for these fields. The assertion also guards the two
        // dereferences that follow.
        ASSERT_NE(field->containing_oneof(), nullptr) << field->full_name();
        // For example, the field "serverProof" must sit in a oneof called "_serverProof".
        EXPECT_EQ(field->containing_oneof()->name(), "_" + field->name());
        // A synthetic oneof exists only to track the presence of its one field, so setting one
        // optional field never clears another, as it would in a shared oneof.
        EXPECT_EQ(field->containing_oneof()->field_count(), 1);
      }
    }
  }
}

// Expected name and number of each value of one enumeration, in declaration order.
struct EnumValues {
  // Full name for the pool lookup, so it carries the package, unlike the short value names beside
  // it.
  std::string name;
  std::vector<std::pair<std::string, int>> values;
};

// Compares names and numbers together, since the binary format carries only the number: swapping
// the numbers of two values would keep every name intact and still change the meaning of encoded
// messages. In both role enumerations the nonzero values are powers of two, so the step from 2 to
// 4 in the table is intended to match and 3 is not a skipped entry.
TEST(Schema, EnumerationsHaveTheirValues) {
  const std::vector<EnumValues> enums = {
      {"Architecture",
       {{"ARCHITECTURE_UNPECIFIED", 0},
        {"ARCHITECTURE_WINDOWS_CLIENT", 1},
        {"ARCHITECTURE_WINDOWS_SERVER", 2},
        {"ARCHITECTURE_LINUX_CLIENT", 3},
        {"ARCHITECTURE_LINUX_SERVER", 4},
        {"ARCHITECTURE_MACOS_CLIENT", 5},
        {"ARCHITECTURE_MACOS_SERVER", 6},
        {"ARCHITECTURE_INTERNAL_WINDOWS_CLIENT", 7}}},
      {"proto.auth.AccountVerificationStatus",
       {{"Created", 0}, {"Basic", 1}, {"Verified", 2}, {"Complete", 3}, {"Connected", 4}}},
      {"proto.auth.ServerAccountRoles",
       {{"NoServerAccountRole", 0}, {"GameServer", 1}, {"ReplayServer", 2}, {"VoiceServer", 4}}},
      {"proto.auth.UserProjectRoles",
       {{"NoUserProjectRole", 0},
        {"Admin", 1},
        {"Developer", 2},
        {"BetaTester", 4},
        {"Staff", 8},
        {"PublicTester", 16}}},
  };

  for (const EnumValues& expected : enums) {
    SCOPED_TRACE(expected.name);
    const EnumDescriptor* e = DescriptorPool::generated_pool()->FindEnumTypeByName(expected.name);
    // The loop below reads through this pointer, so an unknown name has to end the test here.
    ASSERT_NE(e, nullptr);
    std::vector<std::pair<std::string, int>> values;
    // Builds the same pair type as the table, which lets one vector comparison cover count, order,
    // names and numbers; a value added to the schema fails because the lengths differ.
    for (int i = 0; i < e->value_count(); ++i) values.emplace_back(e->value(i)->name(), e->value(i)->number());
    EXPECT_EQ(values, expected.values);
  }
}

// One row of the method table: which service offers the method, which messages it takes and
// returns, and the HTTP verb and path bound to it. The tests below read different columns of the
// same rows.
struct Method {
  std::string service;  // full name
  std::string name;
  // Full name of the input message, package included, because it is compared with full_name().
  std::string request;
  // Full name of the output message; methods that return nothing use "google.protobuf.Empty",
  // which comes from an imported file.
  std::string reply;
  // Lowercase, spelled as Pattern returns it; "GET" would not match "get".
  std::string verb;
  // The path template exactly as written in the schema, including the leading slash.
  std::string path;
};

// The single table behind the three method tests. It is built on the first call and then shared by
// reference for the rest of the run. Rows of one service must stay together and follow the
// declaration order of the schema, because ServicesListTheirMethodsInOrder derives both the list
// of services and the expected method order from the row order.
const std::vector<Method>& AllMethods() {
  static const std::vector<Method> methods = {
      {"UpdateService", "GetVersion", "GetVersionRequest", "GetVersionResponse", "get", "/v1/update/getversion"},
      {"UpdateService", "AddRelease", "AddReleaseRequest", "AddReleaseResponse", "get", "/v1/update/addrelease"},
      {"UpdateService", "GetReleaseInfo", "GetReleaseInfoRequest", "GetReleaseInfoResponse", "get", "/v1/update/getreleaseinfo"},
      {"EventService", "UploadEvent", "UploadEventRequest", "UploadEventResponse", "get", "/v1/updateevent/uploadevent"},
      {"proto.logging.LoggingService", "ReportEvent", "proto.logging.EventRequest", "proto.logging.EventResponse", "get", "/v1/logging/reportevent"},
      {"proto.auth.AuthService", "PlainAuth", "proto.auth.PlainAuthRequest", "proto.auth.AuthResponse", "post", "/v1/auth/plainauth"},
      {"proto.auth.AuthService", "SrpPreAuth", "proto.auth.SrpPreAuthRequest", "proto.auth.SrpPreAuthResponse", "post", "/v1/auth/srppreauth"},
      {"proto.auth.AuthService", "SrpAuth", "proto.auth.SrpAuthRequest", "proto.auth.AuthResponse", "post", "/v1/auth/srpauth"},
      {"proto.auth.AuthService", "CreateAccount", "proto.auth.CreateAccountRequest", "proto.auth.CreateAccountResponse", "post", "/v1/auth/createaccount"},
      {"proto.auth.AuthService", "CreateAccountPlain", "proto.auth.CreateAccountPlainRequest", "proto.auth.CreateAccountResponse", "post", "/v1/auth/createaccountplain"},
      {"proto.auth.AuthService", "SendVerifyEmail", "proto.auth.SendVerifyEmailRequest", "google.protobuf.Empty", "post", "/v1/auth/sendverifyemail"},
      {"proto.auth.AuthService", "VerifyEmail", "proto.auth.VerifyEmailRequest", "google.protobuf.Empty", "post", "/v1/auth/verifyemail"},
      {"proto.auth.AuthService", "SendVerifyPhone", "proto.auth.SendVerifyPhoneRequest", "google.protobuf.Empty", "post", "/v1/auth/sendverifyphone"},
      {"proto.auth.AuthService", "VerifyPhone", "proto.auth.VerifyPhoneRequest", "google.protobuf.Empty", "post", "/v1/auth/verifyphone"},
      {"proto.auth.AuthService", "GetAccountInformation", "proto.auth.GetAccountRequest", "proto.auth.AccountInformation", "get", "/v1/auth/getaccountinformation"},
      {"proto.auth.AuthService", "AddAddress", "proto.auth.AddAddressRequest", "google.protobuf.Empty", "post", "/v1/auth/addaddress"},
      {"proto.auth.AuthService", "GetAddress", "proto.auth.GetAddressRequest", "proto.auth.GetAddressResponse", "get", "/v1/auth/getaddress"},
      {"proto.auth.AuthService", "UpdateUser", "proto.auth.UpdateUserRequest", "proto.auth.UpdateUserResponse", "post", "/v1/auth/updateuser"},
      {"proto.auth.AuthService", "SendChangeUsernameOTP", "proto.auth.SendChangeUsernameOTPRequest", "google.protobuf.Empty", "post", "/v1/auth/sendchangeusernameotp"},
      {"proto.auth.AuthService", "ChangeUsernamePlainWithOTP", "proto.auth.ChangeUsernamePlainWithOTPRequest", "proto.auth.AuthResponse", "post", "/v1/auth/changeusernameplainwithotp"},
      {"proto.auth.AuthService", "ChangeUsernameWithOTP", "proto.auth.ChangeUsernameWithOTPRequest", "proto.auth.AuthResponse", "post", "/v1/auth/changeusernamewithotp"},
      {"proto.auth.AuthService", "SendChangePhoneOTP", "proto.auth.SendChangePhoneOTPRequest", "google.protobuf.Empty", "post", "/v1/auth/sendchangephoneotp"},
      {"proto.auth.AuthService", "ChangePhoneWithOTP", "proto.auth.ChangePhoneWithOTPRequest", "google.protobuf.Empty", "post", "/v1/auth/changephonewithotp"},
      {"proto.auth.AuthService", "SendChangeEmailOTP", "proto.auth.SendChangeEmailOTPRequest", "google.protobuf.Empty", "post", "/v1/auth/sendchangeemailotp"},
      {"proto.auth.AuthService", "ChangeEmailWithOTP", "proto.auth.ChangeEmailWithOTPRequest", "google.protobuf.Empty", "post", "/v1/auth/changeemailwithotp"},
      {"proto.auth.AuthService", "SendForgotPasswordOTP", "proto.auth.SendForgotPasswordOTPRequest", "google.protobuf.Empty", "post", "/v1/auth/sendforgotpasswordotp"},
      {"proto.auth.AuthService", "SendChangePasswordOTP", "proto.auth.SendChangePasswordOTPRequest", "google.protobuf.Empty", "post", "/v1/auth/sendchangepasswordotp"},
      {"proto.auth.AuthService", "ChangePasswordWithOTP", "proto.auth.ChangePasswordWithOTPRequest", "google.protobuf.Empty", "post", "/v1/auth/changepasswordwithotp"},
      {"proto.auth.AuthService", "SendPhoneOTP", "proto.auth.SendPhoneOTPRequest", "google.protobuf.Empty", "post", "/v1/auth/sendphoneotp"},
      {"proto.auth.AuthService", "SendEmailOTP", "proto.auth.SendEmailOTPRequest", "google.protobuf.Empty", "post", "/v1/auth/sendemailotp"},
      {"proto.auth.AuthService", "LoginWithRefreshToken", "proto.auth.LoginWithRefreshTokenRequest", "proto.auth.AuthResponse", "post", "/v1/auth/loginwithrefreshtoken"},
      {"proto.auth.AuthService", "LoginWithPhoneOTP", "proto.auth.LoginWithPhoneOTPRequest", "proto.auth.AuthResponse", "post", "/v1/auth/loginwithphoneotp"},
      {"proto.auth.AuthService", "LoginWithEmailOTP", "proto.auth.LoginWithEmailOTPRequest", "proto.auth.AuthResponse", "post", "/v1/auth/loginwithemailotp"},
      {"proto.auth.AuthService", "GenerateSignupCodes", "proto.auth.GenerateSignupCodeRequest", "proto.auth.GenerateSignupCodeResponse", "post", "/v1/auth/generatesignupcodes"},
      {"proto.auth.AuthService", "ListSignupCodes", "proto.auth.ListSignupCodesRequest", "proto.auth.ListSignupCodesResponse", "get", "/v1/auth/listsignupcodes"},
      {"proto.auth.AuthService", "ListSignupCodesBatches", "proto.auth.ListSignupCodesBatchesRequest", "proto.auth.ListSignupCodesBatchesResponse", "get", "/v1/auth/listsignupcodesbatches"},
      {"proto.auth.ServerAuthService", "ServerPreAuth", "proto.auth.SrpPreAuthRequest", "proto.auth.SrpPreAuthResponse", "post", "/v1/serverauth/serverpreauth"},
      {"proto.auth.ServerAuthService", "ServerAuth", "proto.auth.SrpAuthRequest", "proto.auth.AuthResponse", "post", "/v1/serverauth/serverauth"},
      {"proto.auth.ServerAuthService", "ServerPlainAuth", "proto.auth.PlainAuthRequest", "proto.auth.AuthResponse", "post", "/v1/serverauth/serverplainauth"},
      {"proto.auth.ServerAuthService", "LoginWithServerRefreshToken", "proto.auth.LoginWithRefreshTokenRequest", "proto.auth.AuthResponse", "post", "/v1/auth/loginwithserverrefreshtoken"},
      {"proto.auth.ServerAuthService", "ServerCreateAccount", "proto.auth.ServerCreateAccountRequest", "proto.auth.CreateAccountResponse", "post", "/v1/serverauth/servercreateaccount"},
      {"proto.auth.ProjectsService", "ListProjects", "proto.auth.ListProjectsRequest", "proto.auth.ListProjectsResponse", "get", "/v1/projects/listprojects"},
      {"proto.auth.ProjectsService", "AddUserToProject", "proto.auth.AddUserToProjectRequest", "google.protobuf.Empty", "post", "/v1/projects/addusertoproject"},
      {"proto.auth.ProjectsService", "RemoveUserFromProject", "proto.auth.RemoveUserFromProjectRequest", "google.protobuf.Empty", "post", "/v1/projects/removeuserfromproject"},
      {"proto.auth.ProjectsService", "AddServerToProject", "proto.auth.AddServerToProjectRequest", "google.protobuf.Empty", "post", "/v1/projects/addservertoproject"},
      {"proto.auth.ProjectsService", "RemoveServerFromProject", "proto.auth.RemoveServerFromProjectRequest", "google.protobuf.Empty", "post", "/v1/projects/removeserverfromproject"},
      {"proto.auth.ProjectsService", "AddProject", "proto.auth.AddProjectRequest", "proto.auth.AddProjectResponse", "post", "/v1/projects/addproject"},
      {"proto.auth.ProjectsService", "UpdateProject", "proto.auth.UpdateProjectRequest", "proto.auth.UpdateProjectResponse", "post", "/v1/projects/updateproject"},
      {"proto.auth.ProjectsService", "DeleteProject", "proto.auth.DeleteProjectRequest", "google.protobuf.Empty", "delete", "/v1/projects/deleteproject"},
      {"proto.auth.UserManagementService", "UpdateUser", "proto.auth.UserManagementUpdateUserRequest", "proto.auth.UserManagementUpdateUserResponse", "post", "/v1/usermanagement/updateuser"},
      {"proto.auth.UserManagementService", "ListUsers", "proto.auth.UserManagementListUsersRequest", "proto.auth.UserManagementListUsersResponse", "get", "/v1/usermanagement/listusers"},
      {"proto.auth.UserInfoService", "GetIdByUsername", "proto.auth.GetIdByUsernameRequest", "proto.auth.AccountsCollection", "get", "/v1/userinfo/getidbyusername"},
      {"proto.auth.UserInfoService", "GetUserNameById", "proto.auth.GetUserNameByIdRequest", "proto.auth.AccountsCollection", "get", "/v1/userinfo/getusernamebyid"},
      {"proto.auth.UserInfoService", "GetLoginsFromSource", "proto.auth.GetLoginsFromSourceRequest", "proto.auth.GetLoginsFromSourceResponse", "get", "/v1/userinfo/getloginsfromsource"},
  };
  return methods;
}

// The single pattern of a rule as (verb, path); anything else set in the rule is reported.
std::pair<std::string, std::string> Pattern(const google::api::HttpRule& rule) {
  // The patterns form a oneof, so a rule holds at most one of them and the case tells which string
  // to read.
  switch (rule.pattern_case()) {
    // The table uses only get, post and delete. The other verbs are still told apart so that a
    // mismatch prints the verb the schema really has.
    case google::api::HttpRule::kGet: return {"get", rule.get()};
    case google::api::HttpRule::kPut: return {"put", rule.put()};
    case google::api::HttpRule::kPost: return {"post", rule.post()};
    // The accessor has a trailing underscore because delete is a C++ keyword.
    case google::api::HttpRule::kDelete: return {"delete", rule.delete_()};
    case google::api::HttpRule::kPatch: return {"patch", rule.patch()};
    // Returns the fixed word "custom" in place of the kind the rule names, with the path taken
    // from the nested message.
    case google::api::HttpRule::kCustom: return {"custom", rule.custom().path()};
    // Reached when the rule sets no pattern. No row has an empty verb or path, so the comparison
    // in the caller fails as it should.
    default: return {"", ""};
  }
}

// Goes from the table to the pool: each row must resolve to a method with the given messages and
// binding. It does not notice a method that has no row; the next test does, by comparing the
// complete method lists.
TEST(Schema, EveryMethodHasItsMessagesAndHttpRule) {
  for (const Method& expected : AllMethods()) {
    // Names the method in each failure, for example "proto.auth.AuthService.SrpAuth", since the
    // same checks run for every row.
    SCOPED_TRACE(expected.service + "." + expected.name);
    const ServiceDescriptor* service =
        DescriptorPool::generated_pool()->FindServiceByName(expected.service);
    ASSERT_NE(service, nullptr);
    // Takes the short name and searches this service only, which matters for "UpdateUser", a name
    // two services share.
    const MethodDescriptor* method = service->FindMethodByName(expected.name);
    ASSERT_NE(method, nullptr);
    // Full names tell apart messages that differ only by package, and show when a method has been
    // switched to another request type of the same shape.
    EXPECT_EQ(method->input_type()->full_name(), expected.request);
    EXPECT_EQ(method->output_type()->full_name(), expected.reply);
    // Together with the next check this makes each method unary: one request and one reply.
    // Turning a method into a stream changes the generated client and server interfaces.
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());

    // GetExtension returns a default rule when the extension is absent, so asking first makes a
    // missing annotation fail as such and not as an odd mismatch of empty strings.
    ASSERT_TRUE(method->options().HasExtension(google::api::http));
    // Refers into the options owned by the pool, so it stays valid while the separate copy below
    // is modified.
    const google::api::HttpRule& rule = method->options().GetExtension(google::api::http);
    // Compares verb and path as one pair, so a failure prints both sides in full.
    EXPECT_EQ(Pattern(rule), std::make_pair(expected.verb, expected.path));
    EXPECT_EQ(rule.selector(), "");
    // Holds for the post rows as well: the schemas set no body on them, and adding one would
    // change how requests are mapped from HTTP.
    EXPECT_EQ(rule.body(), "");
    EXPECT_EQ(rule.response_body(), "");
    // Additional bindings would give the method further verbs or paths that the single pair in the
    // table could not express.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    // The rule is the method's only option.
    google::protobuf::MethodOptions others = method->options();
    // Removes the rule already checked from a copy, since the options in the descriptor are const
    // and shared.
    others.ClearExtension(google::api::http);
    // The encoded size counts each option that is set, including ones kept as unknown fields, so
    // zero means nothing else was attached, without naming the possible options one by one.
    EXPECT_EQ(others.ByteSizeLong(), 0u);
  }
}

// Compares the complete method list of each service with the rows of the table, in order. Because
// the whole list is compared, a method added to a schema without a row fails here.
TEST(Schema, ServicesListTheirMethodsInOrder) {
  std::vector<std::string> services;
  for (const Method& m : AllMethods()) {
    // Collapses runs of equal names: rows for A, A, B give the list A, B. Only the previous entry
    // is compared, so this relies on the rows of a service being adjacent.
    if (services.empty() || services.back() != m.service) services.push_back(m.service);
  }
  // Two services come from update.proto, one from logging.proto and five from auth.proto. If the
  // rows of a service were split by another one, its name would be pushed twice and the count
  // would rise above 8.
  EXPECT_EQ(services.size(), 8u);

  for (const std::string& name : services) {
    SCOPED_TRACE(name);
    const ServiceDescriptor* service = DescriptorPool::generated_pool()->FindServiceByName(name);
    ASSERT_NE(service, nullptr);
    // The expected names come from the table and the actual ones from the descriptor; both keep
    // their source order, so the comparison also checks the order of declaration.
    Names expected, actual;
    for (const Method& m : AllMethods()) {
      // Compares the full service name, so the "UpdateUser" of the user management service does
      // not end up in the list for AuthService.
      if (m.service == name) expected.push_back(m.name);
    }
    for (int i = 0; i < service->method_count(); ++i) actual.push_back(service->method(i)->name());
    EXPECT_EQ(actual, expected);
  }

  // The lookup needs no null check of its own: this service is in the table, so the loop above has
  // already asserted that it exists. The literal count is independent of the rows, so dropping a
  // method from both schema and table still fails.
  EXPECT_EQ(DescriptorPool::generated_pool()->FindServiceByName("proto.auth.AuthService")->method_count(), 31);
}

// gRPC calls a method on "/" + the service's full name + "/" + the method's name.
std::string GrpcPath(const MethodDescriptor* method) {
  // A service without a package has its bare name as full name, which gives
  // "/UpdateService/GetVersion"; with a package the result is like
  // "/proto.auth.AuthService/SrpAuth".
  return "/" + method->service()->full_name() + "/" + method->name();
}

// Builds the path of each listed method from its descriptor, checks that they are all distinct,
// and then looks for a sample of paths written out by hand. A rename carried through both schema
// and table would pass the other tests, but it fails here if it touches one of the sampled paths.
TEST(Schema, GrpcMethodPaths) {
  std::set<std::string> paths;
  for (const Method& m : AllMethods()) {
    // The pool expects dots all the way, as in "proto.auth.AuthService.SrpAuth"; the slash before
    // the method name belongs to the gRPC path only.
    const MethodDescriptor* method =
        DescriptorPool::generated_pool()->FindMethodByName(m.service + "." + m.name);
    // The loop has no trace, so the method name is streamed into the failure message.
    ASSERT_NE(method, nullptr) << m.service << "." << m.name;
    paths.insert(GrpcPath(method));
  }
  // The set drops duplicates, so its size equals the number of rows only if each path is unique.
  // "UpdateUser" appears in two services, and only the service part keeps those two paths apart.
  EXPECT_EQ(paths.size(), AllMethods().size()) << "two methods share a path";

  // The update service has no package; the others carry theirs.
  for (const char* path : {"/UpdateService/GetVersion", "/UpdateService/AddRelease",
                           "/UpdateService/GetReleaseInfo", "/EventService/UploadEvent",
                           "/proto.logging.LoggingService/ReportEvent",
                           "/proto.auth.AuthService/SrpPreAuth", "/proto.auth.AuthService/SrpAuth",
                           "/proto.auth.AuthService/LoginWithRefreshToken",
                           "/proto.auth.AuthService/LoginWithEmailOTP",
                           "/proto.auth.AuthService/LoginWithPhoneOTP",
                           "/proto.auth.AuthService/SendEmailOTP",
                           "/proto.auth.AuthService/SendPhoneOTP",
                           "/proto.auth.AuthService/UpdateUser",
                           "/proto.auth.UserManagementService/UpdateUser",
                           "/proto.auth.ServerAuthService/LoginWithServerRefreshToken",
                           "/proto.auth.ProjectsService/DeleteProject"}) {
    // Whole strings are compared, so a change of package, service or method name shows up as a
    // count of 0 for the old path.
    EXPECT_EQ(paths.count(path), 1u) << path;
  }
}

// Requires the schemas to be plain apart from their HTTP rules, by walking files, messages,
// fields, enumerations and services and expecting no options on them. Methods are left out because
// each carries its rule; EveryMethodHasItsMessagesAndHttpRule checks that they carry nothing more.
TEST(Schema, NoOptionsDefaultsOrJsonNamesBesidesHttpRules) {
  for (const std::string& name : kOwnFiles) {
    SCOPED_TRACE(name);
    const FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    // An encoded size of zero means no file option is set, so adding something like java_package
    // or optimize_for to a schema fails here.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* message = file->message_type(i);
      EXPECT_EQ(message->options().ByteSizeLong(), 0u) << message->full_name();
      // Neither count can be negative, so a sum of zero means both are zero. Other tests depend on
      // this, since they visit top-level types only. A map field would fail too, because the
      // compiler represents it with a nested entry message.
      EXPECT_EQ(message->nested_type_count() + message->enum_type_count(), 0) << message->full_name();
      // Added up in the same way: no range of field numbers is set aside, either for extensions or
      // as reserved.
      EXPECT_EQ(message->extension_range_count() + message->reserved_range_count(), 0)
          << message->full_name();
      for (int f = 0; f < message->field_count(); ++f) {
        const FieldDescriptor* field = message->field(f);
        // Covers field options such as deprecated or packed. A default value and a JSON name are
        // stored outside the options, so they need the two checks that follow.
        EXPECT_EQ(field->options().ByteSizeLong(), 0u) << field->full_name();
        EXPECT_FALSE(field->has_default_value()) << field->full_name();
        // Asks whether a name was set explicitly. json_name() would not help, as it returns a name
        // derived from the field name when none was given.
        EXPECT_FALSE(field->has_json_name()) << field->full_name();
      }
    }
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const EnumDescriptor* e = file->enum_type(i);
      // This also rules out allow_alias, without which two values of one enumeration cannot share
      // a number.
      EXPECT_EQ(e->options().ByteSizeLong(), 0u) << e->full_name();
      for (int v = 0; v < e->value_count(); ++v) {
        // Values carry options of their own, separate from those of the enumeration, so they are
        // checked one by one.
        EXPECT_EQ(e->value(v)->options().ByteSizeLong(), 0u) << e->value(v)->full_name();
      }
    }
    for (int i = 0; i < file->service_count(); ++i) {
      EXPECT_EQ(file->service(i)->options().ByteSizeLong(), 0u) << file->service(i)->full_name();
    }
  }
}

}  // namespace
