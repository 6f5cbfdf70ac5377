// The web view, its page request, navigation limits and the bridge round trip, in
// the real web engine.
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdlib>
#include <fstream>

#include "Korvel_Pelmora/Web/BundlePage.h"
#include "Platform/TestSupport/ChildProcess.h"
#include "support/WebFixture.h"

namespace webtest {
namespace {

using pelmoraweb::WebViewController;
using sharedmodel::MainAppGoToAction;

// The conditional yields a reference to one of the two counters, so each handler is counted
// exactly once and the totals below add up to 52. A handler added to the list therefore breaks one
// of them until it is raised. The literal names are checked as well because the round trip alone
// would still pass if a name changed in both directions at once.
TEST(WebViewHandlerTest, NamesInDeclarationOrderWith40RequestsAnd12Calls) {
    std::size_t requests = 0;
    std::size_t calls = 0;
    for (auto handler : pelmoraweb::allWebViewHandlers()) {
        auto name = pelmoraweb::rawValue(handler);
        EXPECT_EQ(pelmoraweb::webViewHandlerFromRaw(name), handler) << name;
        (pelmoraweb::direction(handler) == pelmoraweb::WebViewHandlerDirection::webToNative ? requests : calls)++;
    }
    EXPECT_EQ(requests, 40u);
    EXPECT_EQ(calls, 12u);
    EXPECT_EQ(pelmoraweb::rawValue(pelmoraweb::WebViewHandler::addDevice), "addDevice");
    EXPECT_EQ(pelmoraweb::rawValue(pelmoraweb::WebViewHandler::getRegistrations), "getRegistrations");
    EXPECT_EQ(pelmoraweb::rawValue(pelmoraweb::WebViewHandler::deviceStatusDidChange), "deviceStatusDidChange");
    EXPECT_EQ(pelmoraweb::rawValue(pelmoraweb::WebViewHandler::configurationCheckDone), "configurationCheckDone");
    EXPECT_EQ(pelmoraweb::rawValue(pelmoraweb::WebViewHandler::deviceServiceRestarted), "deviceServiceRestarted");
}

class WebViewTest : public WebFixture {};

TEST_F(WebViewTest, PageRequestNamesTheLanguageAndThePage) {
    // A fixed language keeps the expected query "lang=de" independent of the machine's own locale.
    environment_.webLocaleIdentifier = [] { return std::string("de"); };
    // The application's own time-out (the fixture gives its pages longer).
    environment_.pageRequestTimeout = pelmoraweb::WebViewEnvironment{}.pageRequestTimeout;
    makeController(false);
    const QUrl index = QUrl::fromLocalFile(QString::fromStdString((builtWwwFolder() / "index.html").string()));
    struct Case {
        MainAppGoToAction action;
        const char* fragment;
    };
    for (auto [action, fragment] :
         {Case{MainAppGoToAction::none, nullptr}, Case{MainAppGoToAction::toolUpdate, "/application-settings"},
          Case{MainAppGoToAction::firmwareUpdate, "/firmware-update"}}) {
        auto request = controller_->webUIRequest(action);
        // The address is compared in parts: without query and fragment it must be the index file,
        // the query must hold nothing but the language, and a fragment may exist only for an
        // action that has one. fragment() leaves out the "#", so the expected texts begin at the
        // slash.
        EXPECT_EQ(request.url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment), index);
        EXPECT_EQ(request.url.query(), "lang=de");
        EXPECT_EQ(request.url.hasFragment(), fragment != nullptr);
        if (fragment) EXPECT_EQ(request.url.fragment().toStdString(), fragment);
        EXPECT_EQ(request.timeoutInterval, std::chrono::seconds(60));
    }
    // The last eight characters are the whole query, which shows that without an action not even a
    // bare "#" follows it.
    EXPECT_EQ(controller_->webUIRequest(MainAppGoToAction::none).url.toString().right(8), "?lang=de");
}

TEST_F(WebViewTest, NewControllerDoesNotTerminateAndHasNoViewBeforeLoading) {
    makeController(false);
    EXPECT_FALSE(controller_->shouldTerminateApp);
    EXPECT_EQ(controller_->webView(), nullptr);
    EXPECT_EQ(controller_->wkBridge(), nullptr);
    EXPECT_FALSE(controller_->didFinishLoading);
    QWidget parent;
    // Declared after its parent, the child is destroyed first and detaches itself, so the parent
    // never tries to delete an object on the stack.
    WebViewController child(environment_, &parent);
    EXPECT_FALSE(child.shouldTerminateApp);
}

TEST_F(WebViewTest, FinishedNavigationsCallDidFinishLoadingOnlyWhileSet) {
    makeController(false);
    int finished = 0;
    int navigations = 0;
    // Navigations are counted through the signal, independently of the callback, so the test can
    // also wait for the one that must finish without a call.
    QObject::connect(controller_.get(), &WebViewController::navigationFinished, [&] { ++navigations; });
    controller_->viewDidLoad();  // nothing set: the navigation finishes without a call
    ASSERT_TRUE(waitUntil([&] { return navigations == 1; }));
    // Set only after the first navigation has ended, so three navigations give two calls.
    controller_->didFinishLoading = [&] { ++finished; };
    // Other languages: whole navigations (a new fragment alone stays in the document).
    auto request = [&](const char* lang) {
        auto r = controller_->webUIRequest(MainAppGoToAction::none);
        QUrl url = r.url;
        url.setQuery(QString("lang=") + lang);
        r.url = url;
        return r;
    };
    controller_->load(request("de"));
    ASSERT_TRUE(waitUntil([&] { return navigations == 2; }));
    controller_->load(request("fr"));
    ASSERT_TRUE(waitUntil([&] { return navigations == 3; }));
    EXPECT_EQ(finished, 2);
    // Three loads share one web view: each configuration step is logged once, not once for each
    // load.
    EXPECT_EQ(loggedCount("configureWebView()"), 1u);
    EXPECT_EQ(loggedCount("configureNativeToWebCommunications()"), 1u);
}

TEST_F(WebViewTest, WebViewFillsTheControllerAndFollowsItsSize) {
    makeController(false);
    controller_->viewDidLoad();
    // The second size is wider but lower than the first, so the view has to grow in one direction
    // and shrink in the other. The geometry is waited for because it need not follow within the
    // resize call itself.
    for (QSize size : {QSize(640, 480), QSize(1200, 300)}) {
        controller_->resize(size);
        ASSERT_TRUE(waitUntil([&] { return controller_->webView()->geometry() == controller_->rect(); }))
            << size.width() << "x" << size.height();
    }
}

// The web engine keeps whatever it stores (profile data, caches) in this test
// program's own folders, never in a folder other programs share.
TEST_F(WebViewTest, TheWebEngineKeepsItsDataInTheProgramsOwnFolders) {
    makeController();
    const QWebEngineProfile* profile = controller_->webView()->page()->profile();
    // The program's own folder is taken to be the parent of HOME. The assertion below guards that
    // assumption by requiring the cache folder to lie beside HOME; otherwise the path checks would
    // compare with an unrelated folder.
    const std::filesystem::path own = std::filesystem::path(std::getenv("HOME")).parent_path();
    ASSERT_TRUE(std::filesystem::exists(own / "XDG_CACHE_HOME"));
    for (const QString& path : {profile->persistentStoragePath(), profile->cachePath(), profile->downloadPath()}) {
        // An empty path names no folder, so there is nothing to compare.
        if (path.isEmpty()) continue;
        const std::string text = path.toStdString();
        // The added slash keeps a sibling with the same beginning from passing: with "/tmp/run1"
        // as the own folder, "/tmp/run10/cache" is outside.
        EXPECT_TRUE(text.starts_with(own.string() + "/")) << text << " is outside " << own;
    }
}

TEST_F(WebViewTest, RequestTakesItsAnswerBackThroughTheBridge) {
    makeController();
    // Set after the controller is made, so the answer has to carry the value as it stands when the
    // page calls.
    defaults_->setServerBaseURI("https://updates.example.test");
    auto answer = callFromPage("getApplicationSettings", std::nullopt);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["serverBaseURI"], "https://updates.example.test");
    EXPECT_TRUE((*answer)["newApplicationVersion"].is_null());
}

