// Tool bars built from entry tables with their stored options, and the tray icon: its
// natural size, its tool tip and, under a real X server with a real system tray, the
// minimum size of its tray window.
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>
#include <QX11Info>
#include <gtest/gtest.h>
#include <widgetkit/esettings.h>
#include <widgetkit/esystemtrayicon.h>
#include <widgetkit/etoolbar.h>

#include <string>

#include "kt/support.h"
#include "wktest.h"

// Xlib last: its macros would break Qt's headers.
#include <X11/Xlib.h>

namespace {

// Receives the tool bar's buttons.
class Receiver : public QObject {
    Q_OBJECT
public:
    QStringList calls;
public slots:
    void onOpen() { calls << "open"; }
    void onFind() { calls << "find"; }
};

const QString kOpen = "Open", kFind = "Find", kOpenTip = "Open a file";
const QKeySequence kOpenKey(Qt::CTRL + Qt::Key_O);
const EToolBarItemData kTable[] = {
    {1, 13, &kOpen, SLOT(onOpen()), &kOpenTip, &kOpenKey},
    {-1, -1, nullptr, nullptr, nullptr, nullptr},
    {2, 8, &kFind, SLOT(onFind()), nullptr, nullptr},
};

QIcon solid(Qt::GlobalColor colour) {
    QPixmap picture(16, 16);
    picture.fill(colour);
    return QIcon(picture);
}
QIcon redLoader(int) { return solid(Qt::red); }
QIcon blueLoader(int) { return solid(Qt::blue); }
QColor colourOf(const QAction* action) { return action->icon().pixmap(16, 16).toImage().pixelColor(8, 8); }

TEST(ToolBar, FilledFromATable) {
    wkt::app();
    Receiver receiver;
    auto* bar = new EToolBar(nullptr, EToolBar::Compact);
    bar->fill(&receiver, kTable, 3);
    const QList<QAction*> actions = bar->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0], bar->find(1));
    EXPECT_TRUE(actions[1]->isSeparator()) << "picture -1 is a separator between the buttons";
    EXPECT_EQ(actions[2], bar->find(2));
    EXPECT_EQ(bar->find(-1), nullptr);
    EXPECT_EQ(bar->find(9), nullptr);
    EXPECT_EQ(bar->find(1)->toolTip(), kOpenTip);
    EXPECT_EQ(bar->find(1)->shortcut(), kOpenKey);
    EXPECT_TRUE(bar->find(2)->shortcut().isEmpty()) << "an entry without them gets neither";
    EXPECT_EQ(bar->find(2)->toolTip(), kFind) << "Qt's own fallback: the text";
    EXPECT_FALSE(bar->isMovable());
    EXPECT_FALSE(bar->isFloatable());
    EXPECT_EQ(bar->styleSheet(), "QToolBar { border: 0px none black; }");
    EXPECT_EQ(bar->size(), bar->sizeHint()) << "fixed to its hint";

    bar->find(2)->trigger();
    bar->find(1)->trigger();
    EXPECT_EQ(receiver.calls, QStringList({"find", "open"}));
    bar->enableButton(2, false);
    EXPECT_FALSE(bar->isButtonEnabled(2));
    EXPECT_TRUE(bar->isButtonEnabled(1));
    EXPECT_FALSE(bar->isButtonEnabled(9));
    bar->enableButton(9, false);
    bar->checkButton(1, true);
    EXPECT_TRUE(bar->find(1)->isCheckable());
    EXPECT_TRUE(bar->find(1)->isChecked());
    bar->checkButton(9, true);

    // A new fill replaces the old buttons; the bar deletes what it made.
    QPointer<QAction> oldOpen = bar->find(1);
    bar->fill(&receiver, kTable + 2, 1);
    EXPECT_TRUE(oldOpen.isNull());
    EXPECT_EQ(bar->actions().size(), 1);
    QPointer<QAction> find = bar->find(2);
    delete bar;
    EXPECT_TRUE(find.isNull());
}

