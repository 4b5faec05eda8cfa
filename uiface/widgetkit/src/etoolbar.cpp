// Tool bar.
#include "widgetkit/etoolbar.h"

#include <QAction>
#include <QKeySequence>
#include <QLayout>
#include <QPixmap>

#include "widgetkit/esettings.h"
#include "widgetkit/resource.h"

namespace {

const char kGroup[] = "EToolBar";
const char kIconSize[] = "IconSize";
const char kButtonStyle[] = "ButtonStyle";

EToolBar::IconLoader iconLoader = &EToolBar::defaultIconLoader;

}  // namespace

void EToolBarOptions::load() {
    ESettings settings(QString::fromLatin1(kGroup));
    iconSize = settings.value(QLatin1String(kIconSize), 25).toInt();
    buttonStyle = settings.value(QLatin1String(kButtonStyle), int(Qt::ToolButtonTextUnderIcon)).toInt();
}

void EToolBarOptions::save() const {
    ESettings settings(QString::fromLatin1(kGroup));
    settings.setValue(QLatin1String(kIconSize), iconSize);
    settings.setValue(QLatin1String(kButtonStyle), buttonStyle);
}

EToolBar::EToolBar(QWidget* parent, Style style) : QToolBar(parent) {
    setMovable(false);
    setFloatable(false);
    if (style == Main) {
        setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        setIconSize(QSize(25, 25));
        EToolBarOptions options;
        options.load();
        setIconSize(QSize(options.iconSize, options.iconSize));
        setToolButtonStyle(static_cast<Qt::ToolButtonStyle>(options.buttonStyle));
    } else {
        setIconSize(QSize(24, 24));
        setToolButtonStyle(Qt::ToolButtonIconOnly);
    }
    setStyleSheet(QStringLiteral("QToolBar { border: 0px none black; }"));
}

EToolBar::~EToolBar() { removeButtons(); }

void EToolBar::removeButtons() {
    for (auto button = buttons.rbegin(); button != buttons.rend(); ++button) delete button->action;
    buttons.clear();
    for (QAction* separator : separators) delete separator;
    separators.clear();
}

void EToolBar::fill(QObject* receiver, const EToolBarItemData* table, int count) {
    removeButtons();
    buttons.assign(static_cast<size_t>(count > 0 ? count : 0), Button{nullptr, -1});
    for (int i = 0; i < count; ++i) {
        const EToolBarItemData& entry = table[i];
        if (entry.picture < 0) {
            separators.push_back(addSeparator());
            continue;
        }
        auto* action = new QAction(entry.text != nullptr ? *entry.text : QString(), this);
        if (receiver != nullptr && entry.slot != nullptr) connect(action, SIGNAL(triggered()), receiver, entry.slot);
        addAction(action);
        action->setIcon(iconLoader(entry.picture));
        if (entry.toolTip != nullptr) action->setToolTip(*entry.toolTip);
        if (entry.shortcut != nullptr) action->setShortcut(*entry.shortcut);
        buttons[static_cast<size_t>(i)] = Button{action, entry.id};
    }
    adjustGeometry();
}

QAction* EToolBar::find(int id) const {
    for (const Button& button : buttons)
        if (button.action != nullptr && button.id == id) return button.action;
    return nullptr;
}

void EToolBar::enableButton(int id, bool enable) {
    if (QAction* action = find(id)) action->setEnabled(enable);
}

bool EToolBar::isButtonEnabled(int id) const {
    const QAction* action = find(id);
    return action != nullptr && action->isEnabled();
}

void EToolBar::checkButton(int id, bool checked) {
    if (QAction* action = find(id)) {
        action->setCheckable(true);
        action->setChecked(checked);
    }
}

void EToolBar::adjustGeometry() {
    setFixedSize(sizeHint());
    if (QWidget* owner = parentWidget())
        if (QLayout* layout = owner->layout()) layout->activate();
}

void EToolBar::setIconLoader(IconLoader loader) { iconLoader = loader != nullptr ? loader : &defaultIconLoader; }

QIcon EToolBar::defaultIconLoader(int picture) {
    const QPixmap* pixmap = Resource::getPixmap(picture);
    return pixmap != nullptr ? QIcon(*pixmap) : QIcon();
}
