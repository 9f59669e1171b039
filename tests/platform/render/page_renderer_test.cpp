/*
 * Renders pages and static resources and compares their HTML and response fields with expected
 * fragments. PageFixture holds settings, controls and alerts; a test changes them, then calls
 * Render, which hands them to the context and runs RenderPage. The result is searched as a whole
 * with Contains and Count, or one element at a time with TagWithId and StyleOf. Table tests that
 * use the fixture build a fresh one for each case, so no setting carries over. The measuring,
 * timeout, error and device pages are written straight into a TWebResponse.
 */
#include "platform/render/page_renderer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/web_request.h"

namespace acesso {
namespace {

// The bytes read the same from either end (C0 DC C0), so this colour cannot reveal a swap of red
// and blue; the "coloured" case uses 0A0B0C for that.
const TColor kMoneyGreen{TColor::Kind::kRgb, 0xC0DCC0, "clMoneyGreen"};
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";  // U+2028

// Advances by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa". An empty `part` would count size + 1 times.
std::size_t Count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Double quotes not escaped by a backslash: the delimiters of JavaScript string literals.
std::size_t UnescapedQuotes(std::string_view code) {
  std::size_t quotes = 0;
  bool escaped = false;
  for (char ch : code) {
    // Whatever follows a backslash is skipped, another backslash included. A quote after two
    // backslashes therefore still counts, while a quote after one does not.
    if (escaped) {
      escaped = false;
    } else if (ch == '\\') {
      escaped = true;
    } else if (ch == '"') {
      ++quotes;
    }
  }
  return quotes;
}

// The opening tag of the element whose id is `id`, or "" when there is none.
std::string TagWithId(std::string_view html, std::string_view id) {
  // The leading blank keeps an attribute such as data-id from matching. The tag is taken to end at
  // the first `>` after the id, so a raw `>` inside a later attribute value would cut the result
  // short.
  const auto at = html.find(" id=\"" + std::string(id) + "\"");
  if (at == std::string_view::npos) return "";
  const auto begin = html.rfind('<', at);
  const auto end = html.find('>', at);
  return std::string(html.substr(begin, end - begin + 1));
}

// The style attribute of the element with `id`, with the character references of quotes undone.
std::string StyleOf(std::string_view html, std::string_view id) {
  const std::string tag = TagWithId(html, id);
  // The 8 below is the length of this search text, blank and opening quote included. The value
  // runs to the next double quote, so double quotes inside it have to be written as references. A
  // missing element and a missing attribute both give "".
  const auto begin = tag.find(" style=\"");
  if (begin == std::string::npos) return "";
  const auto end = tag.find('"', begin + 8);
  std::string style = tag.substr(begin + 8, end - begin - 8);
  // Only the three spellings of a single quote are undone, so expectations can be written with
  // plain quotes; any other reference stays as the page has it. Each replacement shortens the
  // text, so the inner loop ends.
  for (std::string_view ref : {"&#39;", "&#x27;", "&apos;"}) {
    for (auto at = style.find(ref); at != std::string::npos; at = style.find(ref)) {
      style.replace(at, ref.size(), "'");
    }
  }
  return style;
}

// A page as the framework hands it over: settings as the stored definitions hold them.
struct PageFixture {
  TIWPageSettings page;
  TIWServerSettings server;
  std::vector<std::unique_ptr<TIWControl>> controls;
  std::vector<std::string> alerts;
  PageContext context;

  // The window size is left unset, so the page comes out at its designed 496 x 320 unless a test
  // sets a measured size.
  PageFixture() {
    page.Width = 496;
    page.Height = 320;
    page.BGColor = kMoneyGreen;
    server.Description = "Acesso";
    context.session_id = "S3ss10n";
    context.track_id = 7;
    context.form_name = "frmLogin";
    context.form_class = "TfrmLogin";
    context.browser = BrowserKind{BrowserFamily::kChrome, BrowserLevel::kHtml40};
  }

  template <class Control>
  Control& Add(const std::string& name) {
    auto control = std::make_unique<Control>();
    control->Name = name;
    control->FriendlyName = name;
    // Taken before the move, after which `control` is null. The reference stays valid while more
    // controls are added: the vector may move its pointers, but the control keeps its place on the
    // heap.
    Control& ref = *control;
    controls.push_back(std::move(control));
    return ref;
  }

