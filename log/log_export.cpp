#include <ctime>
#include <iostream>
#include <string>

#include "api_response.h"
#include "base/html.h"
#include "frame/constants.h"
#include "frame/record_display.h"
#include "frame/reply.h"
#include "frame/time_format.h"
#include "log/log.h"
#include "oauth_db.h"

namespace {

// One table row. The time is shown as the listing shows it (clamped to the
// unsigned 32-bit range), so one stored time out of range cannot fail the
// export; the message is text, its markup characters escaped.
void WriteEntry(std::ostream& out, const Json::Value& entry, std::string* line) {
  line->assign("<tr><td style=\"width:10%\" align=\"center\" >");
  line->append(FormatTimestamp(plugin_frame::DisplayTime(entry[plugin_frame::kTimestamp])));
  line->append("</td><td align=\"left\" >");
  keywarden::base::AppendEscapedHtml(entry[plugin_frame::kMsg].asString(), line,
                                     keywarden::base::Apostrophe::kKeep);
  line->append("</td></tr>\n");
  out << *line;
}

}  // namespace

// Writes the whole log as an HTML download to standard output, header block
// first. Nothing is written unless the log was read.
void log_export(KOVA::APIRequest*, KOVA::APIResponse* response) {
  KOVAOAUTHSERVER::OAUTHDBLog log(plugin_frame::kTableLog);
  Json::Value entries(Json::arrayValue);

  const std::string option = "order by " + plugin_frame::kTimestamp + " desc";
  const std::string condition;
  if (!log.Get(condition, option, &entries)) {
    plugin_frame::ReplyStoreError(response, log);
    return;
  }
  response->SetEnableOutput(false);

  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  const std::string file_name = "Keywarden-" + FormatTime(now, "%Y%m%d-%H%M%S") + ".html";
  std::ostream& out = std::cout;
  out << "Content-Type:application/octet-stream\n"
      << "Content-Disposition:attachment; filename=" << file_name << "\n\n"
      << "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8;\"></head>\n"
      << "<body><center><h2> Keywarden </h2></center>\n"
      << "<table border=1 width=95%>\n"
      << "<tr><th style=\"width:10%\" align=\"center\">Date &amp; Time</th><th align=\"left\">Messages</th></tr>\n";
  std::string line;
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) WriteEntry(out, entries[i], &line);
  out << "</table></body></html>\n";
  response->SetSuccess(Json::Value());
}
