// The demo's page of lists and dialogs.
#include "listspage.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <widgetkit/ebox.h>
#include <widgetkit/eboxmodel.h>
#include <widgetkit/ebutton.h>
#include <widgetkit/ecombostate.h>
#include <widgetkit/egroupbox.h>
#include <widgetkit/eintdialog.h>
#include <widgetkit/emessage.h>
#include <widgetkit/epairs.h>
#include <widgetkit/epassdialog.h>
#include <widgetkit/epasswordpanel.h>
#include <widgetkit/esplitter.h>
#include <widgetkit/estrdialog.h>
#include <widgetkit/guitexts.h>
#include <widgetkit/resource.h>

#include "demotexts.h"

namespace {

const char kSplitterKey[] = "Splitter";
// Standard images (Resource indexes).
enum : int { IMAGE_BACK = 41, IMAGE_NEXT = 42 };

QIcon standardIcon(int index) {
    const QPixmap* picture = Resource::getPixmap(index);
    return picture != nullptr ? QIcon(*picture) : QIcon();
}

}  // namespace

ListsPage::ListsPage(QWidget* parent) : QWidget(parent), EFindOwner("DemoListsPage") {
    auto* columns = new QHBoxLayout(this);
    columns->addWidget(makeLists(), 1);
    auto* right = new QVBoxLayout;
    right->addWidget(makePassword());
    right->addWidget(makeDialogs());
    right->addStretch();
    columns->addLayout(right);
    makeFindDialog(this, EFind::MatchCase | EFind::WholeWord | EFind::Direction, nullptr);
}

QWidget* ListsPage::makeLists() {
    auto* group = new EGroupBox(DEMO__Lists, nullptr, nullptr);
    auto* row = new QHBoxLayout;
    splitter_ = new ESplitter(Qt::Horizontal);
    left_ = new EBox;
    right_ = new EBox;
    for (EBox* box : {left_, right_}) {
        box->setSelectionMode(QAbstractItemView::ExtendedSelection);
        splitter_->addWidget(box);
    }
    const QStringList fruits = DEMO__Fruits.split(QLatin1Char(';'));
    left_->boxModel()->insert(0, fruits);
    row->addWidget(splitter_, 1);

    struct Move {
        QIcon icon;
        const QString* tip;
        const char* slot;
    };
    const Move moves[] = {
        {standardIcon(IMAGE_NEXT), &DEMO__Move_right, SLOT(moveRight())},
        {standardIcon(IMAGE_BACK), &DEMO__Move_left, SLOT(moveLeft())},
        {style()->standardIcon(QStyle::SP_ArrowUp), &DEMO__Move_up, SLOT(moveUp())},
        {style()->standardIcon(QStyle::SP_ArrowDown), &DEMO__Move_down, SLOT(moveDown())},
    };
    auto* buttons = new QVBoxLayout;
    buttons->addStretch();
    for (const Move& move : moves) {
        auto* button = new EIconButton(move.icon, group);
        button->setToolTip(*move.tip);
        button->setSlotForClick(this, move.slot);
        buttons->addWidget(button);
    }
    buttons->addStretch();
    row->addLayout(buttons);
    group->addLayout(row, 1);

    recent_ = new EComboState(this, QStringLiteral("Recent"));
    group->addWidget(new EComboStatePair(recent_, DEMO__Recent, nullptr));
    return group;
}

QWidget* ListsPage::makePassword() {
    auto* group = new EGroupBox(DEMO__New_password, nullptr, nullptr);
    auto* take = new QPushButton(DEMO__Take_password);
    password_ = new EPasswordPanel(nullptr, &passwordText_, EPasswordPanel::Medium, take);
    group->addWidget(password_);
    group->addWidget(take, 0, Qt::AlignRight);
    connect(take, SIGNAL(clicked()), this, SLOT(takePassword()));
    return group;
}

