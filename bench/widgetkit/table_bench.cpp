// Searching and sorting tables: ETable::find (whole words and plain) over 100,000 cells
// beside a QString::contains loop over the same texts, and ETableWidgetModel::sort of
// 100,000 rows beside std::sort of the same keys.
//   widgetkit_table_bench [--benchmark_filter=...]
#include "bench_main.h"

#include <QStringList>
#include <widgetkit/etable.h>
#include <widgetkit/etablemodel.h>
#include <widgetkit/etablewidget.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr int kRows = 10000;
constexpr int kColumns = 10;  // 100,000 cells
constexpr int kSortRows = 100000;

// Cells of a few words each; the searched word is in none, so every search reads all.
class Words : public ETableModel {
public:
    Words() {
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kColumns; ++c) cells_ << QStringLiteral("tunnel %1 peer-%2 gateway").arg(r).arg(c);
    }
    int getRowCount() const override { return kRows; }
    int getColumnCount() const override { return kColumns; }
    QString getCell(int row, int column) const override { return cells_[row * kColumns + column]; }
    QString getHeader(int column) const override { return QString::number(column); }
    const QStringList& cells() const { return cells_; }

private:
    QStringList cells_;
};

void BM_TableFind(benchmark::State& state) {
    const bool wholeWord = state.range(0) != 0;
    Words model;
    ETable table(&model, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(table.find(QStringLiteral("absent"), Qt::CaseInsensitive, wholeWord, true, 1, true));
    state.SetItemsProcessed(state.iterations() * kRows * kColumns);
}
BENCHMARK(BM_TableFind)->ArgName("whole_word")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ContainsLoop(benchmark::State& state) {
    Words model;
    const QString wanted = QStringLiteral("absent");
    for (auto _ : state) {
        bool found = false;
        for (const QString& cell : model.cells()) found = found || cell.contains(wanted, Qt::CaseInsensitive);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * kRows * kColumns);
}
BENCHMARK(BM_ContainsLoop)->Unit(benchmark::kMillisecond);

QStringList shuffledKeys() {
    QStringList keys;
    for (int i = 0; i < kSortRows; ++i) keys << QStringLiteral("key %1").arg(i, 6, 10, QLatin1Char('0'));
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    return keys;
}

void BM_TableWidgetSort(benchmark::State& state) {
    const QStringList keys = shuffledKeys();
    ETableWidget widget(nullptr, 2, nullptr);
    ETableWidgetModel* model = widget.widgetModel();
    model->addRows(kSortRows);
    for (auto _ : state) {
        state.PauseTiming();
        for (int r = 0; r < kSortRows; ++r) model->cell(r, 0)->text = keys[r];
        state.ResumeTiming();
        model->sort(0, Qt::AscendingOrder);
    }
    state.SetItemsProcessed(state.iterations() * kSortRows);
}
BENCHMARK(BM_TableWidgetSort)->Unit(benchmark::kMillisecond);

void BM_StdSortKeys(benchmark::State& state) {
    const QStringList keys = shuffledKeys();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<QString> copy(keys.begin(), keys.end());
        state.ResumeTiming();
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations() * kSortRows);
}
BENCHMARK(BM_StdSortKeys)->Unit(benchmark::kMillisecond);

}  // namespace

WIDGETKIT_BENCHMARK_MAIN()
