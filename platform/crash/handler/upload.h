// Uploads of pending reports: an HTTPS multipart POST per report with libcurl.
#pragma once

#include <string>

#include "platform/crash/database.h"

namespace crash {

struct UploadResult {
  bool uploaded = false;  // the server answered 2xx and the report moved to completed/
  long status = 0;        // HTTP status, 0 when none arrived
  std::string error;      // libcurl's text or the reason, empty on success
};

// Sends pending report `id` of `database` to `url` as multipart/form-data with the parts
// "report_id" (the identifier) and "report" (the file, "ID.json", application/json). HTTPS only;
// the root certificates are the downloads' (`ORVIX_ROOT_CERTIFICATE` when set). On a 2xx answer
// the report is marked uploaded; anything else leaves it pending.
UploadResult UploadReport(const ReportDatabase& database, const std::string& id,
                          const std::string& url);

// Uploads the pending reports, oldest first, while uploads are enabled. A report the server
// refuses stays pending and the next one is tried; a failure without an answer (no connection,
// TLS, time-out) ends the pass, since the rest would fail the same way. Returns how many were
// uploaded.
int UploadPendingReports(const ReportDatabase& database, const std::string& url);

}  // namespace crash