TEST_F(WebViewTest, BridgeServesNoCallsWhileThePageIsNotTheBundlesOwn) {
    makeController(false);
    controller_->viewDidLoad();
    // Before the page is there the page's address is not one of the bundle's files.
    bool handled = false;
    // The handler is registered so that a call that got through would show. Without it the flag
    // would stay false for an unknown name too, and the test would prove nothing.
    controller_->wkBridge()->registerHandler("probe", [&](const auto&, auto) { handled = true; });
    controller_->page()->setUrl(QUrl("about:blank"));
    // Called on the bridge directly, with no script involved, so it is the bridge's own refusal
    // that is tested.
    controller_->wkBridge()->call("1", "probe", "");
    EXPECT_FALSE(handled);
}

// A copy of the page with one more page inside and a page and a link outside.
class NavigationTest : public WebFixture {
protected:
    // The tests write into a copy, so the built page stays untouched. The base fixture is set up
    // first, and the folder is redirected before a test makes its controller, which then loads its
    // page from the copy.
    void SetUp() override {
        WebFixture::SetUp();
        root_ = dir_.path();
        std::filesystem::copy(builtWwwFolder(), root_ / "www", std::filesystem::copy_options::recursive);
        std::ofstream(root_ / "www" / "other.html") << "<!DOCTYPE html><title>other</title>";
        std::ofstream(root_ / "outside.html") << "<!DOCTYPE html><title>outside</title>";
        // The link's own path lies inside the folder while its target lies outside, so comparing
        // the path's text alone would let it through.
        std::filesystem::create_symlink(root_ / "outside.html", root_ / "www" / "link.html");
        environment_.wwwFolder = root_ / "www";
    }
    QString fileUrl(const std::filesystem::path& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString();
    }
    platform::testsupport::TempDirectory dir_;
    std::filesystem::path root_;
};

