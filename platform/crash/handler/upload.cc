/*
 * Sends pending crash reports over HTTPS and moves each one the server accepts out of the pending
 * set. A pass lists the reports once, then checks the uploads setting before each and hands it to
 * a single-report upload, which checks identifier and url, reads the file, builds the form and
 * performs the request. That step also records how far it got, and the pass uses this to decide
 * whether the next report is worth trying. A report is marked uploaded only after a 2xx answer, so
 * a failure before that leaves it for a later pass.
 */
#include "platform/crash/handler/upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/settings.h"

namespace crash {

namespace {

// Part of the 60 seconds below, which cover the whole request, connecting included.
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kRequestTimeoutSeconds = 60;
// Enough of an error answer's body to tell what went wrong.
constexpr std::size_t kMaxAnswerKept = 512;

// Tells three failures apart: nothing was sent, something was sent without an answer, or the
// server answered. UploadPendingReports ends its pass or goes on by this.
struct Attempt {
  UploadResult result;
  bool answered = false;  // a request was sent and an HTTP answer came back
  bool sent = false;      // a request was tried (a connection attempt at least)
};

bool IsHttpsUrl(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// One deleter with an overload for each libcurl type, so both kinds of handle are released on
// every early return.
struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

Attempt Upload(const ReportDatabase& database, const std::string& id, const std::string& url) {
  Attempt attempt;
  UploadResult& result = attempt.result;
  // Comes before the identifier is made into a path, so that a text such as "../settings" never
  // names a file.
  if (!IsReportId(id)) {
    result.error = "not a report identifier: " + id;
    return attempt;
  }
  if (!IsHttpsUrl(url)) {
    result.error = "not an https url: " + url;
    return attempt;
  }
  std::string report;
  if (!ReadWholeFile(database.PendingPath(id), &report, &result.error)) return attempt;

  // libcurl's global setup has to happen once in the process, before the first handle, even if
  // uploads start on several threads.
  static std::once_flag initialized;
  std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) {
    result.error = "curl_easy_init failed";
    return attempt;
  }
  CURL* handle = easy.get();
  // Belongs to the handle above and, being declared after it, is freed first.
  std::unique_ptr<curl_mime, EasyFree> mime(curl_mime_init(handle));
  curl_mimepart* idPart = mime ? curl_mime_addpart(mime.get()) : nullptr;
  curl_mimepart* reportPart = mime ? curl_mime_addpart(mime.get()) : nullptr;
  const std::string fileName = id + ".json";
  if (idPart == nullptr || reportPart == nullptr ||
      curl_mime_name(idPart, "report_id") != CURLE_OK ||
      curl_mime_data(idPart, id.data(), id.size()) != CURLE_OK ||
      curl_mime_name(reportPart, "report") != CURLE_OK ||
      curl_mime_data(reportPart, report.data(), report.size()) != CURLE_OK ||
      curl_mime_filename(reportPart, fileName.c_str()) != CURLE_OK ||
      curl_mime_type(reportPart, "application/json") != CURLE_OK) {
    result.error = "cannot build the multipart body";
    return attempt;
  }

  // Nothing but https, and no redirect is followed.
  if (curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK) {
    result.error = "the upload cannot be held to https";
    return attempt;
  }
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string roots = platform::DownloadRootCertificatesOverride();
  if (!roots.empty()) {
    // libcurl takes its own copy of the certificates. With an empty override its default roots
    // stay in force.
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  // Uploads run beside other threads, so libcurl must not use signals for its time-outs.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  std::string answer;
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  // Keeps at most 512 bytes but reports all as taken, since a smaller count makes libcurl abort
  // the transfer. With 500 bytes kept and 300 arriving, 12 are added and 300 returned.
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION,
                   +[](char* data, std::size_t, std::size_t size, void* user) -> std::size_t {
                     auto* kept = static_cast<std::string*>(user);
                     kept->append(data, std::min(size, kMaxAnswerKept - std::min(kMaxAnswerKept,
                                                                                 kept->size())));
                     return size;
                   });
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);

  // Set before the request, so that a refused connection counts as sent.
  attempt.sent = true;
  CURLcode code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  attempt.answered = result.status != 0;
  if (code != CURLE_OK) {
    result.error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    return attempt;
  }
  if (result.status < 200 || result.status > 299) {
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    result.error = "the server answered " + std::to_string(result.status) +
                   (answer.empty() ? "" : ": " + answer);
    return attempt;
  }
  // The server has the report by now, yet the result is a failure because the file could not be
  // moved. As an answer came, a pass still goes on.
  if (!database.MarkUploaded(id)) {
    result.error = "the server took the report but it is no longer pending";
    return attempt;
  }
  result.uploaded = true;
  return attempt;
}

}  // namespace

UploadResult UploadReport(const ReportDatabase& database, const std::string& id,
                          const std::string& url) {
  return Upload(database, id, url).result;
}

int UploadPendingReports(const ReportDatabase& database, const std::string& url) {
  int uploaded = 0;
  for (const std::string& id : database.PendingReports()) {
    if (!database.UploadsEnabled()) break;
    Attempt attempt = Upload(database, id, url);
    if (attempt.result.uploaded) {
      ++uploaded;
    } else if (!attempt.answered && (attempt.sent || !IsHttpsUrl(url))) {
      break;  // no answer (or a url nothing can be sent to): the rest would fare the same
    }
  }
  return uploaded;
}

}  // namespace crash
