// The state the page shows and the events that carry it: setters, the disk-space progress, update
// failures (payload, log line, telemetry issue) and the state sent again after a page reload.
#include <string>
#include <vector>

#include "patcher/download_handler.h"
#include "shell/nt_file.h"
#include "tests/support/nt_test_path.h"
#include "updater/window_test_support.h"

namespace {

using namespace window_test;
using Strings = std::vector<std::string>;
using Crumbs = std::vector<std::pair<std::string, std::string>>;

// Makes each setter call twice with the same arguments. The second call must log a change from the
// value to itself and post its event again, so a filter for repeats added to a setter would fail
// here.
TEST_F(UpdaterWindowTest, SettersLogAndPostEvenWhenTheValueIsUnchanged) {
  UpdaterWindow& w = W();
  Access::SetStatus(w, STATUS_CHECKING_FOR_UPDATES);
  Access::SetStatus(w, STATUS_CHECKING_FOR_UPDATES);
  Access::SetSelfUpdateError(w, SELF_UPDATE_ERROR_DOWNLOAD_FAILED);
  Access::SetSelfUpdateError(w, SELF_UPDATE_ERROR_DOWNLOAD_FAILED);
  Access::SetAuthenticationStatus(w, AUTHENTICATION_STATUS_AUTH_FAILED, 14, "no \"route\"");
  Access::SetAuthenticationStatus(w, AUTHENTICATION_STATUS_AUTH_FAILED, 14, "no \"route\"");

  EXPECT_EQ(w.GetStatus(), STATUS_CHECKING_FOR_UPDATES);
  EXPECT_EQ(Access::SelfUpdateError(w), SELF_UPDATE_ERROR_DOWNLOAD_FAILED);
  EXPECT_EQ(Access::Authentication(w).errorCode, 14);
  EXPECT_EQ(Access::Authentication(w).errorMessage, "no \"route\"");

  // Quotes inside the message must arrive escaped, and the keys must keep the order in which
  // _setAuthenticationStatus adds them.
  const std::string authentication =
      R"(onAuthenticationStatusChanged({"statusCode":1,"errorCode":14,"errorMessage":"no \"route\""}))";
  // The setters only queue messages; the page functions run while Pump handles them. The calls
  // must come out in the order of the setters.
  EXPECT_EQ(CallsOf(Pump()),
            (Strings{"onStatusChanged(2)", "onStatusChanged(2)", "onSelfUpdateErrorChanged(2)",
                     "onSelfUpdateErrorChanged(2)", authentication, authentication}));

  // Read after Pump on purpose: the invoking lines checked at the end are written only when the
  // messages are handled.
  const std::string log = log_.Text();
  EXPECT_EQ(CountOf(log, "DEBUG: Changing Status from 0 to 2.\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "DEBUG: Changing Status from 2 to 2.\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "DEBUG: Changing SelfUpdateError from 0 to 2.\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "DEBUG: Changing SelfUpdateError from 2 to 2.\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "DEBUG: Changing AuthenticationStatus from 0 to 1.\n"), 1u) << log;
  EXPECT_EQ(CountOf(log, "DEBUG: Changing AuthenticationStatus from 1 to 1.\n"), 1u) << log;
  // The UI thread names each event with the value's text as it calls the page.
  EXPECT_EQ(CountOf(log, "DEBUG: invoking onStatusChanged with parameter 2.\n"), 2u) << log;
  EXPECT_EQ(CountOf(log, "DEBUG: invoking onSelfUpdateErrorChanged with parameter 2.\n"), 2u);
}

TEST_F(UpdaterWindowTest, ReserveProgressIsPostedOnlyWhenItChanges) {
  UpdaterWindow& w = W();
  // The first 0 equals the starting value and the second 50 equals the one before it, so neither
  // is posted. The last 0 differs from 100 and is.
  for (std::int32_t percent : {0, 50, 50, 100, 0}) Access::NotifyReserve(w, percent);
  EXPECT_EQ(CallsOf(Pump()),
            (Strings{"onReserveDiskSpacePercentDone(50)", "onReserveDiskSpacePercentDone(100)",
                     "onReserveDiskSpacePercentDone(0)"}));
  // The progress event did reach the page, yet it must leave no invoking line in the log.
  EXPECT_EQ(CountOf(log_.Text(), "invoking onReserveDiskSpacePercentDone"), 0u);
}

// One failure record together with what it must produce in the page, the log and telemetry.
struct FailureCase {
  const char* name;
  std::int32_t action;
  std::int32_t reason;
  const char* method;
  // Signed, as UpdateFailure carries it, so an NTSTATUS such as 0xC0000022 is negative here, in
  // the payload and in the crumbs, but is logged as an unsigned number.
  std::int32_t code;
  const char* details;
  std::u16string subject;  // NT path, empty for none
  std::string payload;     // the page's argument
  std::string logLine;
  // The name of the reason, or Unknown when the reason lies outside its enumeration.
  std::string issueValue;
  // Compared in order, so it follows the order in which _notifyUpdateFailed opens its scopes. The
  // subject entry is absent when the path is empty after its prefix is removed.
  Crumbs crumbs;
};

