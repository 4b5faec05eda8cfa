// Splitters that remember their sizes, and dialogs and windows that reopen where they
// were left.
#include <QApplication>
#include <QCloseEvent>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <widgetkit/edirs.h>
#include <widgetkit/esettings.h>
#include <widgetkit/esplitter.h>
#include <widgetkit/estatedialog.h>
#include <widgetkit/estatewindow.h>
#include <widgetkit/resource.h>

#include <cstdlib>
#include <string>

#include "ini.h"
#include "kt/support.h"
#include "wktest.h"

namespace {

std::string iniPath() { return kt::makeTempDir("state") + "/test.ini"; }

// A splitter of two panes that may be as small as the test wants.
struct TwoPanes {
    explicit TwoPanes(int width) {
        for (int i = 0; i < 2; ++i) {
            auto* pane = new QWidget;
            pane->setMinimumSize(1, 1);
            splitter.addWidget(pane);
        }
        splitter.resize(width + splitter.handleWidth(), 50);
    }
    ESplitter splitter{Qt::Horizontal};
};

TEST(Splitter, SizesRoundTripThroughTheSettings) {
    WKT_REQUIRE_PYTHON3();
    wkt::app();
    const std::string path = iniPath();
    {
        TwoPanes panes(400);
        panes.splitter.show();
        panes.splitter.setSizes({100, 300});
        ASSERT_EQ(panes.splitter.sizes(), QList<int>({100, 300}));
        ESettings settings(path.c_str(), "Window");
        panes.splitter.saveState(settings, "Panes");
    }
    wkt::IniFile ini = wkt::readIni(path);
    ASSERT_TRUE(ini.ok) << ini.why;
    EXPECT_EQ(ini.get("Window", "Panes\\size"), "2");
    EXPECT_EQ(ini.get("Window", "Panes\\1\\Item"), "100");
    EXPECT_EQ(ini.get("Window", "Panes\\2\\Item"), "300");

    TwoPanes fresh(400);
    fresh.splitter.show();
    ESettings settings(path.c_str(), "Window");
    fresh.splitter.loadState(settings, "Panes");
    EXPECT_EQ(fresh.splitter.sizes(), QList<int>({100, 300}));
}

TEST(Splitter, HiddenItSavesItsEarlierSizesNeverShownNothing) {
    WKT_REQUIRE_PYTHON3();
    wkt::app();
    const std::string path = iniPath();
    {
        TwoPanes panes(400);
        panes.splitter.show();
        panes.splitter.setSizes({150, 250});
        panes.splitter.hide();
        panes.splitter.setSizes({10, 390});  // while hidden: not what the user left
        TwoPanes never(400);
        // Hidden only with its window (a tab not shown, a closed window): what it has.
        QWidget window;
        auto* held = new ESplitter(Qt::Horizontal, &window);
        for (int i = 0; i < 2; ++i) held->addWidget(new QWidget);
        held->resize(400 + held->handleWidth(), 50);
        window.show();
        held->setSizes({120, 280});
        window.hide();
        EXPECT_FALSE(held->isVisible());
        ESettings settings(path.c_str(), "Window");
        panes.splitter.saveState(settings, "Hidden");
        never.splitter.saveState(settings, "Never");
        held->saveState(settings, "Held");
        ESettings::setList("Short", {42}, settings);
    }
    wkt::IniFile ini = wkt::readIni(path);
    ASSERT_TRUE(ini.ok) << ini.why;
    EXPECT_EQ(ini.get("Window", "Hidden\\1\\Item"), "150");
    EXPECT_EQ(ini.get("Window", "Hidden\\2\\Item"), "250");
    EXPECT_FALSE(ini.has("Window", "Never\\size")) << "a splitter never shown writes nothing";
    EXPECT_EQ(ini.get("Window", "Held\\1\\Item"), "120");
    EXPECT_EQ(ini.get("Window", "Held\\2\\Item"), "280");

    TwoPanes panes(400);
    panes.splitter.show();
    panes.splitter.setSizes({200, 200});
    ESettings settings(path.c_str(), "Window");
    panes.splitter.loadState(settings, "Short");
    EXPECT_EQ(panes.splitter.sizes(), QList<int>({200, 200})) << "fewer than two sizes are ignored";
    panes.splitter.loadState(settings, "Absent");
    EXPECT_EQ(panes.splitter.sizes(), QList<int>({200, 200}));
}

TEST(Splitter, HandlesRunFromLightToDark) {
    wkt::app();
    for (Qt::Orientation orientation : {Qt::Horizontal, Qt::Vertical}) {
        ESplitter splitter(orientation);
        splitter.addWidget(new QWidget);
        splitter.addWidget(new QWidget);
        splitter.setHandleWidth(12);
        splitter.resize(300, 300);
        splitter.show();
        QSplitterHandle* handle = splitter.handle(1);
        ASSERT_NE(dynamic_cast<ESplitterHandle*>(handle), nullptr);
        const QImage image = handle->grab().toImage();
        const QPoint first(0, 0);
        const QPoint last =
            orientation == Qt::Horizontal ? QPoint(image.width() - 1, 0) : QPoint(0, image.height() - 1);
        // The ends of the gradient, as far as pixel centres and rounding allow.
        const auto near = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 &&
                   std::abs(a.blue() - b.blue()) <= 6;
        };
        const QColor light = handle->palette().color(QPalette::Light), dark = handle->palette().color(QPalette::Dark);
        ASSERT_FALSE(near(light, dark));
        EXPECT_TRUE(near(image.pixelColor(first), light)) << orientation;
        EXPECT_TRUE(near(image.pixelColor(last), dark)) << orientation;
        const QPoint across =
            orientation == Qt::Horizontal ? QPoint(0, image.height() - 1) : QPoint(image.width() - 1, 0);
        EXPECT_EQ(image.pixelColor(across), image.pixelColor(first)) << "the same colour along the handle";
    }
}

