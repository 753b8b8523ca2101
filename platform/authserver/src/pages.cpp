/*
 * Builds the server's HTML pages by nesting templates. Small pieces such as hidden fields and
 * scope items are rendered first and handed as Html to the triple-brace slots of a page body, and
 * Page then sets that body into the shared layout. Strings from the views enter through
 * double-brace slots, which escape them. The slot names in a template and in the Slots beside its
 * Render call must agree, because Render writes nothing for a name it does not find. The functions
 * keep no state between calls.
 */
#include "pages.h"

#include "base/words.h"

namespace keywarden::authserver {
namespace {

// Every page: the console's header and stylesheet. The stylesheet is named
// relative to the page (/oauth/authorize), so that it is found under an
// issuer with a path of its own as well.
constexpr char kLayout[] = R"html(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <meta name="referrer" content="no-referrer">
  <title>{{title}} · Keywarden</title>
  <link rel="stylesheet" href="../css/console.css">
</head>
<body>
  <header class="top">
    <div class="brand">
      <span class="product">Keywarden</span>
      <span class="sub">Sign-in</span>
    </div>
  </header>
  <main id="main" class="narrow">
{{{content}}}
  </main>
</body>
</html>
)html";

// The line break before the closing delimiter belongs to the piece, so joined fields each stand on
// their own line. Both values sit inside quoted attributes; the quotes around the slots must stay.
constexpr char kHidden[] = R"html(      <input type="hidden" name="{{name}}" value="{{value}}">
)html";

// The markup slots are followed directly by the next line's text, because each piece brings its
// own indent and final line break; an empty piece thus leaves no blank line. Sign in comes before
// Cancel, which makes it the button a browser uses when the user presses Enter. There is no slot
// for a password, so a failed attempt can prefill the user name only.
constexpr char kSignIn[] = R"html(    <h1>Sign in</h1>
{{{intro}}}    <form class="panel" method="post" action="{{action}}">
{{{hidden}}}      <input type="hidden" name="csrf" value="{{csrf}}">
      <label for="username">User name</label>
      <input id="username" name="username" type="text" autocomplete="username" autocapitalize="none"
             spellcheck="false" required value="{{username}}" aria-describedby="signin-message">
      <label for="password">Password</label>
      <input id="password" name="password" type="password" autocomplete="current-password" required
             aria-describedby="signin-message">
      <p id="signin-message" class="field-message" role="alert">{{message}}</p>
      <div class="actions">
        <button type="submit" name="action" value="signin" class="primary">Sign in</button>
{{{cancel}}}      </div>
    </form>
)html";

constexpr char kClientIntro[] = R"html(    <p><strong class="client-name">{{client}}</strong> asks to use your account on this appliance. Sign in with your appliance account to continue.</p>
)html";
constexpr char kDeviceIntro[] = R"html(    <p>Sign in with your appliance account to connect a device to it.</p>
)html";
// Shares the name "action" with the Sign in button, so the posted value tells which was pressed.
// Without formnovalidate the browser would hold back a refusal while the required name and
// password are empty.
constexpr char kCancel[] = R"html(        <button type="submit" name="action" value="deny" formnovalidate>Cancel</button>
)html";

// The typed code is posted as user_code, the name under which the device consent form carries it
// in a hidden field. The maxlength limits typing in the browser only; it says nothing about what a
// post can hold.
constexpr char kDeviceCode[] = R"html(    <h1>Connect a device</h1>
    <p>Enter the code that your device shows.</p>
    <form class="panel" method="post" action="{{action}}">
      <input type="hidden" name="csrf" value="{{csrf}}">
      <label for="user_code">Code</label>
      <input id="user_code" name="user_code" type="text" autocomplete="off" autocapitalize="characters"
             spellcheck="false" maxlength="32" required value="{{code}}"
             aria-describedby="code-message">
      <p id="code-message" class="field-message" role="alert">{{message}}</p>
      <p class="hint">Signed in as <strong class="username">{{username}}</strong>.</p>
      <div class="actions">
        <button type="submit" name="action" value="code" class="primary">Continue</button>
      </div>
    </form>
)html";

