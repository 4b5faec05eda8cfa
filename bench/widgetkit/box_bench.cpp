// EBoxModel beside QStringListModel: a million appends one by one (with and without a
// change block), shifting and moving 10,000 selected blocks of a 100,000-row list, and
// sorting 100,000 rows. Both models sit under a list view's selection, as in a program.
//   widgetkit_box_bench [--benchmark_filter=...]
#include "bench_main.h"

#include <QItemSelectionModel>
#include <QListView>
#include <QStringListModel>
#include <widgetkit/ebox.h>
#include <widgetkit/eboxmodel.h>

#include <algorithm>
#include <memory>
#include <random>

namespace {

constexpr int kMillion = 1000000;
constexpr int kRows = 100000;
constexpr int kBlockStep = 10;  // every tenth row selected: 10,000 blocks

QStringList texts(int count, bool shuffled) {
    QStringList out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) out << QStringLiteral("entry %1").arg(i, 6, 10, QLatin1Char('0'));
    if (shuffled) std::shuffle(out.begin(), out.end(), std::mt19937(42));
    return out;
}

void selectBlocks(QAbstractItemView& view) {
    QItemSelection selection;
    for (int row = 0; row < view.model()->rowCount(); row += kBlockStep)
        selection.select(view.model()->index(row, 0), view.model()->index(row, 0));
    view.selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void BM_BoxAppendOneByOne(benchmark::State& state) {
    const bool block = state.range(0) != 0;
    const QStringList words = texts(kMillion, false);
    for (auto _ : state) {
        EBox box;
        EBoxModel& model = *box.boxModel();
        if (block) model.beginChanges();
        for (const QString& word : words) model.append(new EBoxItem(nullptr, word));
        if (block) model.endChanges();
        benchmark::DoNotOptimize(model.count());
        state.PauseTiming();
        box.boxModel()->removeAll();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMillion);
}
BENCHMARK(BM_BoxAppendOneByOne)->ArgName("block")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StringListAppendOneByOne(benchmark::State& state) {
    // Qt's model has no change block; the closest is one insertRows for all the rows,
    // each then set on its own.
    const bool block = state.range(0) != 0;
    const QStringList words = texts(kMillion, false);
    for (auto _ : state) {
        QListView view;
        QStringListModel model;
        view.setModel(&model);
        if (block) model.insertRows(0, words.size());
        for (int i = 0; i < words.size(); ++i) {
            if (!block) model.insertRows(i, 1);
            model.setData(model.index(i, 0), words[i]);
        }
        benchmark::DoNotOptimize(model.rowCount());
    }
    state.SetItemsProcessed(state.iterations() * kMillion);
}
BENCHMARK(BM_StringListAppendOneByOne)->ArgName("block")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BoxMoveSelected(benchmark::State& state) {
    EBox box;
    box.boxModel()->insert(0, texts(kRows, false));
    selectBlocks(box);
    int step = 1;
    for (auto _ : state) {
        box.boxModel()->moveSelected(step);  // the blocks stay selected: back and forth
        step = -step;
    }
    state.SetItemsProcessed(state.iterations() * (kRows / kBlockStep));
}
BENCHMARK(BM_BoxMoveSelected)->Unit(benchmark::kMillisecond);

void BM_StringListMoveSelected(benchmark::State& state) {
    QListView view;
    QStringListModel model(texts(kRows, false));
    view.setModel(&model);
    selectBlocks(view);
    int step = 1;
    for (auto _ : state) {
        // Each selected row past its neighbour, then selected again where it went, as
        // EBoxModel does (moving under a live selection costs Qt far more).
        QList<int> rows;
        for (const QModelIndex& index : view.selectionModel()->selectedRows()) rows << index.row();
        view.selectionModel()->clearSelection();
        std::sort(rows.begin(), rows.end());
        if (step > 0) std::reverse(rows.begin(), rows.end());
        QItemSelection moved;
        for (int row : rows) {
            int now = row;
            if (row + step >= 0 && row + step < model.rowCount() &&
                model.moveRows(QModelIndex(), row, 1, QModelIndex(), step > 0 ? row + 2 : row - 1))
                now = row + step;
            moved.select(model.index(now, 0), model.index(now, 0));
        }
        view.selectionModel()->select(moved, QItemSelectionModel::Select);
        step = -step;
    }
    state.SetItemsProcessed(state.iterations() * (kRows / kBlockStep));
}
BENCHMARK(BM_StringListMoveSelected)->Unit(benchmark::kMillisecond);

void BM_BoxMoveSelectedTo(benchmark::State& state) {
    const QStringList words = texts(kRows, false);
    std::unique_ptr<EBox> source, target;
    for (auto _ : state) {
        state.PauseTiming();  // fresh boxes outside the timing
        source = std::make_unique<EBox>();
        target = std::make_unique<EBox>();
        source->boxModel()->insert(0, words);
        selectBlocks(*source);
        state.ResumeTiming();
        source->boxModel()->moveSelectedTo(target->boxModel());
        benchmark::DoNotOptimize(target->boxModel()->count());
    }
    state.SetItemsProcessed(state.iterations() * (kRows / kBlockStep));
}
BENCHMARK(BM_BoxMoveSelectedTo)->Unit(benchmark::kMillisecond);

void BM_StringListMoveSelectedTo(benchmark::State& state) {
    const QStringList words = texts(kRows, false);
    QListView sourceView, targetView;
    for (auto _ : state) {
        state.PauseTiming();
        auto source = std::make_unique<QStringListModel>(words);
        auto target = std::make_unique<QStringListModel>();
        sourceView.setModel(source.get());
        targetView.setModel(target.get());
        selectBlocks(sourceView);
        state.ResumeTiming();
        // From the bottom up, each row appended to the target and removed here; then
        // selected there.
        QList<int> rows;
        for (const QModelIndex& index : sourceView.selectionModel()->selectedRows()) rows << index.row();
        sourceView.selectionModel()->clearSelection();
        std::sort(rows.begin(), rows.end(), std::greater<int>());
        for (int row : rows) {
            const int at = target->rowCount();
            target->insertRows(at, 1);
            target->setData(target->index(at, 0), source->index(row, 0).data());
            source->removeRows(row, 1);
        }
        targetView.selectionModel()->select(
            QItemSelection(target->index(0, 0), target->index(target->rowCount() - 1, 0)), QItemSelectionModel::Select);
        benchmark::DoNotOptimize(target->rowCount());
        state.PauseTiming();
        sourceView.setModel(nullptr);
        targetView.setModel(nullptr);
        source.reset();
        target.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (kRows / kBlockStep));
}
BENCHMARK(BM_StringListMoveSelectedTo)->Unit(benchmark::kMillisecond);

void BM_BoxSort(benchmark::State& state) {
    const QStringList words = texts(kRows, true);
    EBox box;
    for (auto _ : state) {
        state.PauseTiming();
        box.boxModel()->removeAll();
        box.boxModel()->insert(0, words);
        state.ResumeTiming();
        box.boxModel()->sort(0, Qt::AscendingOrder);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BoxSort)->Unit(benchmark::kMillisecond);

void BM_StringListSort(benchmark::State& state) {
    const QStringList words = texts(kRows, true);
    QListView view;
    QStringListModel model;
    view.setModel(&model);
    for (auto _ : state) {
        state.PauseTiming();
        model.setStringList(words);
        state.ResumeTiming();
        model.sort(0, Qt::AscendingOrder);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_StringListSort)->Unit(benchmark::kMillisecond);

}  // namespace

WIDGETKIT_BENCHMARK_MAIN()
