// Policy text dialog.
#include "widgetkit/elspdialog.h"

#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <textkit/bag.h>

#include "widgetkit/eboxlayout.h"
#include "widgetkit/efiledialog.h"
#include "widgetkit/elsptextedit.h"
#include "widgetkit/emessage.h"
#include "widgetkit/guitexts.h"

namespace {

// The filter last chosen in any ELSPDialog of the process.
QString filter;

struct Entry {
    const QString* text;
    QKeySequence key;
    bool ofEditor;  // the editor's slot, else the dialog's
    const char* slot;
};

void addEntries(QMenu* menu, QObject* dialog, QObject* editor, std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) {
        QAction* action = menu->addAction(*entry.text);
        if (!entry.key.isEmpty()) action->setShortcut(entry.key);
        QObject::connect(action, SIGNAL(triggered()), entry.ofEditor ? editor : dialog, entry.slot);
    }
}

}  // namespace

ELSPDialog::ELSPDialog(QWidget* parent, const QString& dialogTitle, ELSPTextEdit* given)
    : EStateDialog(parent, "ELSPDialog",
                   Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      editor(given != nullptr ? given : new ELSPTextEdit(false)),
      title(dialogTitle) {
    auto* column = new EVBoxLayout(this, 0, 0);
    menuBar = new QMenuBar(this);
    column->addWidget(menuBar, 0);
    column->addWidget(editor, 1);
    setWindowTitle(title);
    fileMenu = menuBar->addMenu(LCQT__File);
    addEntries(fileMenu, this, editor,
               {{&LCQT__Open, QKeySequence(Qt::CTRL + Qt::Key_O), false, SLOT(doOpen())},
                {&LCQT__Save__0, QKeySequence(Qt::CTRL + Qt::Key_S), false, SLOT(doSave())},
                {&LCQT__Save_as, QKeySequence(), false, SLOT(doSaveAs())}});
    viewMenu = menuBar->addMenu(LCQT__View);
    addEntries(viewMenu, this, editor,
               {{&LCQT__Find, QKeySequence(Qt::CTRL + Qt::Key_F), true, SLOT(findFirst())},
                {&LCQT__Find_Next, QKeySequence(Qt::Key_F3), true, SLOT(findNext())},
                {&LCQT__Go_to_Line, QKeySequence(Qt::CTRL + Qt::Key_G), true, SLOT(goToLine())}});
    loadState();
    connect(editor->document(), SIGNAL(modificationChanged(bool)), this, SLOT(modified()));
}

void ELSPDialog::setText(const Bag& bytes, const QString& defaultEncoding) { editor->setText(bytes, defaultEncoding); }

void ELSPDialog::setText(const char* bytes, unsigned int length, const QString& defaultEncoding) {
    editor->setText(bytes, static_cast<int>(length), defaultEncoding);
}

void ELSPDialog::setText(const QString& text) { editor->setText(text); }

void ELSPDialog::setReadOnly(bool readOnly) { editor->setReadOnly(readOnly); }

void ELSPDialog::updateTitle() {
    QString shown = title;
    if (!fileName.isEmpty()) shown += QStringLiteral(" - ") + fileName;
    if (editor->isModified()) shown += QLatin1Char('*');
    setWindowTitle(shown);
}

void ELSPDialog::modified() { updateTitle(); }

bool ELSPDialog::openFile(const QString& path) {
    if (!editor->loadFromFile(path, ELSPTextEdit::defaultEncodingForFile)) return false;
    fileName = path;
    updateTitle();
    return true;
}

bool ELSPDialog::saveFile(const QString& path) {
    if (!editor->saveToFile(path, ELSPTextEdit::defaultEncodingForFile)) return false;
    fileName = path;
    editor->document()->setModified(false);
    updateTitle();
    return true;
}

bool ELSPDialog::doOpen() {
    if (!canClose()) return false;
    // A copy: the file name changes only once the file is open.
    QString chosen = fileName;
    if (EFileDialog::open(this, LCQT__Load_from_file, LCQT__Text_Files_txt_All_Files_All, &filter, &chosen, nullptr)
            .isEmpty())
        return false;
    return openFile(chosen);
}

bool ELSPDialog::doSave() { return fileName.isEmpty() ? doSaveAs() : saveFile(fileName); }

bool ELSPDialog::doSaveAs() {
    QString chosen = fileName;
    if (EFileDialog::save(this, LCQT__Save_to_file, LCQT__Text_Files_txt_All_Files_All, &filter, &chosen, nullptr)
            .isEmpty())
        return false;
    return saveFile(chosen);
}

bool ELSPDialog::canClose() {
    if (!editor->isModified()) return true;
    switch (EMessage::ync(this, LCQT__File_was_modified_Do_you_want)) {
        case QMessageBox::Yes: return doSave();
        case QMessageBox::No: return true;
        default: return false;
    }
}

void ELSPDialog::closeEvent(QCloseEvent* event) {
    if (!canClose()) {
        event->ignore();
        return;
    }
    EStateDialog::closeEvent(event);
}