// The code slot occurs twice, in the hidden field and in the warning. Both are filled from one
// value, so the code the user compares with the device is the one the form posts.
constexpr char kDeviceConsent[] = R"html(    <h1>Allow this device?</h1>
    <form class="panel" method="post" action="{{action}}">
      <input type="hidden" name="csrf" value="{{csrf}}">
      <input type="hidden" name="user_code" value="{{code}}">
      <p><strong class="client-name">{{client}}</strong> asks to use your account on a device.</p>
      <div class="message error" role="note"><p class="warning-text">Allow only a code that your own device shows right now: <strong class="user-code">{{code}}</strong>. If someone sent you this code or a link to this page, choose Deny.</p></div>
      <p class="hint">Signed in as <strong class="username">{{username}}</strong>.</p>
      <h2>It asks for</h2>
{{{scopes}}}      <div class="actions">
        <button type="submit" name="action" value="allow" class="primary">Allow</button>
        <button type="submit" name="action" value="deny">Deny</button>
      </div>
    </form>
)html";

// The title slot here is separate from the one in the layout: each template is rendered by its own
// call, so the title has to be passed to both.
constexpr char kDeviceDone[] = R"html(    <h1>{{title}}</h1>
    <div class="message notice" role="status"><p class="done-text">{{message}}</p></div>
    <p class="hint">Go back to your device. You can close this page.</p>
)html";

// Allow and Deny are two values of one field in one form, so either answer is posted with the same
// request fields and CSRF token.
constexpr char kConsent[] = R"html(    <h1>Allow access?</h1>
    <form class="panel" method="post" action="{{action}}">
{{{hidden}}}      <input type="hidden" name="csrf" value="{{csrf}}">
      <p><strong class="client-name">{{client}}</strong> asks to use your account.</p>
      <p class="hint">Signed in as <strong class="username">{{username}}</strong>. When you decide, you are sent back to <strong class="redirect-host">{{host}}</strong>.</p>
      <h2>It asks for</h2>
{{{scopes}}}      <p class="hint remembered">Your answer is remembered: the next time this application asks for these, you are not asked again. The appliance's administrator can withdraw it.</p>
      <div class="actions">
        <button type="submit" name="action" value="allow" class="primary">Allow</button>
        <button type="submit" name="action" value="deny">Deny</button>
      </div>
    </form>
)html";

constexpr char kScopeList[] = R"html(      <ul class="scopes">
{{{items}}}      </ul>
)html";
constexpr char kScopeItem[] = R"html(        <li><code class="scope">{{scope}}</code></li>
)html";
// Takes the place of the whole list, so that an empty scope gives a sentence and not a list
// without items.
constexpr char kNoScope[] =
    R"html(      <p class="scopes muted">No particular scope: access to what the application was registered for.</p>
)html";

constexpr char kError[] = R"html(    <h1>{{title}}</h1>
    <div class="message error" role="alert"><p class="error-text">{{message}}</p></div>
    <p class="hint">Go back to the application and start again. If this keeps happening, tell the appliance's administrator.</p>
)html";

// The asker slot stands inside the paragraph, directly before the question. Its piece therefore
// ends in a blank and not a line break, and when it is empty the paragraph simply starts with "Do
// you want".
constexpr char kLogout[] = R"html(    <h1>Sign out?</h1>
    <form class="panel" method="post" action="{{action}}">
{{{hidden}}}      <input type="hidden" name="csrf" value="{{csrf}}">
      <p>{{{asker}}}Do you want to sign out of this appliance? Applications you signed in to keep their access until it ends or is revoked.</p>
      <div class="actions">
        <button type="submit" name="action" value="logout" class="primary">Sign out</button>
      </div>
    </form>
)html";

constexpr char kAsker[] = R"html(<strong class="client-name">{{client}}</strong> asks to sign you out. )html";

constexpr char kSignedOut[] = R"html(    <h1>Signed out</h1>
    <div class="message" role="status"><p>You are signed out of this appliance. You can close this window.</p></div>
)html";

// Joins one input per field, keeping order and repeated names. An empty list gives empty markup,
// so the form then carries only its other inputs.
Html Fields(const std::vector<HiddenField>& fields) {
  Html out;
  for (const HiddenField& field : fields) {
    out += Render(kHidden, {.text = {{"name", field.name}, {"value", field.value}}});
  }
  return out;
}

// Two words such as "openid" and "email" become two list items inside one list; the items must be
// joined before the list is rendered, since a slot takes finished markup.
Html ScopeList(const std::vector<std::string>& words) {
  if (words.empty()) return Render(kNoScope, {});
  Html items;
  for (const std::string& scope : words) items += Render(kScopeItem, {.text = {{"scope", scope}}});
  return Render(kScopeList, {.html = {{"items", std::move(items)}}});
}