TEST(ToolBar, MainBarFollowsTheStoredOptionsACompactOneDoesNot) {
    WKT_IN_OWN_HOME();
    wkt::app();
    EToolBar fresh(nullptr, EToolBar::Main);
    EXPECT_EQ(fresh.iconSize(), QSize(25, 25)) << "no group: the defaults";
    EXPECT_EQ(fresh.toolButtonStyle(), Qt::ToolButtonTextUnderIcon);

    EToolBarOptions options;
    options.iconSize = 32;
    options.buttonStyle = Qt::ToolButtonIconOnly;
    options.save();
    EToolBarOptions read;
    read.load();
    EXPECT_EQ(read.iconSize, 32);
    EXPECT_EQ(read.buttonStyle, 0);
    ESettings stored("EToolBar");
    EXPECT_EQ(stored.value("IconSize").toInt(), 32);
    EXPECT_EQ(stored.value("ButtonStyle").toInt(), 0);

    EToolBar main(nullptr, EToolBar::Main);
    EXPECT_EQ(main.iconSize(), QSize(32, 32));
    EXPECT_EQ(main.toolButtonStyle(), Qt::ToolButtonIconOnly);
    EToolBar compact(nullptr, EToolBar::Compact);
    EXPECT_EQ(compact.iconSize(), QSize(24, 24));
    EXPECT_EQ(compact.toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(fresh.iconSize(), QSize(25, 25)) << "bars built before keep their look";
}

TEST(ToolBar, AnotherIconLoaderServesLaterFillsOnly) {
    wkt::app();
    Receiver receiver;
    EToolBar::setIconLoader(redLoader);
    EToolBar before(nullptr, EToolBar::Compact);
    before.fill(&receiver, kTable, 3);
    EToolBar::setIconLoader(blueLoader);
    EToolBar after(nullptr, EToolBar::Compact);
    after.fill(&receiver, kTable, 3);
    EToolBar::setIconLoader(EToolBar::defaultIconLoader);
    EXPECT_EQ(colourOf(before.find(1)), QColor(Qt::red));
    EXPECT_EQ(colourOf(after.find(1)), QColor(Qt::blue));
    EXPECT_EQ(colourOf(after.find(2)), QColor(Qt::blue));
}

QIcon squareIcon(int side) {
    QPixmap picture(side, side);
    picture.fill(Qt::darkGreen);
    return QIcon(picture);
}

TEST(TrayIcon, WithoutAnXServerTheNaturalSizeAppliesAndTheToolTipComesBack) {
    wkt::app();
    const struct {
        int side;
        QSize minimum;
    } cases[] = {{512, QSize(300, 300)}, {16, QSize(16, 16)}};
    for (const auto& c : cases) {
        ESystemTrayIcon wrapper(nullptr);
        wrapper.setIcon(squareIcon(c.side));
        wrapper.trayIcon()->setToolTip("The program");
        // Stands in for the window the tray icon gets on X11: it carries the marker while
        // the icon is being shown.
        QWidget window;
        window.setToolTip(QString::number(reinterpret_cast<quintptr>(&wrapper)));
        QObject::connect(wrapper.trayIcon(), &QObject::objectNameChanged, [] {});
        wrapper.show();
        EXPECT_TRUE(wrapper.trayIcon()->isVisible());
        EXPECT_EQ(wrapper.trayIcon()->toolTip(), "The program");
        EXPECT_NE(qobject_cast<ETrayLayout*>(window.layout()), nullptr);
        EXPECT_EQ(window.minimumSize(), c.minimum) << c.side;
        // Laid out again, the minimum holds.
        window.setMinimumSize(1, 1);
        window.show();
        window.layout()->activate();
        window.resize(50, 50);
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(window.minimumSize(), c.minimum) << c.side;
        wrapper.show();  // again: the same layout is kept
        EXPECT_EQ(window.findChildren<ETrayLayout*>().size(), 1);
        wrapper.hide();
        EXPECT_FALSE(wrapper.trayIcon()->isVisible());
    }
}

TEST(TrayIcon, TheParentDestroyedFirstDeletesTheIconOnce) {
    wkt::app();
    auto* parent = new QObject;
    auto* wrapper = new ESystemTrayIcon(parent);
    QPointer<QSystemTrayIcon> icon = wrapper->trayIcon();
    EXPECT_EQ(icon->parent(), parent);
    EXPECT_EQ(wrapper->parent(), nullptr);
    delete parent;
    EXPECT_TRUE(icon.isNull());
    EXPECT_EQ(wrapper->trayIcon(), nullptr);
    wrapper->show();  // nothing to show
    delete wrapper;   // ASan watches for a second delete

    ESystemTrayIcon owner(nullptr);
    QPointer<QSystemTrayIcon> owned = owner.trayIcon();
    {
        ESystemTrayIcon gone(nullptr);
        owned = gone.trayIcon();
    }
    EXPECT_TRUE(owned.isNull()) << "the wrapper deletes its icon";
}

// The first group of pattern in xwininfo's output, or "".
std::string field(const std::string& output, const char* pattern) {
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(QString::fromStdString(output));
    return match.hasMatch() ? match.captured(1).toStdString() : std::string();
}

TEST(TrayIcon, InARealTrayTheMinimumIsASquareOfTheSlot) {
    WKT_UNDER_XVFB();
    KT_REQUIRE_PROGRAM("trayer");
    KT_REQUIRE_PROGRAM("xwininfo");
    wkt::app();
    ASSERT_TRUE(QX11Info::isPlatformX11());
    Display* display = QX11Info::display();
    const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
    ASSERT_EQ(XGetSelectionOwner(display, selection), 0ul) << "a tray already runs on this display";

    QProcess tray;
    tray.start("trayer", {"--edge", "top", "--align", "right", "--height", "24", "--widthtype", "request"});
    ASSERT_TRUE(tray.waitForStarted(30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return XGetSelectionOwner(display, selection) != 0; }, 30000))
        << "trayer never took the tray selection";

    ESystemTrayIcon wrapper(nullptr);
    wrapper.setIcon(squareIcon(16));
    wrapper.trayIcon()->setToolTip("The program");
    wrapper.show();
    EXPECT_EQ(wrapper.trayIcon()->toolTip(), "The program");

    // Qt's window for the icon (it replaces it when the tray changes, as trayer may do
    // while it starts).
    const auto trayWindow = [] {
        QWidget* found = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == "QSystemTrayIconSys") found = top;
        return found;
    };
    ASSERT_NE(trayWindow(), nullptr) << "Qt made no tray window";
    EXPECT_EQ(trayWindow()->toolTip(), "The program") << "the window shows the program's tool tip again";

    // The tray takes the window into one of its slots (it may move it while it settles);
    // the minimum follows the slot. xwininfo reads the slot.
    std::string last;
    const bool settled = QTest::qWaitFor(
        [&] {
            QWidget* window = trayWindow();
            if (window == nullptr || window->internalWinId() == 0) return false;
            char id[32];
            snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(window->internalWinId()));
            const std::string tree = kt::run({"xwininfo", "-children", "-id", id}).output;
            const std::string parent = field(tree, "Parent window id: (0x[0-9a-f]+)");
            const std::string root = field(tree, "Root window id: (0x[0-9a-f]+)");
            if (parent.empty() || parent == root) return false;
            const std::string info = kt::run({"xwininfo", "-id", parent}).output;
            const std::string width = field(info, "Width: ([0-9]+)"), height = field(info, "Height: ([0-9]+)");
            if (width.empty() || height.empty()) return false;
            const int side = std::max(std::stoi(width), std::stoi(height));
            last = "slot " + width + "x" + height + ", minimum " + std::to_string(window->minimumWidth()) + "x" +
                   std::to_string(window->minimumHeight());
            return side > 0 && window->minimumSize() == QSize(side, side) &&
                   qobject_cast<ETrayLayout*>(window->layout()) != nullptr;
        },
        30000);
    EXPECT_TRUE(settled) << last << "\n" << kt::run({"xwininfo", "-root", "-tree"}).output;
    EXPECT_EQ(wrapper.trayIcon()->toolTip(), "The program");
    EXPECT_EQ(trayWindow()->toolTip(), "The program");

    wrapper.hide();
    tray.terminate();
    EXPECT_TRUE(tray.waitForFinished(30000));
}

}  // namespace

#include "toolbar_tray_test.moc"
