// The demo's page of lists and dialogs: two list boxes in a splitter with buttons that
// move entries between and within them, a combo box that remembers searches, a password
// panel, and buttons for the password, number, text and find dialogs. The page owns the
// find dialog and searches the left list for it.
#pragma once

#include <QWidget>
#include <widgetkit/efind.h>

class QLabel;
class QSettings;
class EBox;
class EComboState;
class EPasswordPanel;
class ESplitter;

class ListsPage : public QWidget, public EFindOwner {
    Q_OBJECT
public:
    explicit ListsPage(QWidget* parent);

    // The dialogs the page opens, by name: "password", "number", "text", "find".
    static QStringList dialogNames();
    // The named dialog, made and not shown (the find dialog is the page's own; the others
    // are children of the page that the caller deletes).
    QDialog* makeDialog(const QString& name);

    // The splitter's sizes under "Splitter" of the window's group.
    void saveState(QSettings& settings);
    void loadState(QSettings& settings);

    // The left list, searched from the row after the current one in the dialog's direction.
    bool find() override;

public slots:
    void findInList();

private slots:
    void moveRight();
    void moveLeft();
    void moveUp();
    void moveDown();
    void takePassword();
    void askPassword();
    void askNumber();
    void askText();

private:
    QWidget* makeLists();
    QWidget* makePassword();
    QWidget* makeDialogs();
    void showResult(const QString& result);

    EBox* left_ = nullptr;
    EBox* right_ = nullptr;
    ESplitter* splitter_ = nullptr;
    EComboState* recent_ = nullptr;
    EPasswordPanel* password_ = nullptr;
    QLabel* result_ = nullptr;
    QString passwordText_;
    QString name_;
    int copies_ = 1;
};