// The centre of the primary screen for a widget of that size.
QPoint centreFor(QSize size) {
    const QRect area = QGuiApplication::primaryScreen()->geometry();
    return QPoint((area.left() + area.right()) / 2 - (size.width() - 1) / 2,
                  (area.top() + area.bottom()) / 2 - (size.height() - 1) / 2);
}

// A widget with a fixed hint, to restore placements into.
class Hinted : public QWidget {
public:
    QSize sizeHint() const override { return QSize(240, 160); }
};

TEST(State, PlacementFallsBackFromGeometryToSizeAndPosToTheCentre) {
    wkt::app();
    QWidget source;
    source.setGeometry(40, 50, 320, 210);
    const std::string path = iniPath();
    {
        ESettings settings(path.c_str(), "Good");
        EState::saveLayout(settings, &source);
    }
    const struct {
        const char* what;
        const char* group;
        QVariant geometry, size, pos;  // invalid: not stored
        QRect expected;                // null: centred at the hint
    } cases[] = {
        {"a geometry blob", "Good", {}, {}, {}, QRect(40, 50, 320, 210)},
        {"size and position alone", "SizePos", {}, QSize(300, 200), QPoint(11, 22), QRect(11, 22, 300, 200)},
        {"garbage geometry", "Garbage", QByteArray("not a geometry"), QSize(300, 200), QPoint(11, 22),
         QRect(11, 22, 300, 200)},
        {"garbage, no size", "GarbageOnly", QByteArray("not a geometry"), {}, {}, QRect()},
        {"size without a position", "SizeOnly", {}, QSize(310, 190), {}, QRect(0, 0, 310, 190)},
        {"nothing: first start", "Empty", {}, {}, {}, QRect()},
    };
    for (const auto& c : cases) {
        ESettings settings(path.c_str(), c.group);
        if (c.geometry.isValid()) settings.setValue("Geometry", c.geometry);
        if (c.size.isValid()) settings.setValue("Size", c.size);
        if (c.pos.isValid()) settings.setValue("Pos", c.pos);
        Hinted target;
        EState::loadLayout(settings, &target);
        const QRect expected = c.expected.isNull() ? QRect(centreFor(QSize(240, 160)), QSize(240, 160)) : c.expected;
        EXPECT_EQ(QRect(target.pos(), target.size()), expected) << c.what;
    }
}

