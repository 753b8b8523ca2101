// The pages of the authorization endpoint: sign-in, consent and error, in the
// console's look (its stylesheet, no script), readable on a phone. Every
// value shown is text: display names, scopes and user names are escaped.
#pragma once

#include <string>
#include <vector>

#include "page_template.h"
#include "paths.h"

namespace keywarden::authserver {

// A form field that carries the authorization request from page to page.
struct HiddenField {
  std::string name = {};
  std::string value = {};
};

struct SignInView {
  std::string client_name = {};  // the client's display name; empty: a device is to be connected
  std::string action = std::string(PageName(kAuthorizePath));  // where the form posts, relative to this page
  std::string username = {};     // prefilled after a failed attempt
  std::string message = {};      // why the last attempt failed; empty for none
  std::string csrf = {};         // the form's CSRF token
  std::vector<HiddenField> request = {};
};

struct ConsentView {
  std::string client_name = {};
  std::string redirect_host = {};
  std::vector<std::string> scopes = {};  // one entry per scope token; none: no scope
  std::string username = {};             // who is signed in
  std::string csrf = {};
  std::vector<HiddenField> request = {};
};

// The scope tokens of a space-separated scope, in order, for display.
std::vector<std::string> ScopeWords(const std::string& scope);

struct LogoutView {
  std::string client_name = {};  // the application that asked, empty when unknown
  std::string csrf = {};
  std::vector<HiddenField> request = {};
};

Html SignInPage(const SignInView& view);
// Asks the user to confirm a logout that no valid ID token vouches for.
Html LogoutPage(const LogoutView& view);
// Says the browser is signed out (when there is nowhere to send it back).
Html SignedOutPage();
Html ConsentPage(const ConsentView& view);

// The device page (/oauth/device): the code form, the consent to a device,
// and the page that sends the user back to the device.
struct DeviceCodeView {
  std::string code = {};      // prefilled, in its shown form; empty for none
  std::string message = {};   // why the last entry failed; empty for none
  std::string username = {};  // who is signed in
  std::string csrf = {};
};
struct DeviceConsentView {
  std::string client_name = {};
  std::string code = {};  // the user code, shown form
  std::vector<std::string> scopes = {};
  std::string username = {};
  std::string csrf = {};
};
Html DeviceCodePage(const DeviceCodeView& view);
Html DeviceConsentPage(const DeviceConsentView& view);
// `approved` false: the user denied the device.
Html DeviceDonePage(bool approved);
// An error shown to the user: the request cannot go back to the client.
Html ErrorPage(const std::string& title, const std::string& message);

}  // namespace keywarden::authserver