QWidget* ListsPage::makeDialogs() {
    auto* group = new EGroupBox(DEMO__Dialogs, nullptr, nullptr);
    const struct {
        const QString* caption;
        const char* slot;
    } buttons[] = {
        {&DEMO__Password_dialog, SLOT(askPassword())},
        {&DEMO__Number_dialog, SLOT(askNumber())},
        {&DEMO__Text_dialog, SLOT(askText())},
        {&DEMO__Find_dialog, SLOT(findInList())},
    };
    for (const auto& entry : buttons) {
        auto* button = new QPushButton(*entry.caption);
        connect(button, SIGNAL(clicked()), this, entry.slot);
        group->addWidget(button);
    }
    result_ = new QLabel;
    group->addWidget(result_);
    return group;
}

QStringList ListsPage::dialogNames() {
    return {QStringLiteral("password"), QStringLiteral("number"), QStringLiteral("text"), QStringLiteral("find")};
}

QDialog* ListsPage::makeDialog(const QString& name) {
    if (name == QLatin1String("password"))
        return new EPassDialog(this, DEMO__Enter_password, LCQT__Password, DEMO__Password_message);
    if (name == QLatin1String("number"))
        return new EIntDialog(this, DEMO__Number_title, DEMO__Number_prompt, 1, 99, copies_);
    if (name == QLatin1String("text")) return new EStrDialog(this, DEMO__Text_title, DEMO__Text_prompt, name_);
    if (name == QLatin1String("find")) return findDialog;
    return nullptr;
}

void ListsPage::saveState(QSettings& settings) { splitter_->saveState(settings, kSplitterKey); }

void ListsPage::loadState(QSettings& settings) { splitter_->loadState(settings, kSplitterKey); }

bool ListsPage::find() {
    const QString text = findDialog->getText();
    const Qt::CaseSensitivity cs = findDialog->getCaseSensitive() ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const int step = findDialog->getDirection();
    EBoxModel* model = left_->boxModel();
    const int current =
        left_->currentIndex().isValid() ? left_->currentIndex().row() : (step > 0 ? -1 : model->count());
    for (int row = current + step; row >= 0 && row < model->count(); row += step) {
        const QString& entry = model->item(row)->text;
        const bool hit = findDialog->getWholeWord() ? entry.compare(text, cs) == 0 : entry.contains(text, cs);
        if (!hit) continue;
        left_->setCurrentIndex(model->index(row, 0));
        showResult(DEMO__Found.arg(entry));
        recent_->setEditText(text);
        return true;
    }
    return false;
}

void ListsPage::findInList() { findDialog->findFirst(); }

void ListsPage::moveRight() { left_->boxModel()->moveSelectedTo(right_->boxModel()); }

void ListsPage::moveLeft() { right_->boxModel()->moveSelectedTo(left_->boxModel()); }

void ListsPage::moveUp() {
    for (EBox* box : {left_, right_}) box->boxModel()->moveSelected(-1);
}

void ListsPage::moveDown() {
    for (EBox* box : {left_, right_}) box->boxModel()->moveSelected(1);
}

void ListsPage::takePassword() {
    if (password_->accept()) {
        password_->clearPassword();
        EMessage::info(this, DEMO__Password_taken);
    }
}

void ListsPage::showResult(const QString& result) { result_->setText(DEMO__Result.arg(result)); }

void ListsPage::askPassword() {
    QDialog* dialog = makeDialog(QStringLiteral("password"));
    const bool taken = dialog->exec() == QDialog::Accepted;
    const int length = static_cast<EPassDialog*>(dialog)->getPassword().size();
    delete dialog;
    // The password itself is never shown.
    showResult(taken ? QString(length, QLatin1Char('*')) : DEMO__Cancelled);
}

void ListsPage::askNumber() {
    QDialog* dialog = makeDialog(QStringLiteral("number"));
    const bool taken = dialog->exec() == QDialog::Accepted;
    delete dialog;
    showResult(taken ? QString::number(copies_) : DEMO__Cancelled);
}

void ListsPage::askText() {
    QDialog* dialog = makeDialog(QStringLiteral("text"));
    const bool taken = dialog->exec() == QDialog::Accepted;
    delete dialog;
    showResult(taken ? name_ : DEMO__Cancelled);
}
