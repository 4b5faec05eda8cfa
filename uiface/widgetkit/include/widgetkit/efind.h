// The modeless find dialog and the mix-in of a searchable widget that owns one. The
// dialog only collects what to search for and how; the owner searches in find() and
// reads the options back. The options are remembered in the settings file in the
// dialog's own group (the owner's name) and in the common group "EFindOwner", from which
// an owner without a group of its own starts: keys "Direction" (-1 up, 1 down), "Case",
// "Word", "Column" (1 or 0) and "Text".
#pragma once

#include "widgetkit/edialog.h"

class QRadioButton;
class ECheckBox;
class EButton;
class EComboState;
class EFind;
class ESettings;

class EFindOwner {
public:
    // name: a static string of the owner's class, the dialog's object name and settings group.
    explicit EFindOwner(const char* name);
    // Deletes the dialog.
    virtual ~EFindOwner();
    EFindOwner(const EFindOwner&) = delete;
    EFindOwner& operator=(const EFindOwner&) = delete;

    // Makes the dialog (parent, EFind option flags, help topic) once; later calls do nothing.
    void makeFindDialog(QWidget* parent, int flags, const char* helpTopic);
    // Searches once with the dialog's options; true when something was found.
    virtual bool find() = 0;

    EFind* findDialog = nullptr;  // owned; cleared when the dialog goes
    const char* name;
};

class EFind : public EDialog {
    Q_OBJECT
public:
    // The controls a dialog offers.
    enum Option {
        MatchCase = 1,   // "Match case", cleared at first
        WholeWord = 2,   // "Match whole word only", cleared at first
        AllColumns = 4,  // "Find in all columns", set at first
        Direction = 8,   // Up (id 0) and Down (id 1), Down at first
    };

    EFind(EFindOwner* owner, QWidget* parent, int flags, const char* name, const char* helpTopic);
    ~EFind() override;

    // -1 when Up exists and is selected, else 1.
    int getDirection() const;
    // The box's state; without the box: case-sensitive, not whole words, all columns.
    bool getCaseSensitive() const;
    bool getWholeWord() const;
    bool getAllColumns() const;
    QString getText() const;

    EComboState* comboBox() const { return combo; }
    EButton* getFindButton() const { return findButton; }

    // The options of a settings group; missing controls are written as direction 1 and 0.
    void loadState(ESettings& settings);
    void saveState(ESettings& settings);
    // Showing loads the remembered options first; hiding a shown dialog saves them first.
    void setVisible(bool visible) override;

public slots:
    // A new search: the button reads "Find", the dialog is shown, the field has the focus.
    void findFirst();
    // The same search again without showing the dialog, with the remembered options.
    void findNext();
    // The find button and Enter: records the text and asks the owner to search.
    void findClick();
    // From the dialog's own group when it has one, else from "EFindOwner".
    void loadState();
    // Into the dialog's own group and into "EFindOwner".
    void saveState();

protected slots:
    void textChanged(const QString& text);

private:
    EComboState* combo;
    QRadioButton* upButton = nullptr;
    QRadioButton* downButton = nullptr;
    ECheckBox* allColumnsBox = nullptr;
    ECheckBox* caseBox = nullptr;
    ECheckBox* wholeWordBox = nullptr;
    EButton* findButton;
    EFindOwner* owner;
};