  std::string Render() {
    // Set on each call, not in the constructor, because a test may have added controls or alerts
    // since, and growth can move a vector's storage. The controls are held by unique_ptr and
    // cannot be copied, so the context refers to the ones in this fixture, which must outlive it.
    context.page = &page;
    context.server = &server;
    context.controls = controls;
    context.alerts = alerts;
    return RenderPage(context);
  }
};

TEST(PageRenderer, HiddenFieldsCarryTheSession) {
  PageFixture f;
  const std::string html = f.Render();
  EXPECT_EQ(Count(html, "<form "), 1u);
  EXPECT_TRUE(Contains(html, "<form method=\"post\" action=\"/EXEC\">"));
  const std::string_view kFields[] = {
      R"(<input type="hidden" name="IW_SessionID_" value="S3ss10n">)",
      R"(<input type="hidden" name="IW_TrackID_" value="7">)",
      R"(<input type="hidden" name="IW_FormName" value="frmLogin">)",
      R"(<input type="hidden" name="IW_FormClass" value="TfrmLogin">)",
      R"(<input type="hidden" name="IW_Action" value="">)",
      R"(<input type="hidden" name="IW_ActionParam" value="">)",
  };
  for (std::string_view field : kFields) {
    SCOPED_TRACE(field);
    EXPECT_EQ(Count(html, field), 1u);
  }
  // Together with the loop this makes the list complete: six hidden inputs, each found once. A
  // hidden field added to the page fails here until it is listed too.
  EXPECT_EQ(Count(html, "type=\"hidden\""), std::size(kFields));
}

TEST(PageRenderer, LineBreaksBetweenElementsOnlyWithDebugHTML) {
  PageFixture f;
  f.Add<TIWLabel>("lblTwoLines").SetCaption("one\ntwo");
  f.alerts.push_back("first\nsecond");
  const std::string compact = f.Render();
  EXPECT_FALSE(Contains(compact, ">\n<"));
  EXPECT_TRUE(Contains(compact, "one<br>two"));  // content keeps its own breaks
  // The same fixture is rendered again, so the flag is the only difference between the two pages.
  f.server.DebugHTML = true;
  EXPECT_TRUE(Contains(f.Render(), ">\n<"));
}

TEST(PageRenderer, DebugHTMLNeverTouchesContent) {
  // Line breaks that a raw caption or a text holds are content: both modes keep them.
  for (bool debug_html : {false, true}) {
    SCOPED_TRACE(debug_html);
    PageFixture f;
    f.server.DebugHTML = debug_html;
    // The contents here put a bare line break right between a `>` and a `<`, where DebugHTML adds
    // its own. The expected strings hold exactly one break at each such place, so one added or
    // dropped in either mode fails.
    f.page.Title = "\n";
    auto& raw = f.Add<TIWLabel>("lblRaw");
    // Raw text goes into the page as markup: its tags stay tags, and its line breaks stay line
    // breaks where an ordinary caption gets <br>.
    raw.RawText = true;
    raw.SetCaption("\n<b>a</b>\n<i>b</i>\n");
    f.Add<TIWButton>("btnBreak").SetCaption("\n");
    const std::string html = f.Render();
    EXPECT_TRUE(Contains(html, "<title>\n</title>"));
    EXPECT_TRUE(Contains(html, ">\n<b>a</b>\n<i>b</i>\n</span>"));
    EXPECT_TRUE(Contains(html, " data-iw-validate>\n</button>"));
    TWebResponse error;
    WriteErrorPage(error, f.server, "\n");
    EXPECT_TRUE(Contains(error.Content, "white-space:pre-wrap\">\n</p>"));
  }
}

TEST(PageRenderer, PageSettingsShapeHeadAndBody) {
  // `set` changes a fresh fixture before it is rendered. The `absent` parts are searched for in
  // the whole page, so they must not turn up in a script or in another element either.
  struct Case {
    std::string_view what;
    std::function<void(PageFixture&)> set;
    std::vector<std::string_view> present, absent;
  };
  const std::string_view kViewport =
      R"(<meta name="viewport" content="width=320; initial-scale=1.0; maximum-scale=1.0; user-scalable=0;">)";
  // The first two cases mirror each other: iw-on, imagetoolbar, history.go and the background rule
  // are expected in one and ruled out in the other. The IW_Lock element stays in both and only
  // loses its iw-on class.
  const Case kCases[] = {
      {"stored settings of both pages",
       [](PageFixture&) {},
       {R"(<meta charset="UTF-8">)", R"(<meta http-equiv="MSThemeCompatible" content="yes">)",
        R"(<meta http-equiv="imagetoolbar" content="no">)",
        R"(<link rel="stylesheet" href="/iwres/page.css">)",
        R"(<script src="/iwres/page.js"></script>)", "html,body{background-color:#C0DCC0}",
        R"(id="IW_Lock" class="iw-lock iw-on")", R"(src="/iwres/loading.svg")", "history.go(1);",
        R"(id="IW_Page" style="width:496px;height:320px;")"},
       {"viewport", "dir=", "<title"}},
      {"the other way round",
       [](PageFixture& f) {
         f.page.XPTheme = false;
         f.page.LeftToRight = false;
         f.page.LockUntilLoaded = false;
         // A default colour writes no background rule at all, rather than a rule with some
         // fallback colour.
         f.page.BGColor = TColor{};
         f.server.EnableImageToolbar = true;
         f.server.ShowLoadingAnimation = false;
         // With history enabled the page leaves out `history.go(1);`, the call that moves a
         // browser forward again after the user went back.
         f.server.HistoryEnabled = true;
         f.server.CharSet = "ISO-8859-1";
       },
       {R"(<meta charset="ISO-8859-1">)", R"(<meta http-equiv="MSThemeCompatible" content="no">)",
        R"(<html dir="rtl">)", R"(id="IW_Lock" class="iw-lock")"},
       {"imagetoolbar", "iw-on", "loading.svg", "history.go", "background-color"}},
      {"window measured at session start",
       [](PageFixture& f) {
         // A measured window replaces the page's own 496 x 320 in the style of IW_Page.
         f.context.window_width = 1024;
         f.context.window_height = 700;
       },
       {R"(id="IW_Page" style="width:1024px;height:700px;")"},
       {}},
      {"iPhone listed in SpecialDeviceSupport",
       [](PageFixture& f) {
         // The iPhone comes second in the list: being listed is what counts, not the position.
         f.server.SpecialDeviceSupport = {SpecialDevice::kIpod, SpecialDevice::kIphone};
         f.context.browser.device = SpecialDevice::kIphone;
       },
       {kViewport},
       {}},
      {"iPod listed",
       [](PageFixture& f) {
         f.server.SpecialDeviceSupport = {SpecialDevice::kIpod};
         f.context.browser.device = SpecialDevice::kIpod;
       },
       {kViewport},
       {}},
      {"iPhone not listed",
       [](PageFixture& f) {
         // The list is not empty, but it names another device, so the viewport element must stay
         // out.
         f.server.SpecialDeviceSupport = {SpecialDevice::kIpod};
         f.context.browser.device = SpecialDevice::kIphone;
       },
       {},
       {"viewport"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    PageFixture f;
    c.set(f);
    const std::string html = f.Render();
    for (std::string_view part : c.present) EXPECT_TRUE(Contains(html, part)) << part;
    for (std::string_view part : c.absent) EXPECT_FALSE(Contains(html, part)) << part;
  }
}

TEST(PageRenderer, ControlStylesFollowTheirSettings) {
  // `name` is both the label of the case and the id whose style is looked up, so `add` has to
  // create a control of that name. An absent "color" rules out background-color as well, since the
  // search is for any substring.
  struct Case {
    std::string_view name;
    std::function<void(PageFixture&)> add;
    std::vector<std::string_view> present, absent;
  };
  // Font sizes are given in points and written in whole pixels, at 96 pixels to 72 points: 9
  // becomes 12, 12 becomes 16, 15 becomes 20, and 10 becomes 13 (from 13.33).
  const Case kCases[] = {
      {"edtUsuario",
       [](PageFixture& f) {
         auto& e = f.Add<TIWEdit>("edtUsuario");
         e.Left = 171, e.Top = 94, e.Width = 196, e.Height = 21;
         e.Font.FontName = "verdana", e.Font.Size = 9;
       },
       {"position:absolute;left:171px;top:94px;z-index:100;width:196px;height:21px;",
        "font-family:'verdana', sans-serif;font-size:12px;"},
       {"color", "font-weight", "text-decoration"}},
      {"lblMsg",  // auto-size: sized to its text, not to its designed 61 x 24
       [](PageFixture& f) {
         auto& l = f.Add<TIWLabel>("lblMsg");
         l.Left = 88, l.Top = 88, l.Width = 61, l.Height = 24;
         l.Font.Size = 15;
         l.SetCaption("Login efetuado com êxito!");
       },
       {"left:88px;top:88px;z-index:100;", "font-size:20px;"},
       {"width", "height", "font-family", "nowrap", "background"}},
      {"lblLogin",
       [](PageFixture& f) {
         auto& l = f.Add<TIWLabel>("lblLogin");
         // Without auto-size the designed width and height are written, unlike for lblMsg above.
         l.AutoSize = false;
         l.Left = 231, l.Top = 58, l.Width = 57, l.Height = 18;
         l.Font.FontName = "verdana", l.Font.Size = 12, l.Font.Bold = true;
       },
       {"width:57px;height:18px;", "font-size:16px;font-weight:bold;"},
       {"text-decoration"}},
      {"btnEntrar",
       [](PageFixture& f) {
         auto& b = f.Add<TIWButton>("btnEntrar");
         b.Width = 84, b.Height = 25;
         b.Font.Size = 10;
         // A system colour produces no rule, so the button keeps the look the browser gives it.
         b.Color = TColor{TColor::Kind::kSystem, 0, "clBtnFace"};
       },
       {"width:84px;height:25px;", "font-size:13px;"},
       {"background", "font-family", "color"}},
      {"lnkVoltar",
       [](PageFixture& f) {
         auto& k = f.Add<TIWLink>("lnkVoltar");
         k.Font.FontName = "verdana", k.Font.Size = 9, k.Font.Underline = true;
       },
       {"font-size:12px;", "text-decoration:underline;"},
       {"background", "color"}},
      {"coloured",
       [](PageFixture& f) {
         auto& l = f.Add<TIWLabel>("coloured");
         // Added to a base of 100: 5 gives z-index 105, and the controls that set none get 100.
         l.ZIndex = 5;
         l.Font.Color = TColor{TColor::Kind::kRgb, 0x0A0B0C, "#0A0B0C"};
         l.BGColor = kMoneyGreen;
       },
       {"z-index:105;", "color:#0A0B0C;", "background-color:#C0DCC0;"},
       {}},
      {"hostile",  // a font name that tries to end the declaration
       [](PageFixture& f) { f.Add<TIWLabel>("hostile").Font.FontName = "x';color:red;}<"; },
       {"font-family:'x",
        "font-family:'x\\27 \\3B color:red\\3B \\7D \\3C ', sans-serif;font-size:"},
       {"color:red;", "}", "<"}},
      {"lblCourier",  // the face spelt as stored, its generic family after it
       [](PageFixture& f) { f.Add<TIWLabel>("lblCourier").Font.FontName = "Courier New"; },
       {"font-family:'Courier New', monospace;font-size:13px;"},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PageFixture f;
    c.add(f);
    const std::string style = StyleOf(f.Render(), c.name);
    // An empty style would pass every `absent` check, so it must fail first. ASSERT leaves the
    // whole test, and the cases after this one do not run.
    ASSERT_FALSE(style.empty());
    for (std::string_view part : c.present) EXPECT_TRUE(Contains(style, part)) << style;
    for (std::string_view part : c.absent) EXPECT_FALSE(Contains(style, part)) << style;
  }
}

// Whoever else holds a session must not read back a password typed into it: a posted
// password is never written into the page, what the program set (a placeholder) is.
TEST(PageRenderer, APostedPasswordNeverComesBackInThePage) {
  struct Case {
    const char* name;
    bool password;
    bool posted;
    std::string_view value;
  };
  // The same text is expected back in two cases and an empty value in one: neither being a
  // password nor being posted is enough to blank it, only both together.
  const Case kCases[] = {
      {"password posted", true, true, R"( value="")"},
      {"password set by the program", true, false, R"( value="s3nh@")"},
      {"text posted", false, true, R"( value="s3nh@")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PageFixture f;
    auto& edit = f.Add<TIWEdit>("edtSenha");
    edit.PasswordPrompt = c.password;
    // The text reaches the control by two routes, and the renderer has to tell them apart
    // afterwards. The posted field is matched by the control's name, hence "edtSenha" in both
    // places.
    if (c.posted) {
      TWebRequest request;
      request.ContentFields.emplace_back("edtSenha", "s3nh@");
      edit.ApplyPosted(request);
    } else {
      edit.SetText("s3nh@");
    }
    const std::string html = f.Render();
    EXPECT_TRUE(Contains(TagWithId(html, "edtSenha"), c.value)) << TagWithId(html, "edtSenha");
    // Looks through the whole page, not just the tag, so the password may not slip into a script
    // or a hidden field either.
    if (c.password && c.posted) {
      EXPECT_FALSE(Contains(html, "s3nh@")) << html;
    }
  }
}

TEST(PageRenderer, ControlsCarryTheirStateAndNames) {
  PageFixture f;
  auto& user = f.Add<TIWEdit>("edtUsuario");
  // Written as tabindex plus one: 0 becomes 1 and 3 becomes 4, because a tabindex of 0 means
  // document order in HTML. The link below has TabOrder 0 as well and shares the 1. The label sets
  // no order and gets no attribute.
  user.TabOrder = 0;
  user.MaxLength = 5;
  auto& password = f.Add<TIWEdit>("edtSenha");
  password.PasswordPrompt = true;
  password.TabOrder = 1;
  password.SetText("s3nh@ secreta");
  auto& label = f.Add<TIWLabel>("lblUsuario");
  label.SetCaption("Usuário:\nlinha");
  label.Hint = "dica";
  auto& box = f.Add<TIWCheckBox>("ckbLembrarSenha");
  box.TabOrder = 2;
  box.SetChecked(true);
  box.SetCaption("Lembrar minha senha");
  auto& button = f.Add<TIWButton>("btnEntrar");
  button.TabOrder = 3;
  button.SetCaption("Entrar");
  auto& link = f.Add<TIWLink>("lnkVoltar");
  link.TabOrder = 0;
  // With validation off the tag must end right after data-iw-action; the data-iw-validate
  // attribute that a button carries by default is left out.
  link.DoSubmitValidation = false;
  link.SetCaption("Voltar");
  const std::string html = f.Render();

  const std::string user_tag = TagWithId(html, "edtUsuario");
  EXPECT_TRUE(Contains(user_tag, R"(type="text" name="edtUsuario")")) << user_tag;
  EXPECT_TRUE(Contains(user_tag, R"( value="")")) << user_tag;
  EXPECT_TRUE(Contains(user_tag, R"( maxlength="5")")) << user_tag;
  EXPECT_TRUE(Contains(user_tag, R"( tabindex="1")")) << user_tag;
  const std::string password_tag = TagWithId(html, "edtSenha");
  EXPECT_TRUE(Contains(password_tag, R"(type="password" name="edtSenha")")) << password_tag;
  EXPECT_TRUE(Contains(password_tag, R"( value="s3nh@ secreta")")) << password_tag;
  EXPECT_TRUE(Contains(password_tag, R"( tabindex="2")")) << password_tag;
  // No MaxLength was set on this edit, and that has to mean no attribute rather than a limit of
  // zero, which would block typing.
  EXPECT_FALSE(Contains(password_tag, "maxlength")) << password_tag;

  EXPECT_TRUE(Contains(html, ">Usuário:<br>linha</span>"));
  EXPECT_FALSE(Contains(TagWithId(html, "lblUsuario"), "tabindex"));

  // The input's id is the control's name with "_input" added, while the name it posts under is the
  // plain one. The caption's label refers to that id, so a click on the text toggles the box.
  const std::string box_input = TagWithId(html, "ckbLembrarSenha_input");
  EXPECT_TRUE(Contains(box_input, R"(type="checkbox" name="ckbLembrarSenha")")) << box_input;
  EXPECT_TRUE(Contains(box_input, R"( value="on" checked tabindex="3")")) << box_input;
  EXPECT_TRUE(Contains(html, R"(<label for="ckbLembrarSenha_input">Lembrar minha senha</label>)"));

  const std::string button_tag = TagWithId(html, "btnEntrar");
  EXPECT_TRUE(Contains(button_tag, R"(<button type="button" name="btnEntrar")")) << button_tag;
  EXPECT_TRUE(Contains(button_tag, R"( tabindex="4" data-iw-action="btnEntrar")")) << button_tag;
  const std::string link_tag = TagWithId(html, "lnkVoltar");
  EXPECT_TRUE(Contains(link_tag, R"(<a id="lnkVoltar")")) << link_tag;
  EXPECT_TRUE(Contains(link_tag, R"( href="#" tabindex="1" data-iw-action="lnkVoltar">)"))
      << link_tag;

  // Controls have no hints, and a page without a Title has no title element.
  EXPECT_FALSE(Contains(html, "title"));
  EXPECT_FALSE(Contains(html, "dica"));
}

TEST(PageRenderer, AlertsRunOnceInOrderAtStartUp) {
  PageFixture f;
  // The line break in the second alert must arrive as a backslash and an n, since a raw one inside
  // a JavaScript string literal is a syntax error. Accented letters go through as UTF-8.
  f.alerts = {"É necessário especificar Usuário e Senha!", "linha 1\nlinha 2"};
  const std::string html = f.Render();
  EXPECT_EQ(Count(html, "acesso.Start("), 1u);
  EXPECT_TRUE(Contains(html,
                       "alerts:[\"É necessário especificar Usuário e Senha!\","
                       "\"linha 1\\nlinha 2\"]"))
      << html;

  // Without alerts the start-up call still receives an array, an empty one.
  f.alerts.clear();
  EXPECT_TRUE(Contains(f.Render(), "alerts:[]"));
}

// Every renderer, fed one hostile text wherever outside text can reach it.
std::vector<std::pair<std::string_view, std::string>> RenderEverywhere(const std::string& text) {
  // Filled in a fixed order, so entry i of two calls is the same page and the two can be compared.
  std::vector<std::pair<std::string_view, std::string>> out;
  PageFixture f;
  f.context.session_id = text;
  f.context.form_name = text;
  f.Add<TIWLabel>("lbl").SetCaption(text);
  f.Add<TIWEdit>("edt").SetText(text);
  f.Add<TIWCheckBox>("ckb").SetCaption(text);
  f.Add<TIWButton>("btn").SetCaption(text);
  f.Add<TIWLink>("lnk").SetCaption(text);
  f.alerts = {text};
  out.emplace_back("page", f.Render());

  // These three pages take the text from the server description. The measuring page gets it as
  // session id too, and the error page as its message.
  TIWServerSettings server;
  server.Description = text;
  TWebResponse measuring, timeout, error;
  WriteMeasuringPage(measuring, text, server);
  WriteTimeoutPage(timeout, server);
  WriteErrorPage(error, server, text);
  out.emplace_back("measuring", measuring.Content);
  out.emplace_back("timeout", timeout.Content);
  out.emplace_back("error", error.Content);
  return out;
}

TEST(PageRenderer, HostileTextCannotLeaveItsContext) {
  // Each payload aims at another context: a double-quoted attribute, a script element, a
  // single-quoted attribute, text between tags, and a JavaScript string that is closed after a
  // line separator.
  const std::string kPayloads[] = {
      "\"><script>x()</script>",
      "</script><script>x()</script>",
      "' onfocus='x()",
      "<img src=x onerror=x()>",
      std::string("a") + std::string(kLineSeparator) + "b\");x();(\"",
  };
  // The pages have script and image tags of their own, so the counts cannot be expected to be
  // zero. Harmless text gives the number to compare with; a higher one means that a payload became
  // markup.
  const auto baseline = RenderEverywhere("plain");
  for (const std::string& payload : kPayloads) {
    SCOPED_TRACE(payload);
    const auto rendered = RenderEverywhere(payload);
    for (std::size_t i = 0; i < rendered.size(); ++i) {
      const auto& [what, html] = rendered[i];
      SCOPED_TRACE(what);
      // This covers text between tags as well, where a quote has no meaning to HTML: the renderer
      // has to escape quotes there too, or the third payload would appear unchanged in a caption.
      EXPECT_FALSE(Contains(html, payload));
      EXPECT_EQ(Count(html, "<script"), Count(baseline[i].second, "<script"));
      EXPECT_EQ(Count(html, "</script"), Count(baseline[i].second, "</script"));
      EXPECT_EQ(Count(html, "<img"), Count(baseline[i].second, "<img"));
      // In the start-up script the alert stays one string literal; a raw line separator
      // would end it early in older engines.
      const auto script = html.find("acesso.Start(");
      if (script != std::string::npos) {
        const auto end = html.find("</script>", script);
        const std::string_view code = std::string_view(html).substr(script, end - script);
        EXPECT_FALSE(Contains(code, kLineSeparator)) << code;
        // One alert makes one string literal, hence two delimiters. This also means that the
        // start-up call may contain no other double-quoted string.
        EXPECT_EQ(UnescapedQuotes(code), 2u) << code;
      }
    }
  }
}

TEST(PlatformPages, StatusReasonAndHeaders) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view what;
    std::function<void(TWebResponse&, const TIWServerSettings&)> write;
    int status;
    std::string_view reason;
    Headers headers;
  };
  // The 500 pages carry their own reason "Server error", while 200 and 404 leave the reason empty.
  // WriteErrorPage answers 500 unless it is given a status. The Expires date of the measuring page
  // lies in the past, so a cached copy counts as stale at once.
  const Case kCases[] = {
      {"measuring",
       [](TWebResponse& r, const TIWServerSettings& s) { WriteMeasuringPage(r, "id", s); },
       200,
       "",
       {{"Cache-Control", "no-store, no-cache, must-revalidate"},
        {"Pragma", "no-cache"},
        {"Expires", "Thu, 01 Jan 1970 00:00:00 GMT"}}},
      {"timeout",
       [](TWebResponse& r, const TIWServerSettings& s) { WriteTimeoutPage(r, s); },
       500,
       "Server error",
       {{"Pragma", "no-cache"}}},
      {"error 500",
       [](TWebResponse& r, const TIWServerSettings& s) { WriteErrorPage(r, s, "boom"); },
       500,
       "Server error",
       {}},
      {"error 404",
       [](TWebResponse& r, const TIWServerSettings& s) { WriteErrorPage(r, s, "boom", 404); },
       404,
       "",
       {}},
      {"device",
       [](TWebResponse& r, const TIWServerSettings&) { WriteDeviceNotSupported(r); },
       200,
       "",
       {}},
  };
  TIWServerSettings server;
  server.Description = "Acesso";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TWebResponse response;
    response.StatusCode = 302;  // left over from an earlier attempt; must not survive
    c.write(response, server);
    EXPECT_EQ(response.StatusCode, c.status);
    EXPECT_EQ(response.ReasonString, c.reason);
    EXPECT_EQ(response.ContentType, "text/html; charset=UTF-8");
    // Compared as a whole list, so order and number count, and {} means that the page sets no
    // header of its own.
    EXPECT_EQ(response.CustomHeaders, c.headers);
  }
  TWebResponse device;
  WriteDeviceNotSupported(device);
  EXPECT_TRUE(Contains(device.Content, "Device not supported"));
}

TEST(PlatformPages, TimeoutAndErrorPagesSayTheirTextsInOrder) {
  TIWServerSettings server;
  server.Description = "Acesso";
  TWebResponse timeout, error;
  WriteTimeoutPage(timeout, server);
  WriteErrorPage(error, server, "<b>R&D's \"bad\" day</b>");
  struct Case {
    std::string_view what;
    // Refers to the content of the two responses above, which outlive the table.
    const std::string& html;
    std::vector<std::string_view> in_order;
  };
  const Case kCases[] = {
      {"timeout",
       timeout.Content,
       {"<title>Acesso Error</title>", "A time-out has occurred", "within Acesso.",
        "In order to restart the application, please click the link below:",
        R"(<a href="/" target="_top">Click here to restart Acesso</a>)"}},
      {"error",
       error.Content,
       {"<title>Acesso Error</title>", "An unhandled application error has occured within Acesso.",
        "Depending on the error condition, it might be possible to restart the application.",
        "In order to restart the application, please click the link below:",
        R"(<a href="/" target="_top">Click here to restart Acesso</a>)",
        "Error message raised by the application:", "color:#FF0000;font-weight:bold"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each search starts behind the previous match. The texts must therefore follow one another in
    // the listed order, and one occurrence cannot serve for two entries.
    std::size_t at = 0;
    for (std::string_view text : c.in_order) {
      const auto found = c.html.find(text, at);
      ASSERT_NE(found, std::string::npos) << text << "\n" << c.html;
      at = found + text.size();
    }
  }
  EXPECT_TRUE(Contains(timeout.Content, "window.top"));

  // The message is plain text: every character with a meaning in HTML is a reference.
  const auto begin = error.Content.find('>', error.Content.find("color:#FF0000")) + 1;
  // Runs from the end of the tag with the red style to the closing </p>, which is exactly the
  // message as the page shows it.
  const std::string shown = error.Content.substr(begin, error.Content.find("</p>", begin) - begin);
  // An ampersand cannot be in this set, because the references themselves begin with one; the
  // check for R&amp;D below covers it.
  EXPECT_FALSE(shown.find_first_of("<>\"'") != std::string::npos) << shown;
  EXPECT_TRUE(Contains(shown, "R&amp;D")) << shown;
}

TEST(PlatformPages, MeasuringPagePostsTheWindowSize) {
  TIWServerSettings server;
  TWebResponse response;
  WriteMeasuringPage(response, "S3ss10n", server);
  const std::string& html = response.Content;
  // The writer is given no track number, and the form posts 0. For width and height only the field
  // names are checked, since their values come from the browser when the script runs.
  const std::string_view kParts[] = {
      R"(<form method="post" action="/EXEC">)",
      R"(<input type="hidden" name="IW_SessionID_" value="S3ss10n">)",
      R"(<input type="hidden" name="IW_TrackID_" value="0">)",
      R"(name="IW_width")",
      R"(name="IW_height")",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one part, over two lines
      "<noscript>Your browser does not seem to support JavaScript. Please make sure it is "
      "supported and activated</noscript>",
      "window.innerWidth",
      "window.innerHeight",
      ".submit()",
  };
  for (std::string_view part : kParts) EXPECT_TRUE(Contains(html, part)) << part;
}

TEST(Resources, ServedCacheableWithTheirTypes) {
  // `sample` is a piece of the content that shows the body belongs to the requested name.
  struct Case {
    std::string_view name, content_type, sample;
  };
  constexpr Case kCases[] = {
      {"page.js", "text/javascript; charset=UTF-8", "Start"},
      {"page.css", "text/css; charset=UTF-8", ".iw-lock"},
      {"loading.svg", "image/svg+xml", R"(width="32" height="32")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TWebResponse response;
    ASSERT_TRUE(WriteResource(c.name, response));
    EXPECT_EQ(response.StatusCode, 200);
    EXPECT_EQ(response.ContentType, c.content_type);
    EXPECT_TRUE(Contains(response.Content, c.sample));
    // 86400 seconds, one day. The list is compared whole, so a resource may carry no other custom
    // header.
    const std::vector<std::pair<std::string, std::string>> kCacheable = {
        {"Cache-Control", "public, max-age=86400"}};
    EXPECT_EQ(response.CustomHeaders, kCacheable);
  }
  // A name has to match in full: a missing extension, a leading path or a trailing slash is enough
  // to be refused. A refusal returns false and leaves the content empty, so the caller can still
  // write its own answer.
  for (std::string_view unknown : {"", "page", "nope.js", "../page.js", "page.js/"}) {
    SCOPED_TRACE(unknown);
    TWebResponse response;
    EXPECT_FALSE(WriteResource(unknown, response));
    EXPECT_TRUE(response.Content.empty());
  }
}

}  // namespace
}  // namespace acesso
