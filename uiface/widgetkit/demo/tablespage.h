// The demo's page of tables and editors: an editable table with every cell kind, a
// sortable table widget, a tree with list and combo cells, and buttons for the policy
// text dialog (a Windows-1251 sample) and the text editor (a KOI8-R sample).
#pragma once

#include <QWidget>

class QDialog;
class ETableEx;
class ETableWidget;
class ETree;

class TablesPage : public QWidget {
    Q_OBJECT
public:
    explicit TablesPage(QWidget* parent);
    ~TablesPage() override;

    // "lsp" and "editor".
    static QStringList dialogNames();
    // The named dialog, made and not shown, a child of the page (the caller deletes it).
    QDialog* makeDialog(const QString& name);

private slots:
    void showPolicy();
    void showTextFile();

private:
    QWidget* makeEditableTable();
    QWidget* makeParameters();
    QWidget* makeTree();

    class Cells;
    Cells* cells_ = nullptr;
    ETableEx* table_ = nullptr;
    ETableWidget* parameters_ = nullptr;
    ETree* tree_ = nullptr;
};
