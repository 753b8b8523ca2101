#include <ctime>
#include <iostream>
#include <string>

#include "api_response.h"
#include "frame/constants.h"
#include "frame/reply.h"
#include "frame/time_format.h"
#include "log/log.h"
#include "oauth_db.h"

namespace {

// Writes `text` with the characters that carry meaning in markup (& < > ")
// as character references; every other byte unchanged.
void WriteEscaped(std::ostream& out, const std::string& text) {
  size_t plain = 0;  // start of the run not yet written
  for (size_t i = 0; i < text.size(); ++i) {
    const char* reference = nullptr;
    switch (text[i]) {
      case '&': reference = "&amp;"; break;
      case '<': reference = "&lt;"; break;
      case '>': reference = "&gt;"; break;
      case '"': reference = "&quot;"; break;
      default: continue;
    }
    out.write(text.data() + plain, static_cast<std::streamsize>(i - plain)) << reference;
    plain = i + 1;
  }
  out.write(text.data() + plain, static_cast<std::streamsize>(text.size() - plain));
}

void WriteEntry(std::ostream& out, const Json::Value& entry) {
  out << "<tr>" << "<td style=\"width:10%\" align=\"center\" >"
      << FormatTimestamp(entry[plugin_frame::kTimestamp].asUInt()) << "</td>"
      << "<td align=\"left\" >";
  WriteEscaped(out, entry[plugin_frame::kMsg].asString());
  out << "</td>" << "</tr>\n";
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
      << "<tr><th style=\"width:10%\" align=\"center\">Date & Time</th><th align=\"left\">Messages</th></tr>\n";
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) WriteEntry(out, entries[i]);
  out << "</table></body></html>\n";
  response->SetSuccess(Json::Value());
}
