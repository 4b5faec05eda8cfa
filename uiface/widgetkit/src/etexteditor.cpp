// Text editor dialog.
#include "widgetkit/etexteditor.h"

#include <QActionGroup>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QTextCodec>

#include "widgetkit/eboxlayout.h"
#include "widgetkit/ecodeeditor.h"
#include "widgetkit/efiledialog.h"
#include "widgetkit/emessage.h"
#include "widgetkit/guitexts.h"

namespace {

// The filter last chosen in any text editor of the process.
QString lastFilter;

QAction* addEntry(QMenu* menu, const QString& text, const QKeySequence& key, QObject* receiver, const char* slot) {
    QAction* action = menu->addAction(text);
    if (!key.isEmpty()) action->setShortcut(key);
    QObject::connect(action, SIGNAL(triggered()), receiver, slot);
    return action;
}

}  // namespace

ETextEditor::ETextEditor(QWidget* parent, const QString& title, int menus)
    : ETextEditor(parent, title, menus, nullptr) {}

ETextEditor::ETextEditor(QWidget* parent, const QString& title, int menus, ECodeEditor* ownEditor)
    : EStateDialog(parent, "ETextEditor",
                   Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      baseTitle(title) {
    build(menus, ownEditor);
}

void ETextEditor::build(int menus, ECodeEditor* ownEditor) {
    auto* column = new EVBoxLayout(this, 0, 0);
    setWindowTitle(baseTitle);
    menuBar = new QMenuBar(this);
    column->addWidget(menuBar, 0);
    editor = ownEditor != nullptr ? ownEditor : makeEditor();
    column->addWidget(editor, 1);

    if (menus & (MenuOpen | MenuSave)) {
        fileMenu = menuBar->addMenu(LCQT__File);
        if (menus & MenuOpen) addEntry(fileMenu, LCQT__Open, QKeySequence(Qt::CTRL + Qt::Key_O), this, SLOT(doOpen()));
        if (menus & MenuSave) {
            addEntry(fileMenu, LCQT__Save__0, QKeySequence(Qt::CTRL + Qt::Key_S), this, SLOT(doSave()));
            addEntry(fileMenu, LCQT__Save_as, QKeySequence(), this, SLOT(doSaveAs()));
        }
    }
    if (menus & MenuView) {
        viewMenu = menuBar->addMenu(LCQT__View);
        addEntry(viewMenu, LCQT__Find, QKeySequence(Qt::CTRL + Qt::Key_F), editor, SLOT(findFirst()));
        addEntry(viewMenu, LCQT__Find_Next, QKeySequence(Qt::Key_F3), editor, SLOT(findNext()));
        addEntry(viewMenu, LCQT__Go_to_Line, QKeySequence(Qt::CTRL + Qt::Key_G), editor, SLOT(goToLine()));
    }
    if (menus & MenuEncoding) {
        encodingMenu = menuBar->addMenu(LCQT__Encoding);
        encodings = new QActionGroup(this);
        encodings->setExclusive(true);
        for (const QString& name : {LCQT__Auto, QStringLiteral("Windows-1251"), QStringLiteral("UTF-8")}) {
            QAction* action = encodingMenu->addAction(name);
            action->setCheckable(true);
            encodings->addAction(action);
        }
        encodings->actions().first()->setChecked(true);
        connect(encodings, SIGNAL(triggered(QAction*)), this, SLOT(encodingChanged(QAction*)));
    }
    loadState();
    connect(editor->document(), SIGNAL(modificationChanged(bool)), this, SLOT(modified()));
    connect(editor, SIGNAL(saveWithEncodingChanged()), this, SLOT(modified()));
}

ECodeEditor* ETextEditor::makeEditor() { return new ECodeEditor(false); }

void ETextEditor::setPlainText(const char* bytes, unsigned int length) {
    editor->setText(bytes, static_cast<int>(length));
}

void ETextEditor::setReadOnly(bool readOnly) { editor->setReadOnly(readOnly); }

void ETextEditor::updateTitle() {
    QString shown = baseTitle;
    if (!fileName.isEmpty()) shown += QStringLiteral(" - ") + fileName;
    const bool changed = editor->isModified();
    if (changed || !editor->isPristine()) shown += QLatin1Char('*');
    // Another encoding is offered only for the text as it was loaded or saved.
    if (encodingMenu != nullptr) encodingMenu->setEnabled(!changed);
    setWindowTitle(shown);
}

void ETextEditor::modified() { updateTitle(); }

bool ETextEditor::openFile(const QString& path) {
    // The editor is emptied first: a failure leaves no file behind it (a later save must
    // not write the empty text over the file opened before).
    fileName.clear();
    setWindowTitle(baseTitle);
    if (!editor->loadFromFile(path)) return false;
    fileName = path;
    updateTitle();
    return true;
}

bool ETextEditor::saveFile(const QString& path) {
    setWindowTitle(baseTitle);
    const bool saved = editor->saveToFile(path);
    if (saved) {
        fileName = path;
        editor->document()->setModified(false);
    }
    // A failed save still shows the file and the mark of unsaved changes.
    updateTitle();
    if (encodingMenu != nullptr) {
        disconnect(encodings, SIGNAL(triggered(QAction*)), this, SLOT(encodingChanged(QAction*)));
        encodings->actions().first()->setChecked(true);
        connect(encodings, SIGNAL(triggered(QAction*)), this, SLOT(encodingChanged(QAction*)));
    }
    return saved;
}

bool ETextEditor::doOpen() { return openData(); }

bool ETextEditor::doSave() { return fileName.isEmpty() ? saveData() : saveFile(fileName); }

bool ETextEditor::doSaveAs() { return saveData(); }

bool ETextEditor::openData() {
    QString chosen = fileName;
    if (EFileDialog::open(this, LCQT__Load_from_file, LCQT__Text_Files_txt_All_Files_All, &lastFilter, &chosen, nullptr)
            .isEmpty())
        return false;
    return openFile(chosen);
}

bool ETextEditor::saveData() {
    QString caption = LCQT__Save_to_file;
    if (editor->getDisplayEncoding() != editor->getDeclaredEncoding()) {
        // The text is saved in the encoding it declares, not the one it is shown in.
        QString target = editor->getDeclaredEncoding();
        if (QTextCodec::codecForName(target.toUtf8()) == nullptr)
            target = LCQT__Unknown_encoding + target + LCQT__UTF_8_will_be_used;
        caption += QStringLiteral(" [") + target + QLatin1Char(']');
    }
    QString chosen = fileName;
    if (EFileDialog::save(this, caption, LCQT__Text_Files_txt_All_Files_All, &lastFilter, &chosen, nullptr).isEmpty())
        return false;
    return saveFile(chosen);
}

void ETextEditor::encodingChanged(QAction* action) {
    editor->setEncoding(action == encodings->actions().first() ? QString() : action->text());
}

void ETextEditor::closeEvent(QCloseEvent* event) {
    if (editor->isModified()) {
        switch (EMessage::ync(this, LCQT__File_was_modified_Do_you_want)) {
            case QMessageBox::Cancel: event->ignore(); return;
            case QMessageBox::Yes:
                if (!doSave()) {
                    event->ignore();
                    return;
                }
                break;
            default: break;
        }
    }
    EStateDialog::closeEvent(event);
}