// Must be the last step for a page: the result is a whole document, which cannot be set into
// another template's slot. The title is plain text and is escaped here.
Html Page(const std::string& title, Html content) {
  return Render(kLayout, {.text = {{"title", title}}, .html = {{"content", std::move(content)}}});
}

}  // namespace

// The word views do not own their characters. Copying them into strings lets the result outlive
// the scope it was split from.
std::vector<std::string> ScopeWords(const std::string& scope) {
  const std::vector<std::string_view> words = base::BlankSeparated(scope);
  return std::vector<std::string>(words.begin(), words.end());
}

// Serves both the sign-in for a client and the one for a device. The two differ in the
// introduction and the Cancel button; the post target comes from the view, so a caller for the
// device case has to set it when the default does not fit.
Html SignInPage(const SignInView& view) {
  // The empty name is the only mark of the device case. A client's page needs a nonempty name, or
  // it would show the device text and have no Cancel button.
  const bool device = view.client_name.empty();
  // The client value is passed in both cases. The device text has no such slot, and Render looks
  // up only the names it meets in the template, so the extra entry has no effect.
  Html intro = Render(device ? kDeviceIntro : kClientIntro, {.text = {{"client", view.client_name}}});
  return Page("Sign in", Render(kSignIn, {.text = {{"action", view.action},
                                                   {"csrf", view.csrf},
                                                   {"username", view.username},
                                                   {"message", view.message}},
                                          .html = {{"intro", std::move(intro)},
                                                   {"hidden", Fields(view.request)},
                                                   {"cancel", device ? Html() : Render(kCancel, {})}}}));
}

// The form posts to "authorize": PageName cuts the 7 characters of "/oauth/" off the path. The
// explicit std::string is needed because a string_view does not convert to one implicitly.
Html ConsentPage(const ConsentView& view) {
  Html scopes = ScopeList(view.scopes);
  return Page("Allow access", Render(kConsent, {.text = {{"action", std::string(PageName(kAuthorizePath))},
                                                         {"client", view.client_name},
                                                         {"csrf", view.csrf},
                                                         {"username", view.username},
                                                         {"host", view.redirect_host}},
                                                .html = {{"hidden", Fields(view.request)},
                                                         {"scopes", std::move(scopes)}}}));
}

// The user name is shown as text and is not a form field, so posting this form does not send it
// back.
Html DeviceCodePage(const DeviceCodeView& view) {
  return Page("Connect a device", Render(kDeviceCode, {.text = {{"action", std::string(PageName(kDevicePagePath))},
                                                                {"csrf", view.csrf},
                                                                {"code", view.code},
                                                                {"message", view.message},
                                                                {"username", view.username}}}));
}

// Posts to the same "device" target as the code form; the button values, "code" there and "allow"
// or "deny" here, tell the two forms apart.
Html DeviceConsentPage(const DeviceConsentView& view) {
  return Page("Allow this device",
              Render(kDeviceConsent, {.text = {{"action", std::string(PageName(kDevicePagePath))},
                                               {"csrf", view.csrf},
                                               {"code", view.code},
                                               {"client", view.client_name},
                                               {"username", view.username}},
                                      .html = {{"scopes", ScopeList(view.scopes)}}}));
}

// The title is chosen twice, for the layout and for the heading, and both choices must stay alike.
// All texts are fixed, so this page shows no value from a request.
Html DeviceDonePage(bool approved) {
  return Page(approved ? "Device connected" : "Device refused",
              Render(kDeviceDone,
                     {.text = {{"title", approved ? "Device connected" : "Device refused"},
                               {"message", approved ? "You allowed the device. It signs in by itself "
                                                      "within a few seconds."
                                                    : "You denied the device. It gets no access."}}}));
}

// An empty client name leaves the asker markup empty, and the page then asks the question without
// saying who wants the logout.
Html LogoutPage(const LogoutView& view) {
  Html asker;
  if (!view.client_name.empty()) asker = Render(kAsker, {.text = {{"client", view.client_name}}});
  return Page("Sign out", Render(kLogout, {.text = {{"action", std::string(PageName(kLogoutPath))},
                                                    {"csrf", view.csrf}},
                                            .html = {{"hidden", Fields(view.request)},
                                                     {"asker", std::move(asker)}}}));
}

Html SignedOutPage() { return Page("Signed out", Render(kSignedOut, {})); }

// The title goes to both the heading and the layout. Title and message are plain text: markup in
// them would be shown as characters.
Html ErrorPage(const std::string& title, const std::string& message) {
  return Page(title, Render(kError, {.text = {{"title", title}, {"message", message}}}));
}

}  // namespace keywarden::authserver
