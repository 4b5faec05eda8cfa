// The stand-alone text editor window: a state-saving dialog ("ETextEditor") with the
// menus the caller asks for over a code editor that loads and saves text files in the
// encoding their text declares, shows them in another encoding on request, searches,
// goes to lines and asks before closing with unsaved changes. The file filter last
// chosen is offered first in every text editor of the process.
#pragma once

#include <QString>

#include "widgetkit/estatedialog.h"

class QAction;
class QActionGroup;
class QMenu;
class QMenuBar;
class ECodeEditor;

class ETextEditor : public EStateDialog {
    Q_OBJECT
public:
    // Menu bits: File with Open (1), File with Save and Save as (2), View with find, find
    // next and go to line (4), Encoding with Auto, Windows-1251 and UTF-8 (8).
    enum Menu { MenuOpen = 1, MenuSave = 2, MenuView = 4, MenuEncoding = 8 };

    ETextEditor(QWidget* parent, const QString& title, int menus);

    // Raw bytes, their encoding detected from their declaration.
    void setPlainText(const char* bytes, unsigned int length);
    void setReadOnly(bool readOnly);
    // A failed load leaves the base title, an empty editor and no file name (a later save
    // must not write the empty text over the file opened before).
    bool openFile(const QString& path);
    // On success the name becomes the file name; either way the Encoding menu goes back
    // to Auto without touching the editor's encoding.
    bool saveFile(const QString& path);

    ECodeEditor* getEditor() const { return editor; }
    const QString& getFileName() const { return fileName; }
    QMenuBar* getMenuBar() const { return menuBar; }
    QMenu* getEncodingMenu() const { return encodingMenu; }

public slots:
    // The file dialog for opening; false when nothing was chosen.
    bool doOpen();
    // To the current file, else save as.
    bool doSave();
    bool doSaveAs();
    void modified();
    void encodingChanged(QAction* action);

protected:
    // A derived window passes an editor of its own (a class derived from ECodeEditor);
    // null makes one with makeEditor().
    ETextEditor(QWidget* parent, const QString& title, int menus, ECodeEditor* ownEditor);

    // A new ECodeEditor without shortcuts of its own (the View menu has them).
    virtual ECodeEditor* makeEditor();
    virtual bool openData();
    virtual bool saveData();
    void closeEvent(QCloseEvent* event) override;

private:
    void build(int menus, ECodeEditor* ownEditor);
    void updateTitle();

    ECodeEditor* editor = nullptr;
    QString fileName;
    QString baseTitle;
    QMenuBar* menuBar = nullptr;
    QMenu* fileMenu = nullptr;
    QMenu* viewMenu = nullptr;
    QMenu* encodingMenu = nullptr;
    QActionGroup* encodings = nullptr;
};