TEST_F(UpdaterWindowTest, UpdateFailureReachesPageLogAndTelemetry) {
  // The cases cover a full NT path, no subject at all, a subject that is nothing but the prefix,
  // and a record holding the two enumeration counts, 12 and 21, for which no names exist. With the
  // bare prefix, the page gets an empty subject while the log still shows the prefix.
  const std::vector<FailureCase> cases = {
      {"access denied on an archive", ReorganizeFiles, UnableToConstructT4zArchive, "NtCreateFile",
       static_cast<std::int32_t>(0xC0000022u), "Access is denied.", u"\\??\\Z:\\games\\pack.wz",
       R"({"attemptedAction":8,"cannotProceedReason":4,"failedMethod":"NtCreateFile","errorCode":-1073741790,"errorDetails":"Access is denied.","subject":"Z:\\games\\pack.wz"})",
       "ERROR: Update failed, attemptedAction: 8, cannotProceedReason: 4, failedMethod: "
       "NtCreateFile, errorCode: 3221225506, errorDetails: Access is denied., subject: "
       "\\??\\Z:\\games\\pack.wz\n",
       "UnableToConstructWzArchive",
       {{"attemptedAction", "ReorganizeFiles"},
        {"failedMethod", "NtCreateFile"},
        {"errorCode", "-1073741790"},
        {"errorDetails", "Access is denied."},
        {"subject", "Z:\\games\\pack.wz"}}},
      {"no subject", CheckForUpdate, UnableToConnectToTheUpdateService, "AsyncGetVersion", 14,
       "failed to connect", u"",
       R"({"attemptedAction":0,"cannotProceedReason":0,"failedMethod":"AsyncGetVersion","errorCode":14,"errorDetails":"failed to connect","subject":""})",
       "ERROR: Update failed, attemptedAction: 0, cannotProceedReason: 0, failedMethod: "
       "AsyncGetVersion, errorCode: 14, errorDetails: failed to connect, subject: \n",
       "UnableToConnectToTheUpdateService",
       {{"attemptedAction", "CheckForUpdate"},
        {"failedMethod", "AsyncGetVersion"},
        {"errorCode", "14"},
        {"errorDetails", "failed to connect"}}},
      {"bare prefix as subject", DownloadPatch, ErrorDownloadingFile, "x", 1, "y", u"\\??\\",
       R"({"attemptedAction":9,"cannotProceedReason":12,"failedMethod":"x","errorCode":1,"errorDetails":"y","subject":""})",
       "ERROR: Update failed, attemptedAction: 9, cannotProceedReason: 12, failedMethod: x, "
       "errorCode: 1, errorDetails: y, subject: \\??\\\n",
       "ErrorDownloadingFile",
       {{"attemptedAction", "DownloadPatch"},
        {"failedMethod", "x"},
        {"errorCode", "1"},
        {"errorDetails", "y"}}},
      {"record without a failure", kAttemptedActionCount, kCannotProceedReasonCount, "", 0, "",
       u"",
       R"({"attemptedAction":12,"cannotProceedReason":21,"failedMethod":"","errorCode":0,"errorDetails":"","subject":""})",
       "ERROR: Update failed, attemptedAction: 12, cannotProceedReason: 21, failedMethod: , "
       "errorCode: 0, errorDetails: , subject: \n",
       "Unknown",
       {{"attemptedAction", "Unknown"},
        {"failedMethod", ""},
        {"errorCode", "0"},
        {"errorDetails", ""}}},
  };

  // One window serves all the cases, so the loop resets the status, remembers where the log stood
  // and takes the issues out for each case.
  UpdaterWindow& w = W();
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFailure failure;
    failure.Set(c.action, c.reason, c.method, c.code, c.details);
    if (!c.subject.empty()) {
      // A local copy is needed because the structure wants a pointer to writable characters. It
      // ends with this block, before the failure is reported, so the test relies on SetSubject
      // keeping characters of its own.
      std::u16string subject = c.subject;
      // UNICODE_STRING counts bytes: the 20 characters of the first case's path give 40, which the
      // log call halves again.
      const USHORT bytes = static_cast<USHORT>(subject.size() * sizeof(char16_t));
      failure.SetSubject(UNICODE_STRING{bytes, bytes, subject.data()});
    }
    // Written directly, not through the setter, so no extra event is queued. It is also the 13 in
    // the expected log line.
    Access::Status(w) = STATUS_DOWNLOADING_PATCH;
    const std::size_t logStart = log_.Text().size();
    Access::NotifyUpdateFailed(w, failure);

    EXPECT_EQ(w.GetStatus(), STATUS_UPDATE_FAILED);
    // The details must reach the page before the status does.
    EXPECT_EQ(CallsOf(Pump()), (Strings{"onUpdateFailure(" + c.payload + ")",
                                        "onStatusChanged(7)"}));
    const std::string log = log_.Text().substr(logStart);
    EXPECT_EQ(CountOf(log, c.logLine), 1u) << log;
    // Both lines are searched for as one string, which also proves that nothing is logged between
    // them.
    EXPECT_EQ(CountOf(log, "DEBUG: Transitioning to STATUS_UPDATE_FAILED because "
                           "_notifyUpdateFailed() was called.\nDEBUG: Changing Status from 13 "
                           "to 7.\n"),
              1u)
        << log;

    const std::vector<Issue> issues = TakeIssues();
    // Stops the test here on a wrong count, since the checks below index the first issue.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].type, "Update Failed");
    EXPECT_EQ(issues[0].projectId, 4);
    EXPECT_EQ(issues[0].value, c.issueValue);
    EXPECT_EQ(issues[0].crumbs, c.crumbs);
    // The scopes are gone again.
    EXPECT_TRUE(ThreadLogAttributes().empty());
  }
}