// A dialog that restores itself when built, as derived dialogs do.
class PlacedDialog : public EStateDialog {
public:
    explicit PlacedDialog(const char* name) : EStateDialog(nullptr, name) { loadState(); }
    QSize sizeHint() const override { return QSize(260, 140); }
};

TEST(StateDialog, FirstStartCentredThenWhereItWasLeft) {
    WKT_IN_OWN_HOME();
    WKT_REQUIRE_PYTHON3();
    wkt::app();
    {
        PlacedDialog first("Placement");
        EXPECT_EQ(first.size(), QSize(260, 140));
        EXPECT_EQ(first.pos(), centreFor(QSize(260, 140)));
        first.show();
        first.setGeometry(30, 40, 300, 180);
        first.reject();  // every way out saves
    }
    PlacedDialog again("Placement");
    EXPECT_EQ(again.size(), QSize(300, 180));
    EXPECT_EQ(again.geometry().topLeft(), QPoint(30, 40));

    {
        PlacedDialog top("");
        top.show();
        top.resize(280, 150);
        top.accept();
    }
    wkt::IniFile ini = wkt::readIni(EDirs::getSettingsDir().filePath("widgetkit.ini").toStdString());
    ASSERT_TRUE(ini.ok) << ini.why;
    EXPECT_EQ(ini.get("General", "Size"), "@Size(280 150)") << "an empty name writes at the top level";
    EXPECT_TRUE(ini.has("General", "Pos"));
    EXPECT_TRUE(ini.has("General", "Geometry"));
    EXPECT_EQ(ini.get("Placement", "Size"), "@Size(300 180)");
}

// A main window that keeps its placement.
class PlacedWindow : public EStateWindow {
public:
    PlacedWindow(int firstIcon, int secondIcon) : EStateWindow(nullptr, "MainWindow", "Main", firstIcon, secondIcon) {
        loadState();
    }
    void saveState(QSettings& settings) override {
        ++saves;
        saveLayout(settings);
    }
    void loadState(QSettings& settings) override { loadLayout(settings); }
    using EStateWindow::loadState;
    int saves = 0;
};

// Records what a closing window looked like when it was announced.
class Closings : public QObject {
    Q_OBJECT
public:
    QList<EStateWindow*> windows;
    int savesSeen = -1;
public slots:
    void onClosed(EStateWindow* window) {
        windows << window;
        savesSeen = static_cast<PlacedWindow*>(window)->saves;
    }
};

TEST(StateWindow, EscapeAnnouncesSavesAndDeletesTheWindow) {
    WKT_IN_OWN_HOME();
    wkt::app();
    QPointer<PlacedWindow> window = new PlacedWindow(-1, -1);
    EXPECT_TRUE(window->windowIcon().isNull()) << "no picture ids, no icon";
    EXPECT_EQ(window->windowTitle(), "Main");
    EXPECT_EQ(window->createPopupMenu(), nullptr);
    Closings closings;
    QObject::connect(window.data(), SIGNAL(stateWindowClosed(EStateWindow*)), &closings, SLOT(onClosed(EStateWindow*)));
    window->show();
    window->setGeometry(70, 80, 333, 222);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EStateWindow* address = window.data();
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_EQ(closings.windows.size(), 1);
    EXPECT_EQ(closings.windows[0], address);
    EXPECT_EQ(closings.savesSeen, 0) << "announced before saving";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull()) << "deleted after closing";

    ESettings settings("MainWindow");
    EXPECT_EQ(settings.value("Size").toSize(), QSize(333, 222));
    PlacedWindow reopened(-1, -1);
    EXPECT_EQ(reopened.size(), QSize(333, 222));
    EXPECT_EQ(reopened.geometry().topLeft(), QPoint(70, 80));

    ASSERT_TRUE(Resource::load(QString::fromStdString(wkt::buildEtcDir() + "/widgetkit-demo.rcc")));
    PlacedWindow withIcon(4, -1);
    EXPECT_FALSE(withIcon.windowIcon().isNull());
    EXPECT_EQ(withIcon.windowIcon().availableSizes(), QList<QSize>({Resource::getPixmap(4)->size()}));
}

}  // namespace

#include "state_test.moc"
