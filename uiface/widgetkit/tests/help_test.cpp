// Help pages: the page of the language (else the Russian one), a missing page's error,
// F1 on a widget, the link's life and the desktop's opener.
#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>
#include <widgetkit/ebrowser.h>
#include <widgetkit/edirs.h>
#include <widgetkit/guitexts.h>

#include <filesystem>
#include <string>

#include "kt/support.h"
#include "kt/wait.h"
#include "url_recorder.h"
#include "wktest.h"

namespace {

// Takes the "file" URLs that help pages are opened with, for the whole case.
class Help : public ::testing::Test {
protected:
    void SetUp() override {
        wkt::app();
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
    }
    void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    static QString page(const char* name) {
        return QDir(QString::fromStdString(wkt::buildEtcDir())).canonicalPath() + QStringLiteral("/help/") +
               QString::fromLatin1(EDirs::getLanguage()) + QLatin1Char('/') + QString::fromLatin1(name);
    }
    UrlRecorder recorder;
};

TEST_F(Help, PageOfTheLanguageOpensAsLocalFileUrl) {
    EBrowser::help(QStringLiteral("index.html"));
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls[0], QUrl::fromLocalFile(page("index.html")));
}

TEST_F(Help, MissingPageShowsItsPathAndOpensNothing) {
    QString shown;
    wkt::onMessageBox([&](QMessageBox* box) { shown = box->text(); });
    wkt::answerMessageBox(QMessageBox::Ok);
    EBrowser::help(QStringLiteral("absent.html"));
    EXPECT_EQ(shown, QStringLiteral("Help file not found: ") + page("absent.html") + QLatin1Char('.'));
    EXPECT_TRUE(recorder.urls.isEmpty());
}

TEST_F(Help, F1OpensTheWidgetsPageAndTheLinkDiesWithTheWidget) {
    auto* window = new QWidget;
    auto* field = new QWidget(window);
    field->setFocusPolicy(Qt::StrongFocus);
    QPointer<EHelpLink> link = EBrowser::setHelp(window, nullptr);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_F1);
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls[0], QUrl::fromLocalFile(page("index.html")));

    ASSERT_FALSE(link.isNull());
    delete window;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(link.isNull());
}

TEST(HelpTree, WithoutTheLanguagesDirectoryTheRussianPageOpens) {
    const std::string tree = kt::makeTempDir("tree");
    const std::string probe = wkt::copyProbeInto(tree);
    std::filesystem::create_directories(tree + "/etc/help/rus");
    kt::writeFile(tree + "/etc/help/rus/index.html", "<html></html>");
    const std::string home = kt::makeTempDir("home");
    wkt::ProbeResult r = wkt::runProbe({"HOME=" + home, "LC_ALL=C", "QT_QPA_PLATFORM=offscreen"},
                                       {"help", "index.html", "record"}, probe);
    EXPECT_EQ(r["url"], "file://" + tree + "/etc/help/rus/index.html") << r.output;
    EXPECT_EQ(r["error"], "");

    // The Russian directory stands in for the language only when the language has none.
    std::filesystem::create_directories(tree + "/etc/help/eng");
    wkt::ProbeResult missing = wkt::runProbe({"HOME=" + home, "LC_ALL=C", "QT_QPA_PLATFORM=offscreen"},
                                             {"help", "index.html", "record"}, probe);
    EXPECT_EQ(missing["url"], "");
    EXPECT_EQ(missing["error"], "Help file not found: " + tree + "/etc/help/eng/index.html.") << missing.output;
}

// Without a handler of our own the page goes to the desktop's opener, xdg-open, which
// starts the user's browser: here a script that records what it was given.
TEST(HelpDesktop, XdgOpenReachesTheBrowser) {
    KT_REQUIRE_PROGRAM("xvfb-run");
    KT_REQUIRE_PROGRAM("xdg-open");
    const std::string dir = kt::makeTempDir("desktop");
    const std::string record = dir + "/opened.txt";
    const std::string browser = dir + "/browser";
    kt::writeFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record + "'\n");
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir + "/data/applications");
    std::filesystem::create_directories(dir + "/config");
    kt::writeFile(dir + "/data/applications/recorder.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + browser + " %u\nMimeType=text/html;\n");
    kt::writeFile(dir + "/config/mimeapps.list", "[Default Applications]\ntext/html=recorder.desktop\n");

    const std::string home = kt::makeTempDir("home");
    wkt::ProbeResult r = wkt::runWithEnv(
        {"-XDG_CURRENT_DESKTOP", "-DESKTOP_SESSION", "-KDE_FULL_SESSION", "-GNOME_DESKTOP_SESSION_ID", "-DISPLAY",
         "-WAYLAND_DISPLAY", "HOME=" + home, "LC_ALL=C", "QT_QPA_PLATFORM=xcb", "XDG_DATA_HOME=" + dir + "/data",
         "XDG_DATA_DIRS=" + dir + "/data", "XDG_CONFIG_HOME=" + dir + "/config", "XDG_CONFIG_DIRS=" + dir + "/config",
         "BROWSER=" + browser},
        {"xvfb-run", "-a", WIDGETKIT_PROBE, "help", "index.html", "open"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r["error"], "");
    ASSERT_TRUE(kt::eventually([&] { return kt::fileExists(record) && !kt::readFile(record).empty(); }))
        << "the browser was not started";
    const std::string opened = kt::readFile(record);
    const std::string pagePath =
        QDir(QString::fromStdString(wkt::buildEtcDir())).canonicalPath().toStdString() + "/help/eng/index.html";
    EXPECT_NE(opened.find(pagePath), std::string::npos) << opened;
}

}  // namespace
