// A resizable window for viewing and editing one policy text or other text file: File
// (open, save, save as) and View (find, find next, go to line) menus over an
// ELSPTextEdit. The title shows the caller's title, the file name and "*" while modified;
// closing with unsaved changes asks whether to save. Its placement is remembered under
// "ELSPDialog"; the file filter last chosen is offered first in every ELSPDialog.
#pragma once

#include <QString>

#include "widgetkit/estatedialog.h"

class Bag;
class QMenu;
class QMenuBar;
class ELSPTextEdit;

class ELSPDialog : public EStateDialog {
    Q_OBJECT
public:
    // editor (may be null: the dialog makes one without shortcuts) becomes the dialog's child.
    ELSPDialog(QWidget* parent, const QString& title, ELSPTextEdit* editor);

    // The editor's setters; the file name stays.
    void setText(const Bag& bytes, const QString& defaultEncoding);
    void setText(const char* bytes, unsigned int length, const QString& defaultEncoding);
    void setText(const QString& text);
    void setReadOnly(bool readOnly);

    // Load or save with the default encoding for files ("utf-8"); on success the name
    // becomes the file name. A failure was shown by the editor.
    bool openFile(const QString& path);
    bool saveFile(const QString& path);
    // True when not modified, or when the user answers No, or Yes and the save succeeds.
    bool canClose();
    void updateTitle();

    ELSPTextEdit* getEditor() const { return editor; }
    const QString& getFileName() const { return fileName; }
    QMenuBar* getMenuBar() const { return menuBar; }

public slots:
    // Asks first when modified, then for a file to open.
    virtual bool doOpen();
    // To the current file, or save as when there is none.
    virtual bool doSave();
    virtual bool doSaveAs();
    void modified();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ELSPTextEdit* editor;
    QString fileName;
    QString title;
    QMenuBar* menuBar;
    QMenu* fileMenu;
    QMenu* viewMenu;
};