TEST_F(NavigationTest, OnlyFilesOfTheBundleAreShown) {
    makeController();
    std::vector<QUrl> refused;
    QObject::connect(controller_->page(), &pelmoraweb::BundlePage::navigationRefused,
                     [&](const QUrl& url) { refused.push_back(url); });
    // Each refused attempt must leave the page at this address.
    const QUrl start = controller_->page()->url();
    const QStringList outside{
        fileUrl(root_ / "outside.html"),
        fileUrl(root_ / "www" / "link.html"),  // a link out of the folder
        fileUrl(root_ / "www" / ".." / "outside.html"),
        "http://127.0.0.1:9/",
        "https://example.test/",
        "file:///etc/hostname",
    };
    for (const QString& target : outside) {
        // Taken before the script runs, so that refusals of earlier targets cannot satisfy the
        // wait for this one.
        std::size_t before = refused.size();
        // Dumping the address as JSON gives a quoted and escaped string that is also a valid
        // script literal. The closing "true" makes the script's result a plain value.
        js(QString("location.href = %1; true").arg(QString::fromStdString(Json(target.toStdString()).dump())));
        EXPECT_TRUE(waitUntil([&] { return refused.size() > before; })) << target.toStdString();
        EXPECT_EQ(controller_->page()->url(), start) << target.toStdString();
    }
    // A page of the bundle is shown.
    int finished = 0;
    // Connected after the refused attempts, so navigations that finished before this point are not
    // counted.
    QObject::connect(controller_.get(), &WebViewController::navigationFinished, [&] { ++finished; });
    js(QString("location.href = %1; true")
           .arg(QString::fromStdString(Json(fileUrl(root_ / "www" / "other.html").toStdString()).dump())));
    ASSERT_TRUE(waitUntil([&] { return finished == 1; }));
    EXPECT_EQ(controller_->page()->url().fileName(), "other.html");

    // That page sets no content policy of its own: a frame may not show anything
    // outside either.
    std::size_t before = refused.size();
    js(QString("var f = document.createElement('iframe'); f.src = %1; document.body.appendChild(f); true")
           .arg(QString::fromStdString(Json(fileUrl(root_ / "outside.html").toStdString()).dump())));
    EXPECT_TRUE(waitUntil([&] { return refused.size() > before; }));
    // The list already holds the refusals from the loop, so taking its last element is valid even
    // if the wait above failed.
    EXPECT_EQ(refused.back().fileName(), "outside.html");
}

TEST_F(NavigationTest, NoNewWindowOpens) {
    makeController();
    int refusedWindows = 0;
    QObject::connect(controller_->page(), &pelmoraweb::BundlePage::windowRefused, [&] { ++refusedWindows; });
    // The relative name resolves to www/other.html, a page that may be shown in the view itself.
    // The refusal is therefore about the new window, not about the address.
    js("window.open('other.html'); true");
    EXPECT_TRUE(waitUntil([&] { return refusedWindows == 1; }));
}

TEST_F(NavigationTest, ResourcesFromOutsideAreNotLoaded) {
    makeController();
    // From the page without a content policy of its own, so the request reaches the view.
    int finished = 0;
    QObject::connect(controller_.get(), &WebViewController::navigationFinished, [&] { ++finished; });
    js(QString("location.href = %1; true")
           .arg(QString::fromStdString(Json(fileUrl(root_ / "www" / "other.html").toStdString()).dump())));
    ASSERT_TRUE(waitUntil([&] { return finished == 1; }));
    // The file exists, but its text cannot be decoded as an image, so onerror would fire even
    // after a successful read. The log line checked at the end is what tells a refusal apart from
    // a decoding error.
    std::ofstream(root_ / "outside.png") << "not an image but a file outside";
    // Both handlers are attached before the source is set, so neither outcome can be missed. The
    // result is kept on the window because the image finishes after this script has returned.
    js(QString("window.__img = 'waiting'; var i = new Image(); i.onerror = () => window.__img = 'blocked';"
               "i.onload = () => window.__img = 'loaded'; i.src = %1; true")
           .arg(QString::fromStdString(Json(fileUrl(root_ / "outside.png").toStdString()).dump())));
    // Polls until one of the handlers has replaced "waiting"; a fixed delay could read the value
    // too early.
    ASSERT_TRUE(waitUntil([&] { return js("window.__img").toString() != "waiting"; }));
    EXPECT_EQ(js("window.__img").toString(), "blocked");
    auto lines = logged();
    EXPECT_TRUE(
        std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("Request refused: file://"); }));
}

}  // namespace
}  // namespace webtest
