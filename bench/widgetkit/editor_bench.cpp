// An edit in the first line of a 10 MB ECodeEditor text (the line that declares the
// encoding, so the declaration is read again) beside the same edit further down.
//   widgetkit_editor_bench [--benchmark_filter=...]
#include "bench_main.h"

#include <QTextCursor>
#include <widgetkit/ecodeeditor.h>

namespace {

constexpr int kLines = 100000;  // of 100 bytes: 10 MB

QByteArray tenMegabytes() {
    QByteArray text("# encoding: UTF-8\n");
    const QByteArray line = QByteArray(99, 'x') + '\n';
    for (int i = 0; i < kLines; ++i) text += line;
    return text;
}

// Types one character and takes it back, in line 1 or in the middle.
void BM_CodeEditorEdit(benchmark::State& state) {
    const bool firstLine = state.range(0) != 0;
    ECodeEditor editor(false);
    const QByteArray text = tenMegabytes();
    editor.setText(text.constData(), text.size());
    const int position = firstLine ? 5 : text.size() / 2;
    QTextCursor cursor(editor.document());
    for (auto _ : state) {
        cursor.setPosition(position);
        cursor.insertText(QStringLiteral("y"));
        cursor.deletePreviousChar();
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_CodeEditorEdit)->ArgName("first_line")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

WIDGETKIT_BENCHMARK_MAIN()