// Gives the window an open archive, a queued job and a running handler, then checks that one
// reported failure gets rid of all three.
TEST_F(UpdaterWindowTest, UpdateFailureEndsThePatchTransfersAndClosesTheArchives) {
  UpdaterWindow& w = W();
  const std::string file = home_.Write("pack.wz", "archive");
  ErrorInfo error;
  // The handle shares the file with nobody, so a second exclusive open can succeed only after this
  // one is closed. The last check of the test depends on that.
  NtHandle archive = OpenFileExclusive(test_support::TestPath(file), &error);
  ASSERT_TRUE(archive.valid());
  Access::OpenArchives(w).push_back(std::move(archive));
  Access::OpenArchives(w).emplace_back();  // an invalid entry is skipped
  DownloadQueue& queue = Access::Downloads(w);
  // Asking for the jobs of a URL creates its entry, so the map is not empty before the failure.
  queue.GetJobsForUrl("https://127.0.0.1:1/chunk").emplace_back();
  // The queue takes the handler over as a raw pointer; the test never deletes it.
  queue.handlers.push_back(new DownloadHandler(curl_easy_init(), Access::Multi(w),
                                               &Access::BytesCounter(w), Access::Dctx(w), {},
                                               &Access::Cache(w)));

  UpdateFailure failure;
  failure.Set(DownloadPatch, InvalidHttpResponse, "ProcessCompletedRequest", 416, "");
  Access::NotifyUpdateFailed(w, failure);

  EXPECT_TRUE(Access::OpenArchives(w).empty());
  EXPECT_TRUE(queue.handlers.empty());
  EXPECT_TRUE(queue.jobsByUrl.empty());
  // Closed: it can be opened without sharing again.
  EXPECT_TRUE(OpenFileExclusive(test_support::TestPath(file), &error).valid());
}

TEST_F(UpdaterWindowTest, ReloadPostsTheStateInOrder) {
  UpdaterWindow& w = W();
  // The state is set directly, so the queue holds only what the reload itself posts.
  Access::Status(w) = STATUS_UPDATE_IS_AVAILABLE;
  Access::Authentication(w) = {AUTHENTICATION_STATUS_AUTHENTICATED, 0, "ok"};
  Access::SelfUpdateError(w) = SELF_UPDATE_ERROR_RESTART_FAILED;
  // Two variants of one name: the page lists, and sends back, the names the choices are kept
  // under, in their order, never the shared name as received.
  for (auto [version, stable] : {std::pair{"1.5", true}, {"2.0", false}}) {
    BuildVariant* variant = Access::VersionResponse(w).add_build_variants();
    variant->set_name("Vantorix");
    variant->set_version(version);
    variant->set_stable(stable);
  }
  // The stable variant is stored first but expected second: the list follows the order of the
  // keys, where (latest) sorts before (stable).
  Access::BuildVariants(w)["Vantorix (stable)"] = Access::VersionResponse(w).build_variants(0);
  Access::BuildVariants(w)["Vantorix (latest)"] = Access::VersionResponse(w).build_variants(1);

  // The log is compared before Pump runs, because handling the events adds invoking lines. The
  // reload itself must log nothing.
  const std::string logBefore = log_.Text();
  Access::Reload(w);
  EXPECT_EQ(log_.Text(), logBefore);
  // The last literal needs the js delimiter: its text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(
      CallsOf(Pump()),
      (Strings{
          "onStatusChanged(9)",
          R"(onAuthenticationStatusChanged({"statusCode":10,"errorCode":0,"errorMessage":"ok"}))",
          "onSelfUpdateErrorChanged(1)",
          R"js(onBuildVariantListChanged([{"name":"Vantorix (latest)","version":"2.0"},{"name":"Vantorix (stable)","version":"1.5"}]))js"}));
}

// With no variants stored, the event is still sent and carries an empty array. The name given to
// CallsOf leaves the other reload events out of the comparison.
TEST_F(UpdaterWindowTest, ReloadBeforeAnyAnswerPostsAnEmptyVariantList) {
  Access::Reload(W());
  EXPECT_EQ(CallsOf(Pump(), "onBuildVariantListChanged"),
            Strings{"onBuildVariantListChanged([])"});
}

}  // namespace
