// The demo's page of tables and editors.
#include "tablespage.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTextCodec>
#include <QVBoxLayout>
#include <vector>
#include <widgetkit/eboxmodel.h>
#include <widgetkit/ecombobox.h>
#include <widgetkit/egroupbox.h>
#include <widgetkit/elspdialog.h>
#include <widgetkit/elsptextedit.h>
#include <widgetkit/espinbox.h>
#include <widgetkit/etableex.h>
#include <widgetkit/etablemodelex.h>
#include <widgetkit/etablewidget.h>
#include <widgetkit/etexteditor.h>
#include <widgetkit/etree.h>
#include <widgetkit/resource.h>

#include "demotexts.h"

namespace {

// Samples in the code pages the editors detect. A policy without a declaration is
// Windows-1251; the text file declares KOI8-R.
const char kPolicySample[] =
    "# Политика безопасности шлюза\n"
    "# Сохраняется в кодировке Windows-1251\n"
    "filter \"Офис\" {\n"
    "    source 10.0.1.0/24\n"
    "    destination 10.0.2.0/24\n"
    "    action protect\n"
    "}\n";
const char kTextSample[] =
    "# encoding: KOI8-R\n"
    "Журнал соединений\n"
    "шлюз-1 -> шлюз-2: туннель установлен\n";

QByteArray encoded(const char* codec, const char* utf8) {
    return QTextCodec::codecForName(codec)->fromUnicode(QString::fromUtf8(utf8));
}

// The list the tree shows in its cells.
class Words : public EEnumerator {
public:
    Words(QStringList words, QPixmap* picture) : words_(std::move(words)), picture_(picture) {}
    QPixmap* getPixmap() const override { return picture_; }
    QString getText() const override { return words_[at_]; }
    void* getData() const override { return nullptr; }
    int getId() const override { return at_; }
    bool next() override { return ++at_ < words_.size(); }
    QString getSummary() const override { return DEMO__Entries_summary.arg(words_.size()); }

private:
    QStringList words_;
    QPixmap* picture_;
    int at_ = -1;
};

enum : int { IMAGE_CERT = 68, IMAGE_CONNECT = 53 };

}  // namespace

// Rows of every cell kind, kept in memory.
class TablesPage::Cells : public ETableModelEx {
public:
    Cells() : ETableModelEx(0, nullptr) {
        const QStringList names = DEMO__Columns.split(QLatin1Char(';'));
        for (const QString& name : names) titles_.push_back(new QString(name));
        setColumns(static_cast<int>(titles_.size()), titles_.data());
        int progress = 15;
        for (const QString& name : DEMO__Rows.split(QLatin1Char(';'))) {
            rows_.push_back({name, progress > 40, 0, QString(), progress, progress / 5});
            progress += 35;
        }
    }
    ~Cells() override {
        for (QString* title : titles_) delete title;
    }
    int getRowCount() const override { return static_cast<int>(rows_.size()); }
    int getCellType(int, int column) const override {
        static const int kinds[] = {Text, CheckBox, ComboBox, EditBox, Progress, SpinBox};
        return kinds[column];
    }
    QString getCell(int row, int column) const override {
        const Row& r = rows_[static_cast<size_t>(row)];
        switch (column) {
            case 0: return r.name;
            case 2: return DEMO__Modes.split(QLatin1Char(';')).value(r.mode);
            case 3: return r.comment;
            case 5: return QString::number(r.count);
            default: return QString();
        }
    }
    bool getCheckBox(int row, int) const override { return rows_[static_cast<size_t>(row)].on; }
    void setCheckBox(int row, int, bool checked) override { rows_[static_cast<size_t>(row)].on = checked; }
    void fillComboBox(int, int, EComboBox* box) override {
        for (const QString& mode : DEMO__Modes.split(QLatin1Char(';')))
            box->boxModel()->append(new EBoxItem(nullptr, mode));
    }
    void setComboBox(int row, int, EComboBox* box) override {
        rows_[static_cast<size_t>(row)].mode = box->currentIndex();
    }
    void setEditBox(int row, int, EEditBox*, const QString& text) override {
        rows_[static_cast<size_t>(row)].comment = text;
    }
    void fillSpinBox(int, int, ESpinBox* box) override { box->setRange(0, 99); }
    void setSpinBox(int row, int, ESpinBox*, const QString& value) override {
        rows_[static_cast<size_t>(row)].count = value.toInt();
    }
    int getProgress(int row, int, QColor& colour) const override {
        colour = QColor(110, 190, 80);
        return rows_[static_cast<size_t>(row)].progress;
    }

private:
    struct Row {
        QString name;
        bool on;
        int mode;
        QString comment;
        int progress;
        int count;
    };
    std::vector<Row> rows_;
    std::vector<QString*> titles_;
};

TablesPage::TablesPage(QWidget* parent) : QWidget(parent) {
    auto* columns = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    left->addWidget(makeEditableTable());
    left->addWidget(makeParameters());
    columns->addLayout(left, 3);
    auto* right = new QVBoxLayout;
    right->addWidget(makeTree(), 1);
    const struct {
        const QString* caption;
        const char* slot;
    } buttons[] = {{&DEMO__Policy_text, SLOT(showPolicy())}, {&DEMO__Text_file, SLOT(showTextFile())}};
    for (const auto& entry : buttons) {
        auto* button = new QPushButton(*entry.caption, this);
        connect(button, SIGNAL(clicked()), this, entry.slot);
        right->addWidget(button);
    }
    columns->addLayout(right, 2);
}

TablesPage::~TablesPage() {
    delete table_;  // before the model it shows
    delete cells_;
}

QWidget* TablesPage::makeEditableTable() {
    auto* group = new EGroupBox(DEMO__Editable_table, nullptr, nullptr);
    cells_ = new Cells;
    table_ = new ETableEx(ETableModelEx::CheckBox | ETableModelEx::ComboBox | ETableModelEx::EditBox |
                              ETableModelEx::Progress | ETableModelEx::SpinBox,
                          cells_, false, nullptr);
    table_->setEditTriggers(QAbstractItemView::AllEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectItems);
    table_->setHeightInRows(3);
    group->addWidget(table_);
    return group;
}

QWidget* TablesPage::makeParameters() {
    auto* group = new EGroupBox(DEMO__Parameters, nullptr, nullptr);
    parameters_ = new ETableWidget(nullptr, 2, nullptr);
    ETableWidgetModel* model = parameters_->widgetModel();
    const QStringList names = DEMO__Parameter_rows.split(QLatin1Char(';'));
    const QStringList values = {QStringLiteral("6.4"), QStringLiteral("1208"), QStringLiteral("active"),
                                QStringLiteral("12")};
    model->addRows(names.size());
    for (int row = 0; row < names.size(); ++row) {
        parameters_->setCell(row, 0, names[row], nullptr, nullptr);
        parameters_->setCell(row, 1, values.value(row), nullptr, nullptr);
    }
    parameters_->setSortingEnabled(true);
    parameters_->sortByColumn(0, Qt::AscendingOrder);
    parameters_->setHeightInRows(names.size());
    group->addWidget(parameters_);
    return group;
}

QWidget* TablesPage::makeTree() {
    auto* group = new EGroupBox(DEMO__Tree, nullptr, nullptr);
    const QStringList titleTexts = DEMO__Tree_titles.split(QLatin1Char(';'));
    const QString* titles[] = {&titleTexts[0], &titleTexts[1], nullptr};
    tree_ = new ETree(titles, nullptr);
    const QStringList names = DEMO__Tree_items.split(QLatin1Char(';'));
    const QStringList contents[] = {
        {QStringLiteral("eth0"), QStringLiteral("eth1"), QStringLiteral("tun0")},
        {QStringLiteral("CN=Gateway"), QStringLiteral("CN=Root CA")},
        {QStringLiteral("10.0.2.1")},
    };
    for (int i = 0; i < names.size() && i < 3; ++i) {
        auto* item = new ETreeItem(QStringList{names[i]});
        auto* child = new ETreeItem(item, QStringList{names[i] + QStringLiteral(" / 1")});
        tree_->addTopLevelItem(item);
        Words words(contents[i], Resource::getPixmap(i == 1 ? IMAGE_CERT : IMAGE_CONNECT));
        if (i == 1)
            tree_->addCombo(item, 1, words);
        else
            tree_->addList(item, 1, words);
        child->setText(1, contents[i].value(0));
        item->setExpanded(true);
    }
    tree_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    group->addWidget(tree_, 1);
    return group;
}

QStringList TablesPage::dialogNames() { return {QStringLiteral("lsp"), QStringLiteral("editor")}; }

QDialog* TablesPage::makeDialog(const QString& name) {
    if (name == QLatin1String("lsp")) {
        auto* dialog = new ELSPDialog(this, DEMO__Policy_title, nullptr);
        const QByteArray bytes = encoded("Windows-1251", kPolicySample);
        dialog->setText(bytes.constData(), static_cast<unsigned int>(bytes.size()),
                        ELSPTextEdit::defaultEncodingForLSP);
        return dialog;
    }
    if (name == QLatin1String("editor")) {
        auto* dialog = new ETextEditor(this, DEMO__Editor_title, 15);
        const QByteArray bytes = encoded("KOI8-R", kTextSample);
        dialog->setPlainText(bytes.constData(), static_cast<unsigned int>(bytes.size()));
        return dialog;
    }
    return nullptr;
}

void TablesPage::showPolicy() {
    QDialog* dialog = makeDialog(QStringLiteral("lsp"));
    dialog->exec();
    delete dialog;
}

void TablesPage::showTextFile() {
    QDialog* dialog = makeDialog(QStringLiteral("editor"));
    dialog->exec();
    delete dialog;
}
